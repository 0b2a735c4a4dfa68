// The held-chat route, internal to the component: the first step of a call whose row is
// answered only by the route, before the host's own handling. It knows the project copy's
// methods of a held chat so far: "place_changes" and "place_bring" of the chat named by
// "session". A call it does not take (no held chat of that session) is declined and the
// row answers it.
#pragma once

#include <optional>
#include <string_view>

#include "vok_core/json/value_decl.hpp"
#include "vok_host/error.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_interact::links {
class Links;
}  // namespace vok_interact::links

namespace vok_host {

struct Context;

namespace held {

// Why the held chat's place cannot be used now, or none when its link is "ok".
std::optional<std::string> unreachable(const vok_interact::links::Links& links,
                                       const vok_interact::held::HeldChat& chat);

// The result of the call, or none when the route declines it.
std::optional<Result<vok_core::json::Value>> route(const Context& x, std::string_view method,
                                                   const vok_core::json::Value& params,
                                                   const vok_os::sync::CancelToken& cancel);

}  // namespace held

}  // namespace vok_host
