/*
 * Checks the context handed to an action run: what it holds at first, how its chained builders
 * fill and replace parts, and how an action asks for atomic publication. The request is recorded
 * in a shared intent object, so whoever supplied that object can read the answer after the context
 * is gone.
 */
#include "vok_tools/run_ctx.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tool_fakes.hpp"

namespace {

using vok_tools::AtomicPublicationIntent;
using vok_tools::RunCtx;
using vok_tools::testing::ActiveFence;
using vok_tools::testing::MapBlobs;

TEST(RunCtx, StartsEmptyWithTheBlobResolver) {
  MapBlobs blobs;
  blobs.blobs["abc"] = "bytes";
  RunCtx ctx(blobs);
  EXPECT_FALSE(ctx.workspace);
  EXPECT_FALSE(ctx.work);
  EXPECT_TRUE(ctx.continuing.empty());
  EXPECT_FALSE(ctx.invocation);
  EXPECT_FALSE(ctx.project);
  EXPECT_FALSE(ctx.commit_fence);
  EXPECT_FALSE(ctx.atomic_publication);
  // The addresses match, so the context refers to the caller's resolver and holds no copy; the
  // resolver must outlive it.
  EXPECT_EQ(&ctx.blobs, &blobs);
  EXPECT_EQ(ctx.blobs.read("abc").value(), "bytes");
}

TEST(RunCtx, BuildersSetTheirPartAndReleaseWhatTheyReplace) {
  MapBlobs blobs;
  auto first_fence = std::make_shared<ActiveFence>();
  auto second_fence = std::make_shared<ActiveFence>();
  auto first_intent = std::make_shared<AtomicPublicationIntent>();
  // The fence and the intent are each set twice, so that the second call has something to replace;
  // nullptr clears the intent.
  auto ctx = RunCtx(blobs)
                 .with_workspace("/work/p")
                 .with_work("w2", {"w0", "w1"})
                 .with_invocation("inv-1")
                 .with_project("proj-1")
                 .with_commit_fence(first_fence)
                 .with_commit_fence(second_fence)
                 .with_atomic_publication(first_intent)
                 .with_atomic_publication(nullptr);
  EXPECT_EQ(ctx.workspace, std::filesystem::path("/work/p"));
  EXPECT_EQ(ctx.work, "w2");
  EXPECT_EQ(ctx.continuing, (std::vector<std::string>{"w0", "w1"}));
  EXPECT_EQ(ctx.invocation, "inv-1");
  EXPECT_EQ(ctx.project, "proj-1");
  EXPECT_EQ(ctx.commit_fence, second_fence);
  // A count of 1 means that only the test's own pointer is left: neither the finished context nor
  // a step of the chain still holds the replaced object.
  EXPECT_EQ(first_fence.use_count(), 1);
  EXPECT_EQ(first_intent.use_count(), 1);
  EXPECT_EQ(ctx.commit_fence->turn_id(), "turn-1");
}

TEST(RunCtx, AtomicPublicationNeedsAnIntent) {
  MapBlobs blobs;
  RunCtx without(blobs);
  auto refused = without.request_atomic_publication();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "tool error: Atomic publication is unavailable");
  // A refused request does not create an intent as a side effect.
  EXPECT_FALSE(without.atomic_publication);

  auto intent = std::make_shared<AtomicPublicationIntent>();
  EXPECT_FALSE(intent->requested());
  {
    auto ctx = RunCtx(blobs).with_atomic_publication(intent);
    // The action asks from its own thread; the engine reads after the call ended.
    std::thread action([&ctx] { ASSERT_TRUE(ctx.request_atomic_publication()); });
    // The thread uses ctx by reference, so it must be joined before the block ends and destroys
    // ctx. The join also orders the request before the reads below.
    action.join();
  }
  EXPECT_TRUE(intent->requested());
  EXPECT_TRUE(intent->requested());  // stays set
}

}  // namespace
