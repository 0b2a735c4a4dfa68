// The capacity a step turn holds: its account's permit and the orchestrator's, both given back
// while its run tools wait and taken again when the last wait ends.
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "agents_fixture.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/runs/step_slots.hpp"

namespace vok_orchestrate::testing {
namespace {

using vok_os::sync::CancelToken;

// A core of project "p" that runs one turn at a time; its accounts take two (AgentsResolver).
core::Handle one_at_a_time(const CoreFolder& folder) {
  core::CoreSettings settings;
  settings.engine = folder.engine;
  settings.project = "p";
  settings.models = std::make_shared<AgentsResolver>();
  settings.capacity = 1;
  auto made = core::Inner::make(std::move(settings));
  EXPECT_TRUE(made) << made.error().message();
  return made ? *made : nullptr;
}

TEST(StepSlots, ATurnHoldsBothPermitsAndGivesThemBackOnlyWhileEveryWaitIsInForce) {
  CoreFolder folder;
  const core::Handle core = one_at_a_time(folder);
  auto account = core->waits().account_slots("acct");
  auto& capacity = core->waits().capacity();

  auto slots = runs::take_step_slots(*core, "acct", CancelToken::never());
  ASSERT_TRUE(slots) << slots.error().message();
  EXPECT_EQ(account.available(), 1u);
  EXPECT_EQ(capacity.available(), 0u);

  // Two waits at once: the permits go back with the first and come again after the second.
  runs::park_step_slots(*slots);
  runs::park_step_slots(*slots);
  EXPECT_EQ(account.available(), 2u);
  EXPECT_EQ(capacity.available(), 1u);
  ASSERT_TRUE(runs::unpark_step_slots(*core, *slots, CancelToken::never()));
  EXPECT_EQ(capacity.available(), 1u);
  ASSERT_TRUE(runs::unpark_step_slots(*core, *slots, CancelToken::never()));
  EXPECT_EQ(account.available(), 1u);
  EXPECT_EQ(capacity.available(), 0u);

  // The last holder of the record gives both back.
  slots->reset();
  EXPECT_EQ(account.available(), 2u);
  EXPECT_EQ(capacity.available(), 1u);
}

TEST(StepSlots, ACancelledWaitForCapacityTakesNothingAndKeepsNoAccountPermit) {
  CoreFolder folder;
  const core::Handle core = one_at_a_time(folder);
  auto account = core->waits().account_slots("acct");
  auto busy = runs::take_step_slots(*core, "acct", CancelToken::never());
  ASSERT_TRUE(busy);

  CancelToken cancelled;
  cancelled.cancel();
  const auto waited = runs::take_step_slots(*core, "acct", cancelled);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "the execution was cancelled");
  EXPECT_EQ(account.available(), 1u);  // only the busy turn's is taken

  // A wait that ends while the capacity is taken elsewhere is refused the same way.
  runs::park_step_slots(*busy);
  auto other = runs::take_step_slots(*core, "acct", CancelToken::never());
  ASSERT_TRUE(other);
  const auto back = runs::unpark_step_slots(*core, *busy, cancelled);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message(), "the execution was cancelled");
  EXPECT_EQ(account.available(), 1u);
}

}  // namespace
}  // namespace vok_orchestrate::testing
