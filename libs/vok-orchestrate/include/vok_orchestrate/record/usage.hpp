// Usage: the orchestrator's counters of what orchestrated turns did (not the per-call token
// counts of the model layer). Held by task records, agent records, `task_finished` events and
// graph nodes, always by value.
//
// JSON, keys in this order: prompt_tokens, completion_tokens, cached_tokens (u64),
// model_calls, tool_calls, steps (u32), measured (always), cost_micro_usd (only when not 0),
// asked (u32, only when not 0). The six counts are required; an absent `measured` reads as
// true, absent cost and asked as 0. Arrays by position (the first six required: "struct Usage
// with 9 elements").
//
// The empty usage (`Usage{}`) counts nothing and is measured: a task with no model call yet
// has no unmeasured call, and `measured` only ever falls (`add_model_call`).
#pragma once

#include <cstdint>

#include "vok_core/json/declare.hpp"

namespace vok_orchestrate::record {

struct Usage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::uint32_t model_calls = 0;
  std::uint32_t tool_calls = 0;
  std::uint32_t steps = 0;
  bool measured = true;
  std::uint64_t cost_micro_usd = 0;
  std::uint32_t asked = 0;

  // One model call's counts: the tokens added, one call more, and `measured` kept only while
  // every call was measured.
  void add_model_call(std::uint32_t prompt, std::uint32_t completion, std::uint32_t cached,
                      bool call_measured);
  // The field-by-field sum of `other` into this usage (a graph's total); `measured` unchanged.
  void add(const Usage& other);

  friend bool operator==(const Usage&, const Usage&) = default;
};
VOK_JSON_CODEC(Usage);

}  // namespace vok_orchestrate::record
