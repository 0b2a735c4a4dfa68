// A render's blocking steps on a worker of their own: the result handed back, a worker that
// ends without one answered as the step's failure (not the end of the program), the time-out.
#include "render/bounded.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace vok_design_render {
namespace {

constexpr BoundedTexts kTexts{"PNG staging timed out", "PNG staging failed: "};

TEST(BoundedStep, AWorkerThatEndsWithoutAResultIsTheStepsFailure) {
  CancelSignal cancel;
  {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto got =
        run_bounded<std::string>([] { return std::string("staged"); }, 30000, cancel, stop, kTexts);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "staged");
    EXPECT_TRUE(stop->load());
  }
  {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto got = run_bounded<std::string>(
        []() -> std::string { throw std::runtime_error("no room left for the slot"); }, 30000,
        cancel, stop, kTexts);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "PNG staging failed: no room left for the slot");
    EXPECT_TRUE(stop->load());
  }
  {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto got = run_bounded<int>([]() -> int { throw 7; }, 30000, cancel, stop,
                                {"PNG verification timed out", "PNG verification failed: "});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "PNG verification failed: unknown error");
  }
}

TEST(BoundedStep, AWorkerStillRunningAtTheLimitOrTheCancelIsLeftToStop) {
  // The worker runs until the wait ends and tells it to stop.
  auto until_stopped = [](std::shared_ptr<std::atomic<bool>> stop) {
    return [stop] {
      while (!stop->load(std::memory_order_acquire)) std::this_thread::yield();
      return 1;
    };
  };
  CancelSignal cancel;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto got = run_bounded<int>(until_stopped(stop), 1, cancel, stop, kTexts);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "PNG staging timed out");
  cancel.cancel();
  auto again = std::make_shared<std::atomic<bool>>(false);
  auto cancelled = run_bounded<int>(until_stopped(again), 30000, cancel, again, kTexts);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "PNG rendering was cancelled");
}

}  // namespace
}  // namespace vok_design_render
