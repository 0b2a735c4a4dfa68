// The shapes of the core's values: an empty capacity hold, and an outcome that owns its
// agent's execution lock until it is dropped.
#include <optional>

#include <gtest/gtest.h>

#include "vok_orchestrate/core/values.hpp"

namespace vok_orchestrate::core {
namespace {

TEST(CoreValues, ANewSlotsHoldsNothing) {
  const Slots slots;
  EXPECT_FALSE(slots.account_permit || slots.capacity_permit);
  EXPECT_TRUE(slots.account.empty());
  EXPECT_EQ(slots.parked, 0u);
}

TEST(CoreValues, AnOutcomeHoldsTheExecutionLockUntilDropped) {
  vok_os::sync::Mutex<> lock;
  std::optional<Final> outcome = Final{.held = *lock.try_lock(), .state = record::TaskState::Done};
  EXPECT_FALSE(lock.try_lock());  // another task of the agent cannot start its turn
  outcome.reset();
  EXPECT_TRUE(lock.try_lock());
}

TEST(CoreValues, StopReasons) {
  const Stop limit = stop::Limit{"tokens: 1200 of 1100"};
  EXPECT_EQ(std::get<stop::Limit>(limit).text, "tokens: 1200 of 1100");
  EXPECT_TRUE(std::holds_alternative<stop::Cancel>(Stop{}));
}

}  // namespace
}  // namespace vok_orchestrate::core
