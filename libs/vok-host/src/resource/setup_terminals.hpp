// The set-up Terminals of chats, internal to the component: program Terminals the host opened
// for a chat (an agent program's install or sign-in step), which no project owner reaches.
// Two tables: the owner of each such Terminal (the chat that opened it), and the chats that
// share one (agent program set-ups a chat attached to). A chat named in either reaches the
// Terminal by its id alone; every other caller reaches only its project's Terminals.
//
// Nothing is stored: a Terminal ends with the process, and so do its entries.
//
// Thread safety: one mutex per table, held only while it is read or changed, never both at
// once and never across a Terminal's close.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "terminals.hpp"

namespace vok_host {
struct Context;
}

namespace vok_host::resource {

class SetupTerminals {
 public:
  // The chat `session` opened the Terminal `terminal`.
  void own(std::string terminal, std::string session);
  // The chat `session` may use the Terminal `terminal` beside its owner.
  void share(std::string terminal, std::string session);
  // True when `session` owns the Terminal or shares it; false for any Terminal no set-up
  // opened.
  bool owns(std::string_view terminal, std::string_view session) const;
  // The Terminals the chat owns, in id order.
  std::vector<std::string> owned_by(std::string_view session) const;
  // Drops the Terminal's owner entry.
  void disown(std::string_view terminal);
  // Takes the chat out of every sharing set, dropping the sets left empty; the Terminals stay.
  void leave(std::string_view session);
  // Forgets the Terminal in both tables (it was closed).
  void forget(std::string_view terminal);

 private:
  mutable std::mutex owners_mutex_;
  std::map<std::string, std::string, std::less<>> owners_;  // Terminal id -> chat
  mutable std::mutex sharing_mutex_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> sharing_;
};

// How the chat reaches a set-up Terminal opened for it: as the chat that opened it (an agent
// program's install or sign-in step), or among the chats that share an agent program's set-up.
enum class SetupReach : std::uint8_t { owner, sharer };

// Opens `program` (its subscriber is filled in here) as a set-up Terminal of the chat `session`,
// in that chat's project, which the chat then reaches by its id alone; answers the opened
// Terminal with its "ref". "there is no chat `{}` here" when no such chat is stored.
Result<terminal::Value> open_setup_terminal(const Context& x, const std::string& session,
                                            terminal::ProgramSpec program, SetupReach reach);

}  // namespace vok_host::resource
