// The real clock and the test seam that replaces it.
#include "drovik_core/wait/clock.hpp"

#include <atomic>
#include <thread>

namespace drovik_core::clock {

namespace {

std::atomic<Source*> g_source{nullptr};

}  // namespace

Instant now() {
  if (Source* s = g_source.load(std::memory_order_acquire)) return s->now();
  return std::chrono::steady_clock::now();
}

void sleep_for(Duration d) {
  if (d <= Duration::zero()) return;
  if (Source* s = g_source.load(std::memory_order_acquire)) return s->sleep_for(d);
  std::this_thread::sleep_for(d);
}

void set_source_for_testing(Source* source) {
  g_source.store(source, std::memory_order_release);
}

}  // namespace drovik_core::clock
