// The MPSC queue: order per sender, closing, bounded sends and cancellation.
#include "vok_os/sync/mpsc.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vok_os::sync {
namespace {

using namespace std::chrono_literals;

TEST(Mpsc, ManySendersOneReceiverKeepsEachSendersOrder) {
  auto [tx, rx] = Mpsc<std::pair<int, int>>::bounded(4);
  constexpr int kSenders = 4, kEach = 500;
  {
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s)
      senders.emplace_back([s, tx = tx]() mutable {
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({s, i}, CancelToken()).has_value());
      });
    auto last = std::vector<int>(kSenders, -1);
    for (int n = 0; n < kSenders * kEach; ++n) {
      auto item = rx.recv(CancelToken());
      ASSERT_TRUE(item.has_value());
      EXPECT_EQ(item->second, last[item->first] + 1);
      last[item->first] = item->second;
      EXPECT_LE(rx.size(), 4u);
    }
  }
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv(CancelToken()).error(), WaitError::closed);
}

TEST(Mpsc, ClosingDrainsQueuedItemsThenReportsClosed) {
  auto [tx, rx] = Mpsc<int>::unbounded();
  ASSERT_TRUE(tx.send(1, CancelToken()).has_value());
  ASSERT_TRUE(tx.send(2, CancelToken()).has_value());
  rx.close();
  auto refused = tx.send(3, CancelToken());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason, WaitError::closed);
  EXPECT_EQ(refused.error().value, 3);
  EXPECT_EQ(rx.recv(CancelToken()).value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error(), WaitError::closed);
}

TEST(Mpsc, BoundedSendWaitsForRoomAndCanBeCancelled) {
  auto [tx, rx] = Mpsc<int>::bounded(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  EXPECT_EQ(tx.try_send(2).error().reason, WaitError::full);
  EXPECT_EQ(tx.send_until(2, CancelToken(), Clock::now() + 2ms).error().reason,
            WaitError::timed_out);
  CancelToken token;
  std::jthread canceller([&] { token.cancel(); });
  EXPECT_EQ(tx.send(2, token).error().reason, WaitError::cancelled);
  // A blocked sender proceeds once the receiver takes an item.
  std::jthread taker([&rx] { EXPECT_EQ(rx.recv(CancelToken()).value(), 1); });
  EXPECT_TRUE(tx.send(3, CancelToken()).has_value());
  taker.join();
  EXPECT_EQ(rx.try_recv().value(), 3);
}

TEST(Mpsc, DroppedReceiverFailsSendsAndWakesBlockedSenders) {
  auto [tx, rx] = Mpsc<int>::bounded(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  std::jthread dropper([rx = std::move(rx)]() mutable { auto gone = std::move(rx); });
  EXPECT_EQ(tx.send(2, CancelToken()).error().reason, WaitError::closed);
}

TEST(Mpsc, ReceiveWaitsAndHonoursCancellation) {
  auto [tx, rx] = Mpsc<int>::unbounded();
  EXPECT_EQ(rx.try_recv().error(), WaitError::empty);
  EXPECT_EQ(rx.recv_until(CancelToken(), Clock::now() + 2ms).error(), WaitError::timed_out);
  CancelToken token;
  std::jthread canceller([&] { token.cancel(); });
  EXPECT_EQ(rx.recv(token).error(), WaitError::cancelled);
}

}  // namespace
}  // namespace vok_os::sync
