// Unfinished: the newest run of turns of a conversation that stopped before finishing
// (cancelled, cut off, failed or out of steps), with the calls made under them. Before a new
// turn the caller asks the conversation for it (session::unfinished); the new turn then
// continues the run's goal (session::goal_for), and the carry text tells the model what the
// run did, so that changes already made are not made again. Nothing of it is stored: it is
// computed from the store before every turn.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vok_core/ids.hpp"
#include "vok_core/invocation.hpp"
#include "vok_runtime/goal.hpp"

namespace vok_runtime::engine {
class Engine;
}  // namespace vok_runtime::engine

namespace vok_runtime::session {

// The reason given for a turn that stopped at its step limit.
inline constexpr std::string_view kRanOutReason =
    "it reached its step limit before the work was done";

struct Unfinished {
  std::vector<std::uint32_t> indexes;  // the run's turns, oldest first
  std::vector<std::string> works;      // the work key of each of them, same order
  // Every call made under those keys: the oldest turn's first, each turn's in creation order.
  std::vector<vok_core::Invocation> calls;
  std::vector<std::string> lines;     // call_line of each call, same order
  Goal goal;                          // the effective goal of the newest turn
  std::optional<std::string> reason;  // why the newest turn stopped, when known
  bool stopped_by_person = false;     // the person stopped the newest turn

  // The text for the model: what stopped and why, the `continued` lines (work still going
  // on, at most the call limit of them, each clipped to 240 characters), then the last
  // call-limit calls with their status words (older ones counted), and the last note the
  // run's calls carried. The call limit is `request_budget` / 600, within 5 to 20.
  std::string carry(std::span<const std::string> continued, std::uint32_t request_budget) const;

  // Copies of the changing calls that may or may not have taken effect (Invocation::cut_short),
  // in the order of `calls`.
  std::vector<vok_core::Invocation> cut_short() const;

  friend bool operator==(const Unfinished&, const Unfinished&) = default;
};

// One call on one line: "{action}[ {key input}][ → {note}] [inv:{short id}]". The note is
// the first line of the call's evidence card summary, or without a card (or when reading it
// fails) the call's error; it is clipped to 100 characters and left out when blank.
std::string call_line(const engine::Engine& engine, const vok_core::ProjectId& project,
                      const vok_core::Invocation& call);

}  // namespace vok_runtime::session
