// The FIFO semaphore and mutex: permits, arrival order, cancelled waiters.
#include "vok_os/sync/semaphore.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "vok_os/sync/mpsc.hpp"
#include "vok_os/sync/mutex.hpp"

namespace vok_os::sync {
namespace {

using namespace std::chrono_literals;

// Waits (without sleeping) until `n` acquirers are queued.
void until_waiting(const Semaphore& sem, std::size_t n) {
  while (sem.waiting() != n) std::this_thread::yield();
}

TEST(Semaphore, PermitsComeBackWhenDroppedAndMoved) {
  Semaphore sem(2);
  {
    auto a = sem.try_acquire(2);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(sem.available(), 0u);
    EXPECT_EQ(sem.try_acquire().error(), WaitError::empty);
    Semaphore::Permit moved = std::move(*a);
    EXPECT_EQ(moved.count(), 2u);
  }
  EXPECT_EQ(sem.available(), 2u);
}

TEST(Semaphore, WaitersAreServedInArrivalOrderWithoutBarging) {
  Semaphore sem(8);
  // The test holds all eight permits one by one and gives them back below; each waiter hands
  // its permits to the test, so only the permits given back circulate.
  std::vector<Semaphore::Permit> given;
  for (int i = 0; i < 8; ++i) given.push_back(sem.try_acquire().value());
  const auto give = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      given.back().release();
      given.pop_back();
    }
  };
  auto [tx, rx] = Mpsc<std::pair<int, Semaphore::Permit>>::unbounded();
  std::vector<std::jthread> waiters;
  const std::size_t needs[] = {2, 1, 1, 3, 1};  // queued in this order
  for (std::size_t i = 0; i < std::size(needs); ++i) {
    waiters.emplace_back([&sem, i, need = needs[i], tx = tx]() mutable {
      auto p = sem.acquire(CancelToken(), need);
      ASSERT_TRUE(p.has_value());
      (void)tx.send({static_cast<int>(i), std::move(*p)}, CancelToken());
    });
    until_waiting(sem, i + 1);
  }
  std::vector<Semaphore::Permit> held;
  auto next_served = [&] {
    auto got = rx.recv(CancelToken()).value();
    held.push_back(std::move(got.second));
    return got.first;
  };
  // One permit does not fit the head (needs 2): nobody behind it may take it.
  give(1);
  EXPECT_EQ(sem.waiting(), 5u);
  EXPECT_EQ(sem.try_acquire(1).error(), WaitError::empty);
  give(1);
  EXPECT_EQ(next_served(), 0);
  give(1);
  EXPECT_EQ(next_served(), 1);
  give(1);
  EXPECT_EQ(next_served(), 2);
  give(2);  // waiter 3 needs 3, waiter 4 behind it must not pass
  EXPECT_EQ(sem.waiting(), 2u);
  give(1);
  EXPECT_EQ(next_served(), 3);
  give(1);
  EXPECT_EQ(next_served(), 4);
  held.clear();
  EXPECT_EQ(sem.available(), 8u);
}

TEST(Semaphore, CancelledWaiterLeavesTheQueueAndUnblocksThoseBehind) {
  Semaphore sem(1);
  auto hold = sem.acquire(CancelToken()).value();
  CancelToken token;
  std::jthread big([&] { EXPECT_EQ(sem.acquire(token, 5).error(), WaitError::cancelled); });
  until_waiting(sem, 1);
  std::jthread small([&] { EXPECT_TRUE(sem.acquire(CancelToken(), 1).has_value()); });
  hold.release();
  token.cancel();
  big.join();
  small.join();
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_EQ(sem.acquire_until(CancelToken(), Clock::now() + 1ms, 2).error(), WaitError::timed_out);
}

TEST(Mutex, GuardsGiveExclusiveAccessAcrossThreads) {
  Mutex<int> counter(0);
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 4; ++t)
      workers.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          auto g = counter.lock(CancelToken());
          ASSERT_TRUE(g.has_value());
          int v = **g;
          **g = v + 1;
        }
      });
  }
  auto g = counter.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(**g, 4000);
  EXPECT_EQ(counter.try_lock().error(), WaitError::empty);
  CancelToken token;
  std::jthread canceller([&] { token.cancel(); });
  EXPECT_EQ(counter.lock(token).error(), WaitError::cancelled);
  EXPECT_EQ(counter.lock_until(CancelToken(), Clock::now() + 5ms).error(), WaitError::timed_out);
  EXPECT_EQ(counter.try_lock().error(), WaitError::empty);  // the failed waits took nothing
  g = std::unexpected(WaitError::empty);                    // releases the guard
  EXPECT_TRUE(counter.try_lock().has_value());
}

}  // namespace
}  // namespace vok_os::sync
