// Budget: the limits one task runs under (agent steps, tokens, model calls, seconds, delegated
// child tasks). Each limit is optional: absent sets no bound, 0 is a bound. A task's own budget
// is merged with its agent's through `or_else`, the task's limits winning.
//
// JSON form, always all five keys in this order, an absent limit as null:
//   {"max_steps":null,"max_tokens":null,"max_model_calls":null,"timeout_secs":null,
//    "max_delegations":null}
// Reading takes an object (missing keys absent, unknown keys skipped, a repeated key fails
// with "duplicate field `k`") or an array by position (shorter arrays leave the trailing
// limits absent, more than five elements fail); anything else fails expecting
// "struct Budget". An optional budget (`std::optional<Budget>`) is written as null when
// absent.
#pragma once

#include <cstdint>
#include <optional>

#include "vok_core/json/declare.hpp"

namespace vok_orchestrate::spec {

struct Budget {
  std::optional<std::uint64_t> max_steps{};
  std::optional<std::uint64_t> max_tokens{};
  std::optional<std::uint32_t> max_model_calls{};
  std::optional<std::uint64_t> timeout_secs{};
  std::optional<std::uint32_t> max_delegations{};

  // Limit by limit: this budget's value where it sets one, else `fallback`'s. Neither changes.
  Budget or_else(const Budget& fallback) const;

  friend bool operator==(const Budget&, const Budget&) = default;
};
VOK_JSON_CODEC(Budget);

}  // namespace vok_orchestrate::spec
