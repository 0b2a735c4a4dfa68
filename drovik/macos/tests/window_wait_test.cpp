// The waits of a window operation, under the manual clock: a window that never shows what was
// asked is the operation's TIMEOUT once the deadline passes, and a deadline that has run out is
// still an instant the operation can be measured against.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "manual_clock.hpp"
#include "system/window_wait.hpp"

namespace window_wait_test {

using namespace std::chrono_literals;
using drovik_core::Deadline;
using drovik_core::DeliveryDisposition;
using drovik_core::ErrorCode;
namespace window_wait = drovik_macos::system::window_wait;

TEST(WindowWait, AWindowThatNeverGetsThereTimesOutAtTheDeadline) {
  drovik_fake::ManualClock clock;
  const auto deadline = Deadline::detached_after(200);
  ASSERT_TRUE(deadline);
  int reads = 0;
  const auto waited = window_wait::for_postcondition(*deadline, [&] {
    ++reads;
    return false;
  });
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().code(), ErrorCode::timeout);
  EXPECT_EQ(waited.error().message(), "Window operation did not reach its requested postcondition");
  EXPECT_EQ(waited.error().suggestion(), "The target application may be busy or unresponsive");
  EXPECT_EQ(waited.error().delivery(), DeliveryDisposition::delivered_unverified);
  // Read every 10 ms and once more at the deadline itself.
  EXPECT_EQ(clock.elapsed(), 200ms);
  EXPECT_EQ(reads, 21);
}

TEST(WindowWait, TheWindowIsReadUntilItShowsWhatWasAsked) {
  struct Case {
    const char* what;
    std::uint64_t budget_ms;
    int holds_at_read;
    std::chrono::milliseconds slept;
  };
  const Case cases[] = {
      {"at once", 200, 1, 0ms},
      {"after three polls", 200, 4, 30ms},
      // Seen at the last read, with no time left.
      {"at the deadline", 30, 4, 30ms},
      {"with no time at all", 0, 1, 0ms},
  };
  for (const auto& c : cases) {
    drovik_fake::ManualClock clock;
    const auto deadline = Deadline::detached_after(c.budget_ms);
    ASSERT_TRUE(deadline) << c.what;
    int reads = 0;
    const auto waited =
        window_wait::for_postcondition(*deadline, [&] { return ++reads == c.holds_at_read; });
    EXPECT_TRUE(waited) << c.what << ": " << (waited ? "" : waited.error().message());
    EXPECT_EQ(clock.slept(), c.slept) << c.what;
  }
}

TEST(WindowWait, ADeadlineThatRanOutIsStillRepresentable) {
  drovik_fake::ManualClock clock;
  const auto fresh = Deadline::detached_after(100);
  const auto none = Deadline::detached_after(0);
  ASSERT_TRUE(fresh && none);
  const auto now = drovik_core::clock::now();
  const auto far = Deadline::from_instants(now, drovik_core::clock::Instant::max(), 0);
  EXPECT_TRUE(window_wait::representable(*fresh));
  EXPECT_TRUE(window_wait::representable(*none));
  EXPECT_TRUE(window_wait::representable(far));
  clock.advance(100ms);
  EXPECT_TRUE(fresh->is_expired());
  EXPECT_TRUE(window_wait::representable(*fresh));
}

}  // namespace window_wait_test
