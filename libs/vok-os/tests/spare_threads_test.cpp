// Spare threads: jobs start at once whatever else runs, ended jobs hand their thread on,
// idle threads end, and an instance ends its threads when it goes.
#include "vok_os/sync/spare_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "vok_os/sync/oneshot.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_os::sync {
namespace {

using namespace std::chrono_literals;

// Waits up to five seconds for `done` to hold.
template <class F>
bool eventually(F done) {
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Eight jobs that each wait for all eight to have begun: none may wait behind another.
TEST(SpareThreads, EveryJobStartsAtOnce) {
  SpareThreads threads("spare", 10s, 4);
  std::latch all_began(8);
  std::latch ended(8);
  for (int i = 0; i < 8; ++i) {
    threads.start([&] {
      all_began.arrive_and_wait();
      ended.count_down();
    });
  }
  ended.wait();
  // Four stay for later jobs, the others end.
  EXPECT_TRUE(eventually([&] { return threads.alive() == 4 && threads.idle() == 4; }));
}

TEST(SpareThreads, AnEndedJobHandsItsNamedThreadToTheNext) {
  SpareThreads threads("spare-threads-long-name", 10s, 4);
  auto [tx1, rx1] = OneShot<std::pair<std::thread::id, std::string>>::channel();
  threads.start([tx = std::move(tx1)]() mutable {
    (void)tx.send({std::this_thread::get_id(), current_thread_name()});
  });
  const auto first = rx1.recv(CancelToken()).value();
  ASSERT_TRUE(eventually([&] { return threads.idle() == 1; }));
  auto [tx2, rx2] = OneShot<std::pair<std::thread::id, std::string>>::channel();
  threads.start([tx = std::move(tx2)]() mutable {
    (void)tx.send({std::this_thread::get_id(), current_thread_name()});
  });
  const auto second = rx2.recv(CancelToken()).value();
  EXPECT_EQ(first.second, "spare-threads-l");  // cut to the kernel's 15 bytes
  EXPECT_EQ(second.first, first.first);
  EXPECT_EQ(second.second, first.second);
  EXPECT_EQ(threads.alive(), 1u);
}

TEST(SpareThreads, IdleThreadsEndAfterTheirTime) {
  SpareThreads threads("spare", 20ms, 4);
  std::latch ended(3);
  for (int i = 0; i < 3; ++i) threads.start([&] { ended.count_down(); });
  ended.wait();
  EXPECT_TRUE(eventually([&] { return threads.alive() == 0 && threads.idle() == 0; }));
  // A job after that starts a new thread.
  std::latch again(1);
  threads.start([&] { again.count_down(); });
  again.wait();
}

TEST(SpareThreads, GoingAwayWaitsForJobsUnderWayAndEndsIdleThreads) {
  std::atomic<bool> finished{false};
  std::latch began(1);
  {
    SpareThreads threads("spare", 10s, 4);
    threads.start([&] {
      began.count_down();
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    began.wait();
    threads.start([] {});  // a second thread, the first being busy
    ASSERT_TRUE(eventually([&] { return threads.idle() == 1; }));
    EXPECT_EQ(threads.alive(), 2u);
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace vok_os::sync
