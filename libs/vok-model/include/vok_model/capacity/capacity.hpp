// Capacity: how much one model account may do at once. An account key is a provider name,
// or a provider name, "~" and an account name; the part before the first "~" is the
// provider, and per-provider settings are keyed by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vok_model::capacity {

struct Capacity {
  // Requests of the account that may run at once; a limiter treats 0 as 1.
  std::size_t max_concurrent = 1;
  // Least time between the starts of two requests; 0 means no gap.
  std::uint64_t min_gap_ms = 0;
  // Most live vendor sessions the account keeps.
  std::size_t max_sessions = 8;

  // The default capacity of an account key: max_concurrent from
  // VOK_<PROVIDER>_CONCURRENCY (read on every call; 0 counts as 1), else 2 for exactly
  // "claude" and "codex" and 4 for every other provider; no gap; 8 sessions.
  static Capacity for_provider(std::string_view account);

  friend bool operator==(const Capacity&, const Capacity&) = default;
};

// The provider part of an account key: the text before its first "~", or the whole key.
std::string_view provider_of(std::string_view account);

}  // namespace vok_model::capacity
