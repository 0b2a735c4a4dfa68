// The client server's subscription sign-ins over the model layer's sign-in tracker: the
// server's port (vok_server/sign_in.hpp) answered by `ClaudeAuthorization`, its states,
// attempts and refusals carried over one for one.
#pragma once

#include <memory>

namespace vok_server {
class SignInPort;  // vok_server/sign_in.hpp
}  // namespace vok_server

namespace vok_model::authorization {
class ClaudeAuthorization;
}  // namespace vok_model::authorization

namespace vok_desktop::ui {

std::shared_ptr<vok_server::SignInPort> sign_in_port(
    vok_model::authorization::ClaudeAuthorization tracker);

}  // namespace vok_desktop::ui
