// The call made once: by the first run of any copy, or by the last copy's drop, never twice.
#include "vok_os/sync/once_call.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace vok_os::sync {
namespace {

TEST(OnceCall, TheFirstRunOfAnyCopyCallsAndNothingAfter) {
  int calls = 0;
  std::optional<OnceCall> first(OnceCall([&] { ++calls; }));
  std::optional<OnceCall> second = *first;
  EXPECT_TRUE(second->pending());
  second->run();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(first->pending());
  first->run();
  second->run();
  first.reset();
  second.reset();
  EXPECT_EQ(calls, 1);
}

// A call nobody ran is made as the last copy goes, not before.
TEST(OnceCall, ACallNeverRunIsMadeByTheLastDrop) {
  int calls = 0;
  std::optional<OnceCall> kept(OnceCall([&] { ++calls; }));
  {
    OnceCall copy = *kept;
    OnceCall moved = std::move(copy);
  }
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(kept->pending());
  kept.reset();
  EXPECT_EQ(calls, 1);
}

TEST(OnceCall, AnEmptyCallCallsNothing) {
  OnceCall none;
  EXPECT_FALSE(none.pending());
  none.run();
  OnceCall empty{std::function<void()>()};
  EXPECT_FALSE(empty.pending());
  empty.run();
}

// Eight threads run their copies at once while the last one is dropped: one call.
TEST(OnceCall, RacingRunsAndTheLastDropCallOnce) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> calls{0};
    std::vector<std::thread> runners;
    {
      OnceCall call([&] { ++calls; });
      for (int i = 0; i < 8; ++i)
        runners.emplace_back([copy = call, i]() mutable {
          if (i % 2 == 0) copy.run();
          copy = OnceCall();  // the odd ones only drop theirs
        });
    }
    for (auto& t : runners) t.join();
    EXPECT_EQ(calls.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace vok_os::sync
