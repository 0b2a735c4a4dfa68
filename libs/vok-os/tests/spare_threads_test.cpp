// Spare threads: jobs start at once whatever else runs, ended jobs hand their thread on,
// idle threads end, and an instance ends and joins its threads when it goes.
#include "vok_os/sync/spare_threads.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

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
  std::latch go_on(1);
  {
    SpareThreads threads("spare", 10s, 4);
    threads.start([&] {
      began.count_down();
      go_on.wait();  // busy until the second job has its own thread, however slow the machine
      std::this_thread::sleep_for(50ms);  // still under way when the instance goes away
      finished = true;
    });
    // Lets the first job go on as the scope ends (before `threads` goes away), also when an
    // assertion below returns early.
    struct GoOn {
      std::latch& latch;
      ~GoOn() { latch.count_down(); }
    } go_on_at_end{go_on};
    began.wait();
    threads.start([] {});  // a second thread, the first being busy
    ASSERT_TRUE(eventually([&] { return threads.idle() == 1; }));
    EXPECT_EQ(threads.alive(), 2u);
  }
  EXPECT_TRUE(finished);
}

// Libraries free a thread's own state in its thread-exit handlers (a pthread key's
// destructor): when the instance is gone, those have run for every thread it started, so a
// program returning from main right after cannot lose them to its exit.
std::atomic<int> exit_handlers_run{0};

// A pthread key whose destructor is slow on purpose, so that a thread not joined is still in
// it when the test looks. A thread that calls `mark` runs it on its way out.
class SlowExitKey {
 public:
  SlowExitKey() {
    exit_handlers_run = 0;
    created_ = ::pthread_key_create(&key_, [](void*) {
                 std::this_thread::sleep_for(30ms);
                 ++exit_handlers_run;
               }) == 0;
  }
  ~SlowExitKey() {
    if (created_) ::pthread_key_delete(key_);
  }
  SlowExitKey(const SlowExitKey&) = delete;
  SlowExitKey& operator=(const SlowExitKey&) = delete;
  bool created() const { return created_; }
  void mark() const { ::pthread_setspecific(key_, &exit_handlers_run); }

 private:
  pthread_key_t key_{};
  bool created_ = false;
};

TEST(SpareThreads, GoingAwayWaitsForEachThreadsExitHandlers) {
  const SlowExitKey key;
  ASSERT_TRUE(key.created());
  {
    SpareThreads threads("spare", 10s, 4);
    std::latch began(3);
    std::latch release(1);
    for (int i = 0; i < 3; ++i) {
      threads.start([&] {
        key.mark();
        began.count_down();
        release.wait();
      });
    }
    began.wait();
    release.count_down();
  }
  EXPECT_EQ(exit_handlers_run.load(), 3);
}

// A thread that ended on its idle time is joined by the next job's start.
TEST(SpareThreads, AThreadEndedOnItsIdleTimeIsJoinedByTheNextStart) {
  const SlowExitKey key;
  ASSERT_TRUE(key.created());
  SpareThreads threads("spare", 10ms, 4);
  std::latch first(1);
  threads.start([&] {
    key.mark();
    first.count_down();
  });
  first.wait();
  ASSERT_TRUE(eventually([&] { return threads.alive() == 0; }));
  std::latch second(1);
  threads.start([&] { second.count_down(); });
  EXPECT_EQ(exit_handlers_run.load(), 1);
  second.wait();
}

}  // namespace
}  // namespace vok_os::sync
