// Trace: the readable account of one turn, computed from its TurnRecord by `interpret`: the
// turn's totals (steps, model calls, tokens), the token report of every model request, the
// timeline (one TraceEntry per recorded event) and one CallView per tool call.
//
// `interpret` is a pure function of the record, run again whenever a trace is asked for (on
// a finished record, a stored one or a running turn's snapshot); nothing is cached.
//
// JSON: {"input", "elapsed_ms", "cancelled", "error" (null when none), "live", "steps",
// "model_calls", "prompt_tokens", "completion_tokens", "cached_tokens", "measured",
// "requests", "entries", "calls"}, all always written. Reading: every key but "error"
// required; unknown keys skipped; a repeated key fails; the array of the fourteen values is
// read too.
//
// A stored turn record is read through `read_turn_record`, which bounds it before anything
// is built: at most kMaxTraceBytes of text, kMaxTraceValues JSON values in all and
// kMaxTraceItems events, so a spoiled or planted row cannot make the reader build without
// limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/json/error.hpp"
#include "vok_runtime/events/context_report.hpp"
#include "vok_turn/trace/call_view.hpp"
#include "vok_turn/trace/entry.hpp"
#include "vok_turn/trace/record.hpp"

namespace vok_turn::trace {

struct Trace {
  std::string input;
  std::uint64_t elapsed_ms = 0;
  bool cancelled = false;
  std::optional<std::string> error;
  bool live = false;
  std::uint64_t steps = 0;  // the largest step index seen, not a count
  std::uint32_t model_calls = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t cached_tokens = 0;
  bool measured = true;  // false when some model call's counts were estimates
  std::vector<vok_runtime::events::ContextReport> requests;
  std::vector<TraceEntry> entries;
  std::vector<CallView> calls;

  // The first view numbered `n`; none for 0 or a number no view has.
  const CallView* call(std::uint64_t n) const;

  friend bool operator==(const Trace&, const Trace&) = default;
};
VOK_JSON_CODEC(Trace);

// One pass over the record's events: totals, requests, the timeline and the call views (see
// the rules in trace.cpp). Never fails.
Trace interpret(const TurnRecord& record);

inline constexpr std::size_t kMaxTraceBytes = 16U << 20;
inline constexpr std::size_t kMaxTraceValues = 2'000'000;
inline constexpr std::size_t kMaxTraceItems = 100'000;

// Reads a turn record's JSON text within the bounds above (its events count as items); past
// a bound the error says which.
vok_core::json::Result<TurnRecord> read_turn_record(std::string_view text);

}  // namespace vok_turn::trace
