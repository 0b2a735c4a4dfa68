// Cancellation tokens: copies, children, any_of, wakers, sleeps and wait_any.
#include "vok_os/sync/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vok_os::sync {
namespace {

using namespace std::chrono_literals;

TEST(CancelToken, CopiesShareCancellationAndNeverStaysClear) {
  CancelToken a;
  CancelToken b = a;
  EXPECT_FALSE(b.cancelled());
  a.cancel();
  EXPECT_TRUE(b.cancelled());
  auto never = CancelToken::never();
  never.cancel();
  EXPECT_FALSE(never.cancelled());
}

// Cancellation travels down only: cancelling one child leaves the parent clear, so a second child
// can still be made and then cancelled through the parent.
TEST(CancelToken, ChildFollowsParentButNotTheOtherWay) {
  CancelToken parent;
  auto child = parent.child();
  child.cancel();
  EXPECT_FALSE(parent.cancelled());
  auto second = parent.child();
  parent.cancel();
  EXPECT_TRUE(second.cancelled());
  // A child of an already cancelled token starts cancelled.
  EXPECT_TRUE(parent.child().cancelled());
}

TEST(CancelToken, AnyOfFiresOnAnyParent) {
  for (int which = 0; which < 3; ++which) {
    // New tokens for each round, since a cancelled token stays cancelled and would set off the
    // next `any` at once.
    CancelToken t[3];
    auto any = CancelToken::any_of({t[0], t[1], t[2]});
    EXPECT_FALSE(any.cancelled());
    t[which].cancel();
    EXPECT_TRUE(any.cancelled()) << which;
  }
}

TEST(CancelToken, WakerRunsOnceAndNotAfterItIsDropped) {
  CancelToken token;
  std::atomic<int> runs = 0, dropped_runs = 0;
  auto waker = token.on_cancel([&] { ++runs; });
  {
    // The returned handle keeps the callback registered; leaving this block destroys it, so the
    // later cancel() must not run it.
    auto gone = token.on_cancel([&] { ++dropped_runs; });
  }
  token.cancel();
  token.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped_runs, 0);
  // Registered after cancellation: runs at once on this thread.
  auto late = token.on_cancel([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(CancelToken, SleepReturnsEarlyWhenCancelledFromAnotherThread) {
  CancelToken token;
  std::jthread canceller([&] { token.cancel(); });
  auto start = Clock::now();
  // True means cancelled and false means the time ran out. The result is the same if the other
  // thread cancels before the sleep begins.
  EXPECT_TRUE(token.sleep_for(60s));
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_FALSE(CancelToken().sleep_for(1ms));
}

TEST(WaitAny, ReportsTheCancelledTokenOrTheDeadline) {
  CancelToken a, b;
  std::jthread canceller([&] { b.cancel(); });
  // The result is the position in the list, so 1 stands for `b`; nullopt means that the deadline
  // came first.
  EXPECT_EQ(wait_any({a, b}), 1u);
  CancelToken c, d;
  EXPECT_EQ(wait_any({c, d}, Clock::now() + 5ms), std::nullopt);
}

}  // namespace
}  // namespace vok_os::sync
