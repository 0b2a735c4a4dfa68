// The process-wide registry of held process groups, lock-free slots killed at exit (from
// atexit and at_quick_exit), so it stays async-signal-safe.
#include "vok_os/process/group_registry.hpp"

#include <signal.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace vok_os::process {

namespace {

// Slots hold a group id, or 0 when free. Segments are chained and never freed.
struct Segment {
  std::array<std::atomic<pid_t>, 256> slots{};
  std::atomic<Segment*> next{nullptr};
};

// Constant-initialised and trivially destructible: usable from a signal handler at any time
// and still intact while exit hooks run.
constinit Segment first{};

Segment& first_segment() {
  return first;
}

void kill_at_exit() {
  kill_registered_groups();
}

void install_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(kill_at_exit);
    std::at_quick_exit(kill_at_exit);
  });
}

}  // namespace

void register_group(pid_t pgid) {
  if (pgid <= 0) return;
  install_hooks();
  Segment* seg = &first_segment();
  for (;;) {
    for (auto& slot : seg->slots) {
      pid_t expected = 0;
      if (slot.load(std::memory_order_relaxed) == 0 &&
          slot.compare_exchange_strong(expected, pgid, std::memory_order_acq_rel))
        return;
    }
    Segment* next = seg->next.load(std::memory_order_acquire);
    if (!next) {
      auto* fresh = new Segment();
      if (seg->next.compare_exchange_strong(next, fresh, std::memory_order_acq_rel))
        next = fresh;
      else
        delete fresh;  // another thread appended first; `next` now holds its segment
    }
    seg = next;
  }
}

void unregister_group(pid_t pgid) {
  if (pgid <= 0) return;
  for (Segment* seg = &first_segment(); seg; seg = seg->next.load(std::memory_order_acquire)) {
    for (auto& slot : seg->slots) {
      pid_t expected = pgid;
      if (slot.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
    }
  }
}

void kill_registered_groups() noexcept {
  for (Segment* seg = &first_segment(); seg; seg = seg->next.load(std::memory_order_acquire)) {
    for (auto& slot : seg->slots) {
      pid_t pgid = slot.load(std::memory_order_acquire);
      if (pgid > 0) ::killpg(pgid, SIGKILL);
    }
  }
}

std::size_t registered_group_count() noexcept {
  std::size_t n = 0;
  for (Segment* seg = &first_segment(); seg; seg = seg->next.load(std::memory_order_acquire))
    for (auto& slot : seg->slots)
      if (slot.load(std::memory_order_acquire) > 0) ++n;
  return n;
}

}  // namespace vok_os::process
