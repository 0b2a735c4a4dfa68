// CallView: the readable record of one tool call of a turn: its number in the turn, the call
// as the model made it, the step and time it was made at, how it stands or ended, what the
// model saw of its result, how long that result stayed in the model's context, and how its
// approval went. `interpret` (trace.hpp) makes the views and nothing changes them after.
//
// JSON, keys in this order: "n", "id", "action", "input", "step", "at_ms", "status",
// "summary", "error", "duration_ms", "invocation", "approval", "context_tokens",
// "seen_by_requests", "left_window_at"; the seven optional ones are left out when none (an
// empty text or a 0 is written). Reading: the eight others required, the optional ones
// missing or null read as none, unknown keys skipped, a repeated key fails; also the array
// of the values in order (14 or 15 of them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vok_core/json/boxed.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_turn/trace/entry.hpp"

namespace vok_turn::trace {

enum class CallStatus : std::uint8_t {
  Running,  // made, nothing has ended it yet
  Ok,       // its result reported success
  Failed,   // its result reported failure
  Denied,   // the person denied its approval
  Refused,  // it needed an approval nobody could give, so it was not run
  Reused,   // an identical earlier call's result stood in for it
  NotRun,   // the turn ended while it was still running
};
VOK_JSON_CODEC(CallStatus);

struct CallView {
  std::uint64_t n = 0;  // 1 for the turn's first call
  std::string id;       // the model's id for the call
  std::string action;
  vok_core::json::BoxedValue input;
  std::uint64_t step = 0;   // the latest step index before the call
  std::uint64_t at_ms = 0;  // the offset of its tool_call event
  CallStatus status = CallStatus::Running;
  std::optional<std::string> summary;  // what the model saw; for a reused call, the stand-in
  std::optional<std::string> error;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> invocation;
  std::optional<ApprovalView> approval;
  std::optional<std::uint32_t> context_tokens;
  std::uint32_t seen_by_requests = 0;           // later requests that carried the result whole
  std::optional<std::uint64_t> left_window_at;  // the step of the first that did not

  friend bool operator==(const CallView&, const CallView&) = default;
};
VOK_JSON_CODEC(CallView);

}  // namespace vok_turn::trace
