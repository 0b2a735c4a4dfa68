// Metrics: what one agent turn did and what it cost, and CallRole, the role of a model call
// within a turn.
//
// The turn loop starts a Metrics when the turn begins (`start`), counts each successful model
// call (`record_call`), raises the other counters itself through its exclusive reference, and
// stops the clock when the turn ends (`finish`). The finished value travels with the turn's
// result: stored turns, saved results and the turn's checkpoint record keep it under
// "metrics". No counter ever goes down.
//
// JSON form: one object with all 17 members below, always, in this order; the two maps are
// objects ordered by the bytes of their keys. `started` is never written, and a value read
// back has none, so `finish` on it changes nothing. Reading takes an object (unknown keys
// skipped; "cached_tokens", "cache_write_tokens" and "provider_retries" default to 0, every
// other member is required) or an array of the 17 values in order.
//
// A Metrics is a plain value with no lock: it belongs to the task that runs the turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/json/declare.hpp"

namespace vok_model {
struct Usage;
}

namespace vok_runtime::events {

// The purpose of one model call within a turn, in its fixed order (the codes 0 to 7).
enum class CallRole : std::uint8_t {
  Classify,
  Plan,
  Summarize,
  Select,
  Extract,
  Reason,
  Synthesize,
  Critic,
};

// "classify", "plan", "summarize", "select", "extract", "reason", "synthesize", "critic".
std::string_view role_name(CallRole role);

struct Metrics {
  using Clock = std::chrono::steady_clock;
  // Ordered by the bytes of the keys (std::string compares as unsigned chars).
  using Counts = std::map<std::string, std::uint32_t, std::less<>>;

  Counts model_calls;     // successful model calls per role name
  Counts calls_by_model;  // successful model calls per model identifier
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  bool tokens_measured = false;  // every recorded call's counts were measured
  std::uint32_t tool_calls = 0;
  std::uint32_t duplicate_tool_calls = 0;
  std::uint32_t cards_created = 0;
  std::uint32_t evidence_reused = 0;  // duplicates plus retrievals
  std::uint32_t retrievals = 0;
  std::uint32_t state_updates = 0;
  std::uint32_t steps = 0;
  std::uint32_t peak_prompt_tokens = 0;
  std::uint32_t provider_retries = 0;
  std::uint64_t elapsed_ms = 0;
  // When the clock started; set by `start`, cleared by `finish`, never written.
  std::optional<Clock::time_point> started;

  // A running record: maps empty, counts 0, tokens_measured true, the clock started now.
  static Metrics start();

  // Counts one successful model call under its role and model, adds its token counts,
  // clears tokens_measured when the counts were estimated and raises peak_prompt_tokens.
  void record_call(CallRole role, std::string_view model, const vok_model::Usage& usage);

  // The sum of the counts in model_calls, modulo 2^32.
  std::uint32_t total_model_calls() const;

  // Stops the clock: elapsed_ms becomes the whole milliseconds since `started`. Without a
  // started clock (finished already, empty, or read from JSON) nothing changes.
  void finish();

  friend bool operator==(const Metrics&, const Metrics&) = default;
};

VOK_JSON_CODEC(Metrics);

}  // namespace vok_runtime::events
