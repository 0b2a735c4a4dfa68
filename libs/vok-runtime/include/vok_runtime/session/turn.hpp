// Turn: one exchange of a conversation, stored as one JSON object per turn in the store's
// `session_turns` rows (keyed by conversation id and index). The same JSON is used wherever a
// turn is kept outside its row, such as the pending retained result of a work turn.
//
// A turn's row is written several times under the same index: when the turn begins (the
// running record: `incomplete`, empty answer, zero metrics, the writer's `pid` and
// `pid_start`), again for each steering message, and when it ends (answer, citations,
// metrics and flags, no writer stamp). A failed turn keeps `incomplete` and carries `error`.
//
// JSON form, keys in declaration order: `index`, `input`, `answer`, `cited`, `cancelled`,
// `steered` always; `images` only when not empty; `metrics` and `at` always; `incomplete` only
// when true; `error`, `pid`, `pid_start`, `goal` only when present; `ran_out` only when true;
// `execution_mode` always. A finished ordinary turn has 9 keys.
// Reading: unknown keys skipped; `index`, `input`, `answer`, `at` required (the first
// missing one named); `error`, `pid`, `pid_start` and `goal` read null as absent; every other
// key takes its default (empty lists, false flags, zero metrics, `execution_mode` "manual").
// The array form must reach `at` (element 8). Other JSON types fail expecting "struct Turn".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vok_core/action.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_core/json/value_decl.hpp"
#include "vok_core/time/date_time.hpp"
#include "vok_runtime/events/metrics.hpp"
#include "vok_runtime/goal.hpp"

namespace vok_runtime::session {

struct Turn {
  std::uint32_t index = 0;           // the conversation's turn count when the turn began
  std::string input;                 // the person's message
  std::string answer;                // the final answer; empty while running and for a failed turn
  std::vector<std::string> cited;    // short forms of the invocation ids the answer cites
  bool cancelled = false;            // the person stopped the turn
  std::vector<std::string> steered;  // messages sent while the turn ran, oldest first
  std::vector<std::string> images;   // paths of the pictures attached to the message
  events::Metrics metrics;           // all zero while the turn runs
  vok_core::time::DateTime at;       // when the turn began (running record) or ended
  bool incomplete = false;           // the turn did not finish normally
  std::optional<std::string> error;  // why it ended without an answer
  std::optional<std::uint32_t> pid;  // the running turn's writer
  std::optional<std::uint64_t> pid_start;
  std::optional<Goal> goal;  // the unfinished request this turn continues
  bool ran_out = false;      // stopped at the step limit (the turn loop's outcome says so)
  vok_core::ExecutionMode execution_mode = vok_core::ExecutionMode::Manual;

  // A running turn: the index and input given, `at` now (UTC), `incomplete`, everything else
  // empty or zero, the writer stamp of this process (`pid_start` none when its start time
  // cannot be read), `execution_mode` "manual" until the caller sets it.
  static Turn placeholder(std::uint32_t index, std::string input);

  // The input alone when nothing was steered, else "{input} (then: {steered joined by "; "})".
  std::string user_text() const;
  // The turn's goal, or a goal whose request is the input; then each steering message added
  // with Goal::then.
  Goal effective_goal() const;
  // Whether the turn did not finish: `incomplete`, `cancelled` or `ran_out`.
  bool unfinished() const;

  friend bool operator==(const Turn&, const Turn&) = default;
};

VOK_JSON_CODEC(Turn);

// Reads a stored turn leniently; never fails. A value that does not read as a turn becomes an
// incomplete placeholder with the value's `index` (when a non-negative integer within 32
// bits, else 0) and `input` (when a string, else empty), no writer stamp, and the error
// "this turn's record could not be read ({the reader's message})".
Turn readable_turn(const vok_core::json::Value& value);

}  // namespace vok_runtime::session
