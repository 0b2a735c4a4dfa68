// The held-chat route, internal to the component: the first step of every call once its
// caller was admitted, before the row's own answer. It either declines (the row answers here,
// as on a computer without held chats) or gives the call's result:
//
//   - the chat methods of a held chat, carried to the runtime that holds it under that
//     runtime's names, their answers turned back into what the page expects here;
//   - resources, dictations, models and keys that belong to another computer;
//   - while the window shows a held chat, the refusal of every call it neither carries nor
//     knows to be safe here ("`{method}` is not routed for resources on {place}; nothing ran
//     on this computer"), so nothing meant for that chat runs on this computer.
//
// Calls that turn the window to a local chat or project leave the shown held chat first.
#pragma once

#include <optional>
#include <string_view>

#include "vok_core/json/value_decl.hpp"
#include "vok_host/error.hpp"
#include "vok_host/rows.hpp"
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

// The result of the call, or none when the route declines it. `row` is the method's row (none
// for a method without one).
std::optional<Result<vok_core::json::Value>> route(const Context& x, const rows::Row* row,
                                                   std::string_view method,
                                                   const vok_core::json::Value& params,
                                                   const vok_os::sync::CancelToken& cancel);

}  // namespace held

}  // namespace vok_host
