// The free memory malloc keeps after a burst of work, handed back to the system once the
// process is at rest. glibc returns only the top of each arena by itself: what chats and
// turns freed below live blocks stays resident, a few MB after thousands of turns.
//
//   IdleTrim trim(kTrimPeriod);  // looks every period on a thread of its own, until it goes
//
// A look trims (malloc_trim) when the heap holds at least kWorthTrimming free, neither what
// is in use nor what is free moved by kQuiet since the look before, and the heap changed
// since the last trim: a busy program keeps its free blocks for the work under way, and a
// program at rest is trimmed once.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

#include "vok_os/sync/timer_service.hpp"

namespace vok_desktop::cli {

inline constexpr std::size_t kWorthTrimming = std::size_t{1} << 20;
inline constexpr std::size_t kQuiet = std::size_t{256} << 10;
inline constexpr std::chrono::seconds kTrimPeriod{5};

// What malloc holds, over all its arenas: in use by the program, and free.
struct HeapLook {
  std::size_t in_use = 0;
  std::size_t free_held = 0;
  bool operator==(const HeapLook&) const = default;
};

HeapLook look_at_heap();

// Whether a look at `now` trims, after the look `before` and the last trim (none yet).
bool worth_trimming(const HeapLook& before, const HeapLook& now,
                    const std::optional<HeapLook>& last_trim);

class IdleTrim {
 public:
  explicit IdleTrim(std::chrono::nanoseconds period);
  IdleTrim(const IdleTrim&) = delete;
  IdleTrim& operator=(const IdleTrim&) = delete;

  // One look (the timer's, or a caller's beside it); true when it trimmed.
  bool look();

 private:
  struct State {
    HeapLook before;
    std::optional<HeapLook> last_trim;
  };
  std::mutex mutex_;
  State state_;
  // Last: its thread stops before the state goes.
  vok_os::sync::TimerService timers_;
};

}  // namespace vok_desktop::cli
