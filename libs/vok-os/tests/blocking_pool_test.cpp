// The blocking pool: named threads, results, its bound and its shutdown.
#include "vok_os/sync/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>

#include "vok_os/sync/mpsc.hpp"
#include "vok_os/sync/semaphore.hpp"

namespace vok_os::sync {
namespace {

TEST(BlockingPool, RunsJobsOnNamedThreadsAndReturnsResults) {
  BlockingPool pool("blocking-pool-long-name", 2, 8);
  auto h1 = pool.submit([] { return current_thread_name(); }, CancelToken());
  auto h2 = pool.submit([] {}, CancelToken());
  ASSERT_TRUE(h1.has_value());
  ASSERT_TRUE(h2.has_value());
  auto name = h1->recv(CancelToken()).value();
  EXPECT_EQ(name, "blocking-pool-l");                // cut to the kernel's 15 bytes
  EXPECT_TRUE(h2->recv(CancelToken()).has_value());  // void jobs deliver std::monostate
}

TEST(BlockingPool, AtMostThreadsJobsRunAtOnceAndTheQueueIsBounded) {
  BlockingPool pool("pool", 2, 1);
  // Each job says it started, then waits for a permit the test holds until the end.
  auto [started, jobs_started] = Mpsc<int>::unbounded();
  Semaphore release(3);
  auto held = release.try_acquire(3).value();
  auto job = [&] {
    (void)started.send(1, CancelToken());
    (void)release.acquire(CancelToken());
  };
  auto a = pool.submit(job, CancelToken());
  auto b = pool.submit(job, CancelToken());
  ASSERT_TRUE(jobs_started.recv(CancelToken()).has_value());  // both threads busy
  ASSERT_TRUE(jobs_started.recv(CancelToken()).has_value());
  auto c = pool.try_submit(job);  // fills the queue of one
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(pool.try_submit(job).error(), WaitError::full);
  CancelToken token;
  token.cancel();
  EXPECT_EQ(pool.submit(job, token).error(), WaitError::cancelled);
  held.release();
  EXPECT_TRUE(a->recv(CancelToken()).has_value());
  EXPECT_TRUE(b->recv(CancelToken()).has_value());
  EXPECT_TRUE(c->recv(CancelToken()).has_value());
}

TEST(BlockingPool, ThrowingJobAndShutdownCloseTheirReceivers) {
  std::optional<BlockingPool::Handle<void (*)()>> queued;
  auto [started, busy_started] = Mpsc<int>::unbounded();
  CancelToken seen_stop;
  std::optional<BlockingPool::Handle<void (*)()>> thrower;
  {
    BlockingPool pool("pool", 1, 4);
    thrower =
        pool.submit([]() -> void { throw std::runtime_error("boom"); }, CancelToken()).value();
    EXPECT_EQ(thrower->recv(CancelToken()).error(), WaitError::closed);
    // A long job that watches the pool's token, and one that never gets to run.
    auto stop = pool.token();
    auto busy = pool.submit(
        [&, stop] {
          (void)started.send(1, CancelToken());
          stop.sleep_for(std::chrono::hours(1));
          if (stop.cancelled()) seen_stop.cancel();
        },
        CancelToken());
    ASSERT_TRUE(busy_started.recv(CancelToken()).has_value());
    queued = pool.submit([] {}, CancelToken()).value();
  }
  EXPECT_TRUE(seen_stop.cancelled());
  EXPECT_EQ(queued->recv(CancelToken()).error(), WaitError::closed);
}

}  // namespace
}  // namespace vok_os::sync
