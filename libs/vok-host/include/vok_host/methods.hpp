// The host's method names: the exact names the router knows, who may call each through a
// transport, and what the held-chat relay does with each before the router runs.
//
// Scopes: every method declares the least caller scope that may call it through a transport
// (the client server asks `scope_of` before it calls). `device` is a paired phone or browser
// page: the chat methods it needs to read and drive chats. Everything that installs or runs
// programs, reads or sets keys, changes project folders, adds computers, signs devices out or
// reaches feature handlers and resource operations needs the owner. Prefix routes and
// unknown names need the owner.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vok_server/served_host.hpp"

namespace vok_host::methods {

using vok_server::CallerScope;

struct Method {
  std::string_view name;
  CallerScope scope;
};

// The exact method names, in the order of the method table.
std::span<const Method> exact();
// The entry of an exact name; none for any other text (compared byte for byte).
const Method* find(std::string_view name);
// The least scope for `method`: its entry's, else owner.
CallerScope scope_of(std::string_view method);

// Where the router sends a name that no exact entry took.
enum class Prefix { none, chat, copy, project_resource };
Prefix prefix_of(std::string_view method);

// What the held-chat relay does with a call before the router runs it.
enum class Relay {
  local,        // always handled here, whatever the window shows
  leave_first,  // leaves a held chat the window shows, then handled here
  chat_scoped,  // relayed when the chat it concerns is held elsewhere, else handled here
  relay_only,   // answered only by the relay ("place_*"); otherwise unknown here
  other,        // refused while the window shows a held chat, else handled here
};
Relay relay_of(std::string_view method);

// The refusal of a call the relay cannot route while the window shows a chat held on
// `place`; none when the call may go on.
std::optional<std::string> relay_refusal(std::string_view method,
                                         std::optional<std::string_view> shown_place);

}  // namespace vok_host::methods
