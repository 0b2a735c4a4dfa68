// The engine's clock moved forward at a moment the test chooses: real time plus a shift that
// only grows, so that a deadline passes while a call is in flight (a peer's answer moving the
// clock before it is sent) without the test waiting for it. Installed while it lives; the real
// clock is back after it.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "drovik_core/wait/clock.hpp"

namespace drovik_test {

class ShiftedClock : public drovik_core::clock::Source {
 public:
  ShiftedClock() { drovik_core::clock::set_source_for_testing(this); }
  ~ShiftedClock() override { drovik_core::clock::set_source_for_testing(nullptr); }
  ShiftedClock(const ShiftedClock&) = delete;
  ShiftedClock& operator=(const ShiftedClock&) = delete;

  drovik_core::clock::Instant now() override {
    return std::chrono::steady_clock::now() + drovik_core::clock::Duration(shift_ns_.load());
  }
  void sleep_for(drovik_core::clock::Duration d) override { std::this_thread::sleep_for(d); }
  // Moves the clock forward by `d` at once; any thread may.
  void jump(drovik_core::clock::Duration d) { shift_ns_ += d.count(); }

 private:
  std::atomic<std::int64_t> shift_ns_{0};
};

}  // namespace drovik_test
