// An error chain tells each cause once, however many layers wrapped it.
#include <gtest/gtest.h>

#include "vok_interact/error.hpp"
#include "vok_runtime/error.hpp"
#include "vok_store/error.hpp"

namespace vok_interact {
namespace {

TEST(ErrorChain, TellsEachCauseOnce) {
  const vok_store::StoreError busy(vok_store::StoreError::Busy{.root = "/s", .pid = 42});
  const std::string told =
      "another VOK runtime (pid 42) is using the store at /s; stop the other writer before "
      "opening it";
  const InteractError from_store(vok_runtime::AgentError(vok_runtime::AgentError::Store{busy}));
  EXPECT_EQ(from_store.chain(), "store: " + told);
  EXPECT_EQ(from_store.context("opening /s").chain(), "opening /s: store: " + told);
  EXPECT_EQ(InteractError("a", {"b", "b", "c"}).chain(), "a: b: c");
  EXPECT_EQ(InteractError("failed: disk full", {"disk full"}).chain(), "failed: disk full");
}

}  // namespace
}  // namespace vok_interact
