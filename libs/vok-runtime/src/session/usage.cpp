// The JSON form of a conversation's usage totals.
#include "vok_runtime/session/usage.hpp"

#include <algorithm>
#include <limits>

#include "session_store.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/saturating.hpp"
#include "vok_runtime/events/metrics.hpp"

namespace vok_runtime::session {

namespace json = vok_core::json;

namespace {

// Holds the JSON form of a conversation's usage totals and adds turns to them. Each call of add
// takes in one turn's metrics: counts are summed with saturation, the peak is kept as a maximum,
// and measured combines the turns' flags.
constexpr auto kUsage = json::record<SessionUsage>(
    "struct SessionUsage", json::field("turns", &SessionUsage::turns),
    json::field("prompt_tokens", &SessionUsage::prompt_tokens),
    json::field("completion_tokens", &SessionUsage::completion_tokens),
    json::field("cached_tokens", &SessionUsage::cached_tokens).or_default(),
    json::field("cache_write_tokens", &SessionUsage::cache_write_tokens).or_default(),
    json::field("model_calls", &SessionUsage::model_calls),
    json::field("tool_calls", &SessionUsage::tool_calls),
    json::field("duplicate_tool_calls", &SessionUsage::duplicate_tool_calls),
    json::field("peak_prompt_tokens", &SessionUsage::peak_prompt_tokens),
    json::field("measured", &SessionUsage::measured),
    json::field("elapsed_ms", &SessionUsage::elapsed_ms));

}  // namespace

VOK_JSON_CODEC_FROM(SessionUsage, kUsage)

namespace {

template <class T>
void grow(T& total, std::uint64_t by) {
  total = vok_core::saturating_add(total, by);
}

}  // namespace

void SessionUsage::add(const events::Metrics& metrics) {
  // Must run before turns grows, or the test would not see the first turn. Starting from true lets
  // the last line of add clear the flag.
  if (turns == 0) measured = true;
  grow(turns, 1);
  grow(prompt_tokens, metrics.prompt_tokens);
  grow(completion_tokens, metrics.completion_tokens);
  grow(cached_tokens, metrics.cached_tokens);
  grow(cache_write_tokens, metrics.cache_write_tokens);
  grow(elapsed_ms, metrics.elapsed_ms);
  // Each role's count added on its own, so the sum cannot wrap on the way.
  std::uint64_t calls = 0;
  for (const auto& [role, count] : metrics.model_calls) calls += count;
  grow(model_calls, calls);
  grow(tool_calls, metrics.tool_calls);
  grow(duplicate_tool_calls, metrics.duplicate_tool_calls);
  // The peak is the largest of any one turn: 900, 1200 and 700 leave 1200, not 2800.
  peak_prompt_tokens = std::max(peak_prompt_tokens, metrics.peak_prompt_tokens);
  // A turn without model calls has no tokens to measure, so it leaves the flag alone. One
  // unmeasured turn with 2 calls clears it, and later measured turns do not set it again.
  measured = measured && (metrics.tokens_measured || calls == 0);
}

}  // namespace vok_runtime::session
