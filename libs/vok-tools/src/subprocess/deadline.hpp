// Deadlines of the runner's waits: now plus a duration, or none when that point cannot be
// represented on the steady clock (such a wait never times out).
#pragma once

#include <chrono>
#include <optional>

#include "vok_os/sync/cancel.hpp"

namespace vok_tools::subprocess::detail {

inline std::optional<vok_os::sync::Deadline> deadline_after(std::chrono::nanoseconds wait) {
  using vok_os::sync::Clock;
  auto now = Clock::now();
  auto room = Clock::time_point::max() - now;
  if (wait > std::chrono::duration_cast<std::chrono::nanoseconds>(room)) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(wait);
}

}  // namespace vok_tools::subprocess::detail
