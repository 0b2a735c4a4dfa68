// The idle trim (idle_trim.hpp).
#include "vok_desktop/cli/idle_trim.hpp"

#include <malloc.h>

namespace vok_desktop::cli {

namespace {

std::size_t distance(std::size_t a, std::size_t b) {
  return a > b ? a - b : b - a;
}

}  // namespace

HeapLook look_at_heap() {
  const struct mallinfo2 info = ::mallinfo2();
  return HeapLook{.in_use = info.uordblks + info.hblkhd, .free_held = info.fordblks};
}

bool worth_trimming(const HeapLook& before, const HeapLook& now,
                    const std::optional<HeapLook>& last_trim) {
  if (now.free_held < kWorthTrimming) return false;
  // Work since the look before (what it took, or what it took and gave back): not yet.
  if (distance(before.in_use, now.in_use) >= kQuiet ||
      distance(before.free_held, now.free_held) >= kQuiet)
    return false;
  // A trim leaves the free blocks in malloc's lists (only their pages go back): the same
  // heap again has nothing more to give.
  return !last_trim || distance(last_trim->in_use, now.in_use) >= kQuiet ||
         now.free_held >= last_trim->free_held + kQuiet;
}

IdleTrim::IdleTrim(std::chrono::nanoseconds period)
    : state_{.before = look_at_heap(), .last_trim = std::nullopt}, timers_("idle-trim") {
  timers_.every(period, [this] { look(); });
}

bool IdleTrim::look() {
  std::lock_guard lock(mutex_);
  const HeapLook now = look_at_heap();
  const bool trim = worth_trimming(state_.before, now, state_.last_trim);
  if (trim) {
    (void)::malloc_trim(0);
    state_.last_trim = now;
  }
  state_.before = now;
  return trim;
}

}  // namespace vok_desktop::cli
