// The watch channel: latest values, versions per receiver and a gone sender.
#include "vok_os/sync/watch.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vok_os::sync {
namespace {

using namespace std::chrono_literals;

TEST(Watch, ReceiversSeeTheLatestValueAndWaitForChanges) {
  auto [tx, rx] = Watch<int>::channel(0);
  EXPECT_EQ(rx.borrow(), 0);
  // A deadline of now turns the wait into a poll; it times out because a new receiver counts the
  // initial 0 as already seen.
  EXPECT_EQ(rx.changed_until(CancelToken(), Clock::now()).error(), WaitError::timed_out);
  tx.send(1);
  tx.send(2);
  ASSERT_TRUE(rx.changed(CancelToken()).has_value());  // marks version seen
  EXPECT_EQ(rx.borrow(), 2);                           // intermediate 1 skipped
  EXPECT_EQ(rx.changed_until(CancelToken(), Clock::now() + 2ms).error(), WaitError::timed_out);
  // The write may land before or during the wait below, and either way the version is newer than
  // the one seen, so the result is 2 + 10 = 12.
  std::jthread writer([&] { tx.modify([](int& v) { v += 10; }); });
  ASSERT_TRUE(rx.changed(CancelToken()).has_value());
  EXPECT_EQ(rx.borrow_and_update(), 12);
}

TEST(Watch, EachReceiverTracksItsOwnVersion) {
  auto [tx, rx] = Watch<std::string>::channel("a");
  auto other = tx.subscribe();
  tx.send("b");
  EXPECT_EQ(rx.borrow_and_update(), "b");
  EXPECT_EQ(rx.changed_until(CancelToken(), Clock::now()).error(), WaitError::timed_out);
  // The update through rx left this receiver's version alone, so "b" is still unseen here.
  EXPECT_TRUE(other.changed_until(CancelToken(), Clock::now()).has_value());
}

TEST(Watch, SenderGoneClosesAfterTheLastChangeIsSeen) {
  auto [tx, rx] = Watch<int>::channel(1);
  CancelToken token;
  std::jthread canceller([&] { token.cancel(); });
  // Nothing was sent since the channel was made, so the cancel ends this wait.
  EXPECT_EQ(rx.changed(token).error(), WaitError::cancelled);
  tx.send(5);
  { auto gone = std::move(tx); }
  // The unseen 5 is reported before the closed state, and stays readable afterwards.
  EXPECT_TRUE(rx.changed(CancelToken()).has_value());
  EXPECT_EQ(rx.changed(CancelToken()).error(), WaitError::closed);
  EXPECT_EQ(rx.borrow(), 5);
}

}  // namespace
}  // namespace vok_os::sync
