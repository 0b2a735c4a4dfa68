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

// The run lets its step go on.
Status goes_on() {
  return {};
}

// A one-turn core, the two pools a step turn of account "acct" takes from, and the turn's
// slots, taken.
struct OneTurn {
  CoreFolder folder;
  core::Handle core = one_at_a_time(folder);
  vok_os::sync::Semaphore account = core->waits().account_slots("acct");
  vok_os::sync::Semaphore& capacity = core->waits().capacity();
  runs::StepSlots slots = taken(*core);

  static runs::StepSlots taken(core::Inner& core) {
    return VOK_MUST(runs::take_step_slots(core, "acct", CancelToken::never()));
  }
};

TEST(StepSlots, ATurnHoldsBothPermitsAndGivesThemBackOnlyWhileEveryWaitIsInForce) {
  OneTurn t;
  EXPECT_EQ(t.account.available(), 1u);
  EXPECT_EQ(t.capacity.available(), 0u);

  // Two waits at once: the permits go back with the first and come again after the second.
  runs::park_step_slots(t.slots);
  runs::park_step_slots(t.slots);
  EXPECT_EQ(t.account.available(), 2u);
  EXPECT_EQ(t.capacity.available(), 1u);
  ASSERT_TRUE(runs::unpark_step_slots(*t.core, t.slots, goes_on, CancelToken::never()));
  EXPECT_EQ(t.capacity.available(), 1u);
  ASSERT_TRUE(runs::unpark_step_slots(*t.core, t.slots, goes_on, CancelToken::never()));
  EXPECT_EQ(t.account.available(), 1u);
  EXPECT_EQ(t.capacity.available(), 0u);

  // The last holder of the record gives both back.
  t.slots.reset();
  EXPECT_EQ(t.account.available(), 2u);
  EXPECT_EQ(t.capacity.available(), 1u);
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
  const auto back = runs::unpark_step_slots(*core, *busy, goes_on, cancelled);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message(), "the execution was cancelled");
  EXPECT_EQ(account.available(), 1u);
}

TEST(StepSlots, TheLastWaitTakesNothingWhenTheRunLetsTheStepGoNoFurther) {
  OneTurn t;
  int asked = 0;
  const auto revoked = [&]() -> Status {
    ++asked;
    return std::unexpected(OrchError::not_allowed("the grant was revoked"));
  };

  runs::park_step_slots(t.slots);
  runs::park_step_slots(t.slots);
  // A wait that is not the last takes nothing and asks nothing.
  ASSERT_TRUE(runs::unpark_step_slots(*t.core, t.slots, revoked, CancelToken::never()));
  EXPECT_EQ(asked, 0);
  // The last one asks, is refused and leaves both permits in their pools.
  const auto refused = runs::unpark_step_slots(*t.core, t.slots, revoked, CancelToken::never());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the grant was revoked");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(t.account.available(), 2u);
  EXPECT_EQ(t.capacity.available(), 1u);
  auto held = t.slots->lock(CancelToken::never());
  EXPECT_FALSE((*held)->account_permit || (*held)->capacity_permit);
  EXPECT_EQ((*held)->parked, 0u);
}

}  // namespace
}  // namespace vok_orchestrate::testing
