// Metrics and CallRole: the turn's counters, their operations and their JSON form.
#include "vok_runtime/events/metrics.hpp"

#include <algorithm>

#include <array>
#include <utility>

#include "vok_core/json/record.hpp"
#include "vok_model/usage.hpp"

namespace vok_runtime::events {

namespace json = vok_core::json;

namespace {

// Counts one turn's model calls and tokens, times the turn, and maps the result to JSON. `start`
// sets the clock running, `record_call` adds one model call at a time, and `finish` turns the
// clock into `elapsed_ms`. Role counts are kept under the names in this table, which is indexed by
// the numeric value of `CallRole`, so its order must follow the enumerators.
constexpr std::array<std::string_view, 8> kRoleNames = {
    "classify", "plan", "summarize", "select", "extract", "reason", "synthesize", "critic",
};

// The key string is built only when the key is new; a first sighting is stored as 1, not 0.
void count(Metrics::Counts& counts, std::string_view key) {
  if (auto it = counts.find(key); it != counts.end()) {
    ++it->second;
  } else {
    counts.emplace(std::string(key), 1);
  }
}

}  // namespace

// `at` throws std::out_of_range for a value outside the eight names.
std::string_view role_name(CallRole role) {
  return kRoleNames.at(static_cast<std::size_t>(role));
}

Metrics Metrics::start() {
  Metrics m;
  // Starts true because `record_call` only ever clears it.
  m.tokens_measured = true;
  m.started = Clock::now();
  return m;
}

void Metrics::record_call(CallRole role, std::string_view model, const vok_model::Usage& usage) {
  count(model_calls, role_name(role));
  count(calls_by_model, model);
  prompt_tokens += usage.prompt_tokens;
  completion_tokens += usage.completion_tokens;
  cached_tokens += usage.cached_tokens;
  cache_write_tokens += usage.cache_write_tokens;
  // One unmeasured call marks the whole turn, and later measured calls do not set the flag back.
  if (!usage.measured) tokens_measured = false;
  // The peak is the largest single prompt, not a sum: prompts of 100, 300 and 200 tokens give a
  // total of 600 and a peak of 300.
  if (usage.prompt_tokens > peak_prompt_tokens) peak_prompt_tokens = usage.prompt_tokens;
}

std::uint32_t Metrics::total_model_calls() const {
  std::uint32_t total = 0;
  for (const auto& [role, n] : model_calls) total += n;  // wraps modulo 2^32 by design
  return total;
}

void Metrics::finish() {
  // Taking the start time out makes a second `finish` a no-op that leaves `elapsed_ms` as it was.
  const std::optional<Clock::time_point> from = std::exchange(started, std::nullopt);
  if (!from) return;
  const auto elapsed = std::max(Clock::now() - *from, Clock::duration::zero());
  // Part milliseconds are cut off: 1999 microseconds count as 1.
  elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

namespace {

// Every member is written; a stored record without "cached_tokens", "cache_write_tokens" or
// "provider_retries" reads them as 0.
constexpr auto kMetrics = json::record<Metrics>(
    "struct Metrics", json::field("model_calls", &Metrics::model_calls),
    json::field("calls_by_model", &Metrics::calls_by_model),
    json::field("prompt_tokens", &Metrics::prompt_tokens),
    json::field("completion_tokens", &Metrics::completion_tokens),
    json::field("cached_tokens", &Metrics::cached_tokens).or_default(),
    json::field("cache_write_tokens", &Metrics::cache_write_tokens).or_default(),
    json::field("tokens_measured", &Metrics::tokens_measured),
    json::field("tool_calls", &Metrics::tool_calls),
    json::field("duplicate_tool_calls", &Metrics::duplicate_tool_calls),
    json::field("cards_created", &Metrics::cards_created),
    json::field("evidence_reused", &Metrics::evidence_reused),
    json::field("retrievals", &Metrics::retrievals),
    json::field("state_updates", &Metrics::state_updates), json::field("steps", &Metrics::steps),
    json::field("peak_prompt_tokens", &Metrics::peak_prompt_tokens),
    json::field("provider_retries", &Metrics::provider_retries).or_default(),
    json::field("elapsed_ms", &Metrics::elapsed_ms));

}  // namespace

VOK_JSON_CODEC_FROM(Metrics, kMetrics)

}  // namespace vok_runtime::events
