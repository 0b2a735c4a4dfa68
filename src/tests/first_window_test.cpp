// One window program a store: the first claim holds it; a later one on the same store asks the
// first to come forward and ends once it answered; a claim that is not answered fails; once
// the first is gone the store can be claimed again, and another store is claimed at once.
#include "vok_desktop/ui/first_window.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <future>
#include <thread>

#include "vok_desktop/error.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using vok_desktop::ui::FirstWindow;

std::shared_ptr<FirstWindow> first_of(const FirstWindow::Claimed& claimed) {
  const auto* first = std::get_if<std::shared_ptr<FirstWindow>>(&claimed);
  return first ? *first : nullptr;
}

TEST(FirstWindow, ALaterLaunchBringsTheFirstForwardAndEnds) {
  vok_test::TempDir dir;
  const auto store = dir / "store";
  auto claimed = FirstWindow::claim(store);
  ASSERT_TRUE(claimed) << claimed.error().chain();
  const auto first = first_of(*claimed);
  ASSERT_TRUE(first);
  ASSERT_GE(first->listener(), 0);
  EXPECT_EQ(first->answer([] {}), 0U);  // nobody waits

  auto later = std::async(std::launch::async, [&] { return FirstWindow::claim(store); });
  pollfd p{first->listener(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  int forward = 0;
  EXPECT_EQ(first->answer([&] { ++forward; }), 1U);
  EXPECT_EQ(forward, 1);
  const auto answered = later.get();
  ASSERT_TRUE(answered) << answered.error().chain();
  EXPECT_TRUE(std::holds_alternative<FirstWindow::Forwarded>(*answered));

  // Another store is another window's.
  const auto other = FirstWindow::claim(dir / "other");
  ASSERT_TRUE(other);
  EXPECT_TRUE(first_of(*other));
}

TEST(FirstWindow, AFirstThatDoesNotAnswerFailsTheLaterLaunch) {
  vok_test::TempDir dir;
  const auto store = dir / "store";
  auto claimed = FirstWindow::claim(store);
  ASSERT_TRUE(claimed && first_of(*claimed));
  const auto later = FirstWindow::claim(store, 200ms);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "VOK is already open on this store and did not answer");
}

TEST(FirstWindow, TheStoreIsClaimedAgainOnceTheFirstHasGone) {
  vok_test::TempDir dir;
  const auto store = dir / "store";
  {
    auto claimed = FirstWindow::claim(store);
    ASSERT_TRUE(claimed && first_of(*claimed));
  }
  EXPECT_FALSE(std::filesystem::exists(store / "window.sock"));
  auto again = FirstWindow::claim(store);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_TRUE(first_of(*again));
  // A socket file left by a first that was killed is no hindrance.
  again->emplace<FirstWindow::Forwarded>();
  dir.write("store/window.sock", "left");
  auto after_kill = FirstWindow::claim(store);
  ASSERT_TRUE(after_kill) << after_kill.error().chain();
  EXPECT_TRUE(first_of(*after_kill));
}

}  // namespace
