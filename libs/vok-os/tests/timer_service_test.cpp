// The timer service: order of one-shot timers, cancelling, repeating timers.
#include "vok_os/sync/timer_service.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "vok_os/sync/mpsc.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_os::sync {
namespace {

using namespace std::chrono_literals;

TEST(TimerService, OneShotTimersFireInDueOrderOnTheNamedThread) {
  TimerService timers("vok-timers");
  auto [tx, rx] = Mpsc<std::string>::unbounded();
  auto start = Clock::now();
  timers.after(20ms, [tx = tx]() mutable { (void)tx.send("late", CancelToken()); });
  timers.after(1ms, [tx = tx]() mutable { (void)tx.send(current_thread_name(), CancelToken()); });
  EXPECT_EQ(rx.recv(CancelToken()).value(), "vok-timers");
  EXPECT_EQ(rx.recv(CancelToken()).value(), "late");
  EXPECT_GE(Clock::now() - start, 20ms);
}

TEST(TimerService, CancelledTimerNeverRuns) {
  TimerService timers("timers");
  auto [tx, rx] = Mpsc<int>::unbounded();
  auto id = timers.after(10ms, [tx = tx]() mutable { (void)tx.send(1, CancelToken()); });
  EXPECT_TRUE(timers.cancel(id));
  EXPECT_FALSE(timers.cancel(id));
  // A later timer fires; the cancelled earlier one has not.
  timers.after(20ms, [tx = tx]() mutable { (void)tx.send(2, CancelToken()); });
  EXPECT_EQ(rx.recv(CancelToken()).value(), 2);
  EXPECT_EQ(rx.try_recv().error(), WaitError::empty);
}

TEST(TimerService, RepeatingTimerRunsUntilCancelledFromItsOwnCallback) {
  TimerService timers("timers");
  auto [tx, rx] = Mpsc<int>::unbounded();
  std::atomic<int> runs = 0;
  std::atomic<TimerService::TimerId> self = 0;
  std::atomic<bool> cancelled_ok = false;
  // The id is published before the first run (2 ms away) can read it.
  self = timers.every(2ms, [&, tx = tx]() mutable {
    while (self == 0) {
    }
    if (++runs == 3) {
      cancelled_ok = timers.cancel(self);
      (void)tx.send(runs, CancelToken());
    }
  });
  EXPECT_EQ(rx.recv(CancelToken()).value(), 3);
  // Proof that no fourth run follows: a one-shot timer due after several intervals.
  timers.after(20ms, [tx = tx]() mutable { (void)tx.send(0, CancelToken()); });
  EXPECT_EQ(rx.recv(CancelToken()).value(), 0);
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(cancelled_ok);
}

}  // namespace
}  // namespace vok_os::sync
