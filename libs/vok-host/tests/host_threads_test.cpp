// The host's own threads: a closed set starts nothing, the stop's wait joins what ran, and a
// set that goes with the last hold its own job let go is destroyed on that job's thread
// without joining it.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <memory>
#include <thread>

#include "../src/host_threads.hpp"

namespace vok_host {
namespace {

using vok_os::sync::CancelToken;

TEST(HostThreads, AClosedSetStartsNothingAndTheWaitJoinsWhatRan) {
  HostThreads threads;
  EXPECT_TRUE(threads.wait_ended(std::nullopt, CancelToken::never()));
  std::latch release(1);
  bool ran = false;
  ASSERT_TRUE(threads.start("vok-test", [&] {
    release.wait();
    ran = true;
  }));
  threads.close();
  bool refused_ran = false;
  EXPECT_FALSE(threads.start("vok-test", [&] { refused_ran = true; }));
  // Still running: the wait gives up at its deadline.
  EXPECT_FALSE(threads.wait_ended(vok_os::sync::Clock::now(), CancelToken::never()));
  release.count_down();
  EXPECT_TRUE(threads.wait_ended(std::nullopt, CancelToken::never()));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(refused_ran);
}

// What owns the set, as the host's registry does; its jobs hold it.
struct Owner {
  explicit Owner(std::promise<std::thread::id> gone) : gone(std::move(gone)) {}
  ~Owner() { gone.set_value(std::this_thread::get_id()); }
  std::promise<std::thread::id> gone;
  HostThreads threads;
};

TEST(HostThreads, TheLastHoldGoingWithAJobEndsTheSetOnThatJobsThread) {
  std::promise<std::thread::id> told;
  auto gone = told.get_future();
  auto owner = std::make_shared<Owner>(std::move(told));
  std::latch release(1);
  std::promise<std::thread::id> job_thread;
  auto job_id = job_thread.get_future();
  ASSERT_TRUE(owner->threads.start("vok-test", [held = owner, &release, &job_thread] {
    job_thread.set_value(std::this_thread::get_id());
    release.wait();
  }));
  owner.reset();
  release.count_down();
  EXPECT_EQ(gone.get(), job_id.get());
}

}  // namespace
}  // namespace vok_host
