// The one-shot channel: delivery, a dropped sender or receiver, cancellation.
#include "vok_os/sync/oneshot.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace vok_os::sync {
namespace {

using namespace std::chrono_literals;

TEST(OneShot, DeliversOneValueAcrossThreads) {
  auto [tx, rx] = OneShot<std::unique_ptr<int>>::channel();
  // The sender is moved into the thread's closure, so the test body keeps no working sender of its
  // own.
  std::jthread sender([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(tx.send(std::make_unique<int>(7)).has_value());
  });
  auto v = rx.recv(CancelToken());
  ASSERT_TRUE(v.has_value());
  // The first star opens the result, the second the move-only pointer the channel carried.
  EXPECT_EQ(**v, 7);
  // The value was taken; the sender is gone.
  EXPECT_EQ(rx.try_recv().error(), WaitError::closed);
}

TEST(OneShot, DroppedSenderClosesTheReceiver) {
  auto [tx, rx] = OneShot<int>::channel();
  // With the sender alive and nothing sent, the answer is empty; closed comes only once the sender
  // is gone.
  EXPECT_EQ(rx.try_recv().error(), WaitError::empty);
  // Moving the sender into a local destroys it as the closure's body ends, whether or not the
  // receiver is already waiting.
  std::jthread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
  EXPECT_EQ(rx.recv(CancelToken()).error(), WaitError::closed);
}

TEST(OneShot, ReceiveEndsOnCancellationOrDeadline) {
  auto [tx, rx] = OneShot<int>::channel();
  CancelToken token;
  std::jthread canceller([&] { token.cancel(); });
  // The sender outlives both waits, so neither can end as closed.
  EXPECT_EQ(rx.recv(token).error(), WaitError::cancelled);
  EXPECT_EQ(rx.recv_until(CancelToken(), Clock::now() + 2ms).error(), WaitError::timed_out);
  // A value already there wins over a cancelled token.
  ASSERT_TRUE(tx.send(5).has_value());
  // This token was cancelled above, yet the value sent since is still delivered.
  EXPECT_EQ(rx.recv(token).value(), 5);
}

TEST(OneShot, SendToAGoneReceiverHandsTheValueBack) {
  auto [tx, rx] = OneShot<std::string>::channel();
  { auto gone = std::move(rx); }
  auto sent = tx.send("kept");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "kept");
}

}  // namespace
}  // namespace vok_os::sync
