// The host's ports beside its methods and feed (vok_server/served_host.hpp), each made over
// the host's conversations where it belongs: the webhooks (webhook_host.cpp), the project
// Terminals a paired device opened (resource/terminal_port.cpp) and the client API
// (client/port.cpp) and the native notifications of phone apps (push/native_port.cpp).
// `Host::served` hands them to the client server.
#pragma once

#include <memory>

namespace vok_server {
class WebhookPort;
class TerminalPort;
class ClientApiPort;
class NativePushPort;
}  // namespace vok_server

namespace vok_host {

class Conversations;

std::shared_ptr<vok_server::WebhookPort> webhook_port(std::shared_ptr<Conversations> conversations);

namespace resource {
std::shared_ptr<vok_server::TerminalPort> terminal_port(
    std::shared_ptr<Conversations> conversations);
}  // namespace resource

// The native notifications of phone apps (push/native_port.cpp).
std::shared_ptr<vok_server::NativePushPort> native_push_port(
    std::shared_ptr<Conversations> conversations);

namespace client {
std::shared_ptr<vok_server::ClientApiPort> client_port(
    std::shared_ptr<Conversations> conversations);
}  // namespace client

}  // namespace vok_host
