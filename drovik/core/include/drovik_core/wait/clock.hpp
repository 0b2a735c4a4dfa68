// The engine's monotonic clock and its one way to sleep. Every instant of a Deadline and
// every pause of a waiting loop (poll intervals, stability samples, backoffs) goes through
// here, so that tests can run the engine under a manual clock whose sleeps advance time at
// once (the fake desktop's fixture, tests/fixture/manual_clock.hpp) and the timings the
// engine promises are checked exactly rather than raced against a real clock.
//
// Wall-clock time is never read here; trace records read the wall clock themselves.
#pragma once

#include <chrono>

namespace drovik_core::clock {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// Where time comes from. The default is std::chrono::steady_clock and a real sleep.
class Source {
 public:
  virtual ~Source() = default;
  virtual Instant now() = 0;
  virtual void sleep_for(Duration d) = 0;
};

Instant now();
// Sleeps for `d` (nothing for a duration of zero or less).
void sleep_for(Duration d);

// Test seam: makes `source` the process's clock until it is set again; nullptr restores the
// real clock. Only tests call it, before the engine runs on any other thread.
void set_source_for_testing(Source* source);

}  // namespace drovik_core::clock
