// The set-up Terminals of chats, internal to the component: program Terminals the host opened
// for a chat (an agent program's install or sign-in step, a terminal on another computer),
// which no project owner reaches. Three tables: the owner of each such Terminal (the chat that
// opened it, and what for), the chats that share one (agent program set-ups a chat attached to),
// and the Terminal each agent program's set-up runs in, so that a second chat asking for the same
// set-up attaches to it. A chat named in the first two reaches the Terminal by its id alone; every
// other caller reaches only its project's Terminals.
//
// Nothing is stored: a Terminal ends with the process, and so do its entries.
//
// Thread safety: one mutex per table, held only while it is read or changed, never both at
// once and never across a Terminal's close.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "terminals.hpp"

namespace vok_host {
struct Context;
}

namespace vok_host::resource {

// What a Terminal a chat owns was opened for: a chat's set-up (an agent program's install or
// sign-in step, "chat_setup"), which forgetting the chat's resources closes, or a terminal on
// another computer ("computer_terminal"), which it leaves open.
enum class Owned : std::uint8_t { setup, computer };

class SetupTerminals {
 public:
  // The chat `session` opened the Terminal `terminal`, for `kind`.
  void own(std::string terminal, std::string session, Owned kind = Owned::setup);
  // The chat `session` may use the Terminal `terminal` beside its owner.
  void share(std::string terminal, std::string session);
  // True when `session` owns the Terminal or shares it; false for any Terminal no set-up
  // opened.
  bool owns(std::string_view terminal, std::string_view session) const;
  // The Terminals of `kind` the chat owns, in id order.
  std::vector<std::string> owned_by(std::string_view session, Owned kind) const;
  // Drops the Terminal's owner entry.
  void disown(std::string_view terminal);
  // Takes the chat out of every sharing set, dropping the sets left empty; the Terminals stay.
  void leave(std::string_view session);
  // Forgets the closed Terminal in each table, one lock after another: its owner, every agent
  // program's set-up that runs in it, the chats that share it. Never under the programs' lock.
  void forget(std::string_view terminal);
  // Forgets the Terminal's owner and the chats that share it, leaving the programs' table to a
  // caller that holds its lock (`with_programs`).
  void forget_chats(std::string_view terminal);

  // Runs `f` with the agent programs' set-ups (the program's spec -> its Terminal's id) under
  // their lock, which a set-up holds from its look-up to its record, so two requests for one
  // program's set-up start one Terminal. `f` may take the other tables' locks, never this one.
  template <class F>
  decltype(auto) with_programs(F&& f) {
    std::lock_guard lock(programs_mutex_);
    return std::forward<F>(f)(programs_);
  }

 private:
  struct Owner {
    std::string session;
    Owned kind = Owned::setup;
  };
  mutable std::mutex owners_mutex_;
  std::map<std::string, Owner, std::less<>> owners_;  // Terminal id -> its chat
  mutable std::mutex sharing_mutex_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> sharing_;
  std::mutex programs_mutex_;
  std::map<std::string, std::string, std::less<>> programs_;  // program spec -> Terminal id
};

// How the chat reaches a set-up Terminal opened for it: as the chat that opened it (an agent
// program's install or sign-in step), or among the chats that share an agent program's set-up.
enum class SetupReach : std::uint8_t { owner, sharer };

// Opens `program` (its subscriber is filled in here) as a set-up Terminal of the chat `session`,
// in that chat's project, which the chat then reaches by its id alone; answers the opened
// Terminal with its "ref". "there is no chat `{}` here" when no such chat is stored.
Result<terminal::Value> open_setup_terminal(const Context& x, const std::string& session,
                                            terminal::ProgramSpec program, SetupReach reach);
// The same for the set-up of the agent program `spec`: while a set-up Terminal of that program
// runs, the chat attaches to it (it watches it and shares it; "reattached" true) instead of a
// second one starting; one that ended is closed and a new one started.
Result<terminal::Value> open_program_setup(const Context& x, const std::string& session,
                                           std::string_view spec, terminal::ProgramSpec program);

}  // namespace vok_host::resource
