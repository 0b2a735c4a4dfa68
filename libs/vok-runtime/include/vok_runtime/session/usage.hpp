// SessionUsage: the running totals of a conversation's turns, kept inside the conversation
// record under "usage". Each recorded turn's counters are added once; nothing else changes
// them. A new conversation starts with every count zero and `measured` false.
//
// JSON form: an object with all 11 keys in declaration order, always. `cached_tokens` and
// `cache_write_tokens` read as 0 when missing (also at positions 3 and 4 of the array form);
// every other key is required. Other JSON types fail expecting "struct SessionUsage".
#pragma once

#include <cstdint>

#include "vok_core/json/declare.hpp"

namespace vok_runtime::events {
struct Metrics;
}  // namespace vok_runtime::events

namespace vok_runtime::session {

struct SessionUsage {
  std::uint32_t turns = 0;          // turns whose counters were added
  std::uint64_t prompt_tokens = 0;  // sums of the turns' token counts
  std::uint64_t completion_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint32_t model_calls = 0;  // sum of the turns' model calls over all roles
  std::uint32_t tool_calls = 0;
  std::uint32_t duplicate_tool_calls = 0;
  std::uint32_t peak_prompt_tokens = 0;  // the largest of the turns' peaks, not a sum
  // At least one turn was added, and every added turn that made a model call had all its
  // calls' token counts reported by the provider.
  bool measured = false;
  std::uint64_t elapsed_ms = 0;  // sum of the turns' wall-clock time

  // Adds one recorded turn's counters (once per turn): the first turn added sets
  // `measured`, which then stays true only while every turn that made a model call was
  // measured. Sums saturate at their width instead of wrapping.
  void add(const events::Metrics& metrics);

  friend bool operator==(const SessionUsage&, const SessionUsage&) = default;
};

VOK_JSON_CODEC(SessionUsage);

}  // namespace vok_runtime::session
