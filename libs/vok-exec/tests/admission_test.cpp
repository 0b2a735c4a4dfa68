// The code-run admission: two slots, eight waiting, one run per folder, closing for good.
#include <gtest/gtest.h>

#include <thread>

#include "vok_exec/admission.hpp"
#include "vok_os/sync/oneshot.hpp"

namespace vok_exec::admission {
namespace {

using vok_os::sync::CancelToken;
using Outcome = Result<Permit>;

// An acquire on a thread of its own, its outcome delivered once it ends.
struct Pending {
  vok_os::sync::OneShot<Outcome>::Receiver rx;
  CancelToken token;
  std::jthread thread;

  Pending(std::shared_ptr<Admission> a, std::filesystem::path folder) {
    auto [tx, r] = vok_os::sync::OneShot<Outcome>::channel();
    rx = std::move(r);
    thread = std::jthread([a, folder, tx = std::move(tx), token = token]() mutable {
      (void)tx.send(a->acquire(folder, token));
    });
  }
  Outcome take() { return VOK_MUST(rx.recv(CancelToken::never())); }
};

// Waits (by the admission's own count, not by time) until `n` runs wait.
void await_waiting(const Admission& a, std::size_t n) {
  while (a.waiting() != n) std::this_thread::yield();
}

TEST(Admission, TwoFoldersStartAtOnceAndAThirdWaitsForASlot) {
  auto a = Admission::create(2, 8);
  auto first = a->acquire("/p/a", CancelToken::never());
  auto second = a->acquire("/p/b", CancelToken::never());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(a->waiting(), 0u);  // the fast path never counts as waiting
  Pending third(a, "/p/c");
  await_waiting(*a, 1);
  { auto gone = std::move(*first); }
  auto admitted = third.take();
  EXPECT_TRUE(admitted.has_value());
  EXPECT_EQ(a->waiting(), 0u);
}

TEST(Admission, TheSameFolderWaitsForItsLockWithSlotsFree) {
  auto a = Admission::create(2, 8);
  auto first = a->acquire("/p/a", CancelToken::never());
  ASSERT_TRUE(first);
  Pending second(a, "/p/a");
  await_waiting(*a, 1);
  // A run of another folder still gets the free slot at once.
  auto other = a->acquire("/p/b", CancelToken::never());
  EXPECT_TRUE(other.has_value());
  { auto gone = std::move(*first); }
  EXPECT_TRUE(second.take().has_value());
}

TEST(Admission, TheNinthWaitingRunIsRefusedAndRoomComesBack) {
  auto a = Admission::create(2, 8);
  auto one = VOK_MUST(a->acquire("/p/x", CancelToken::never()));
  auto two = VOK_MUST(a->acquire("/p/y", CancelToken::never()));
  std::vector<std::unique_ptr<Pending>> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(std::make_unique<Pending>(a, "/p/w" + std::to_string(i)));
    await_waiting(*a, i + 1);
  }
  auto refused = a->acquire("/p/z", CancelToken::never());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "too many code runs are already waiting");
  EXPECT_EQ(a->waiting(), 8u);
  // The freed slot goes to one of the eight: which one is the semaphore's choice, as a
  // waiter counts itself before it queues.
  { auto gone = std::move(one); }
  await_waiting(*a, 7);
  Pending again(a, "/p/z");
  await_waiting(*a, 8);
  again.token.cancel();
  EXPECT_EQ(again.take().error().message(), "code run cancelled");
  EXPECT_EQ(a->waiting(), 7u);  // a caller that gives up leaves its place exactly once
  a->close();
  int admitted = 0;
  for (auto& w : waiting) {
    auto outcome = w->take();
    if (outcome) {
      ++admitted;
      continue;
    }
    EXPECT_EQ(outcome.error().message(),
              "code runs are unavailable after incomplete cleanup; restart the app");
  }
  EXPECT_EQ(admitted, 1);
}

TEST(Admission, ClosingRefusesTheWaitingAndEveryLaterRun) {
  auto a = Admission::create(1, 8);
  auto held = VOK_MUST(a->acquire("/p/a", CancelToken::never()));
  Pending waiter(a, "/p/b");
  await_waiting(*a, 1);
  a->close();
  auto refused = waiter.take();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "code runs are unavailable after incomplete cleanup; restart the app");
  EXPECT_EQ(a->waiting(), 0u);
  EXPECT_FALSE(a->tracks("/p/b"));  // its folder lock went back with its entry
  auto later = a->acquire("/p/c", CancelToken::never());
  EXPECT_EQ(later.error().message(),
            "code runs are unavailable after incomplete cleanup; restart the app");
  EXPECT_TRUE(a->closed());
}

TEST(Admission, TheMapForgetsAFolderOnceItsRunsEnded) {
  auto a = Admission::create(2, 8);
  {
    auto first = VOK_MUST(a->acquire("/p/a", CancelToken::never()));
    EXPECT_TRUE(a->tracks("/p/a"));
    Pending second(a, "/p/a");
    await_waiting(*a, 1);
    { auto gone = std::move(first); }
    EXPECT_TRUE(a->tracks("/p/a"));  // the second run holds it now
    auto admitted = second.take();
    ASSERT_TRUE(admitted);
  }
  EXPECT_FALSE(a->tracks("/p/a"));
}

}  // namespace
}  // namespace vok_exec::admission
