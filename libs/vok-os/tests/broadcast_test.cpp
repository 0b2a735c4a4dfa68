// The broadcast channel: every receiver sees every value, lag counts (a relay's passed on),
// closing, waits.
#include "vok_os/sync/broadcast.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vok_os::sync {
namespace {

using namespace std::chrono_literals;

TEST(Broadcast, EveryReceiverSeesEveryValueSentAfterItSubscribed) {
  auto tx = Broadcast<int>::channel(8);
  auto early = tx.subscribe();
  tx.send(1);
  auto late = tx.subscribe();
  tx.send(2);
  EXPECT_EQ(early.try_recv().value(), 1);
  EXPECT_EQ(early.try_recv().value(), 2);
  EXPECT_EQ(late.try_recv().value(), 2);
  EXPECT_EQ(late.try_recv().error().reason, WaitError::empty);
}

TEST(Broadcast, SlowReceiverGetsLagCountThenOldestKeptValue) {
  auto tx = Broadcast<int>::channel(3);
  auto rx = tx.subscribe();
  for (int i = 1; i <= 7; ++i) tx.send(i);
  auto lag = rx.try_recv();
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error(), (BroadcastError{WaitError::lagged, 4}));
  EXPECT_EQ(lag.error().to_string(), "lagged by 4");
  EXPECT_EQ(rx.recv(CancelToken()).value(), 5);
  EXPECT_EQ(rx.recv(CancelToken()).value(), 6);
  EXPECT_EQ(rx.recv(CancelToken()).value(), 7);
}

// A relay passes its own lag on: a receiver reaching that point is told the count; one that
// fell behind past it counts those values among the ones it missed.
TEST(Broadcast, ALagPassedOnReachesEachReceiverWithItsCount) {
  auto tx = Broadcast<int>::channel(4);
  auto steady = tx.subscribe();
  auto slow = tx.subscribe();
  tx.send(1);
  tx.pass_lag(0);  // nothing lost, nothing told
  EXPECT_EQ(steady.try_recv().value(), 1);
  tx.pass_lag(5);
  tx.send(7);
  EXPECT_EQ(steady.try_recv().error(), (BroadcastError{WaitError::lagged, 5}));
  EXPECT_EQ(steady.try_recv().value(), 7);
  for (int i = 8; i <= 11; ++i) tx.send(i);
  for (int i = 8; i <= 11; ++i) EXPECT_EQ(steady.try_recv().value(), i);
  // The slow one missed 1, the 5 passed on and 7: seven values, then the oldest still kept.
  EXPECT_EQ(slow.try_recv().error(), (BroadcastError{WaitError::lagged, 7}));
  for (int i = 8; i <= 11; ++i) EXPECT_EQ(slow.try_recv().value(), i);
  EXPECT_EQ(slow.try_recv().error().reason, WaitError::empty);
  EXPECT_EQ(steady.try_recv().error().reason, WaitError::empty);
}

TEST(Broadcast, TheRingGrowsToItsCapacityAndThenKeepsTheNewestValues) {
  // A capacity past the ring's first size, so values are kept across its growth and the wrap.
  auto tx = Broadcast<std::string>::channel(40);
  auto first = tx.subscribe();
  auto steady = tx.subscribe();
  std::vector<std::string> seen;
  auto drain = [&] {
    for (auto v = steady.try_recv(); v.has_value(); v = steady.try_recv()) seen.push_back(*v);
  };
  for (int i = 1; i <= 25; ++i) {
    tx.send(std::to_string(i));
    if (i % 7 == 0) drain();
  }
  auto middle = tx.subscribe();
  for (int i = 26; i <= 100; ++i) {
    tx.send(std::to_string(i));
    if (i % 7 == 0) drain();
  }
  drain();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 1; i <= 100; ++i) EXPECT_EQ(seen[i - 1], std::to_string(i));
  EXPECT_EQ(first.try_recv().error(), (BroadcastError{WaitError::lagged, 60}));
  EXPECT_EQ(middle.try_recv().error(), (BroadcastError{WaitError::lagged, 35}));
  for (auto* rx : {&first, &middle}) {
    for (int i = 61; i <= 100; ++i) EXPECT_EQ(rx->try_recv().value(), std::to_string(i));
    EXPECT_EQ(rx->try_recv().error().reason, WaitError::empty);
  }
}

TEST(Broadcast, ReceiversDrainThenSeeClosedAfterTheLastSender) {
  auto tx = Broadcast<std::string>::channel(4);
  auto rx = tx.subscribe();
  auto copy = tx;
  tx.send("a");
  { auto gone = std::move(tx); }
  std::jthread last([copy = std::move(copy)]() mutable {
    copy.send("b");
    auto gone = std::move(copy);
  });
  EXPECT_EQ(rx.recv(CancelToken()).value(), "a");
  EXPECT_EQ(rx.recv(CancelToken()).value(), "b");
  EXPECT_EQ(rx.recv(CancelToken()).error().reason, WaitError::closed);
}

TEST(Broadcast, ReceiveWaitsAndHonoursCancellationAndDeadline) {
  auto tx = Broadcast<int>::channel(2);
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.recv_until(CancelToken(), Clock::now() + 2ms).error().reason, WaitError::timed_out);
  CancelToken token;
  std::jthread canceller([&] { token.cancel(); });
  EXPECT_EQ(rx.recv(token).error().reason, WaitError::cancelled);
  std::jthread sender([&] { tx.send(9); });
  EXPECT_EQ(rx.recv(CancelToken()).value(), 9);
}

}  // namespace
}  // namespace vok_os::sync
