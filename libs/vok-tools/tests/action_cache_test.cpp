// The kept action lists: one list per key until the key changes, and lists made once.
#include "vok_tools/action_cache.hpp"

#include <gtest/gtest.h>

namespace {

using vok_tools::ActionCache;
using vok_tools::ActionDescriptor;

std::vector<ActionDescriptor> listing(std::string_view name, int& made) {
  ++made;
  return {ActionDescriptor::create(std::string(name), "d", vok_core::RiskTier::Read)};
}

TEST(ActionCache, KeepsTheListOfAKeyUntilTheKeyChanges) {
  ActionCache cache;
  int made = 0;
  const auto first = cache.get("roster a", [&] { return listing("t.a", made); });
  EXPECT_EQ(cache.get("roster a", [&] { return listing("t.x", made); }), first);
  EXPECT_EQ(made, 1);

  const auto second = cache.get("roster b", [&] { return listing("t.b", made); });
  EXPECT_NE(second, first);
  EXPECT_EQ((*second)[0].name, "t.b");
  // Only the newest key is kept: going back makes the list again.
  const auto again = cache.get("roster a", [&] { return listing("t.a", made); });
  EXPECT_NE(again, first);
  EXPECT_EQ((*again)[0].name, "t.a");
  EXPECT_EQ(made, 3);
  // A list handed out earlier stays what it was.
  EXPECT_EQ((*first)[0].name, "t.a");
}

TEST(ActionCache, AListMadeOnceIsSharedByEveryCall) {
  int made = 0;
  const auto ask = [&] { return vok_tools::made_once([&] { return listing("t.once", made); }); };
  const auto first = ask();
  EXPECT_EQ(ask(), first);
  EXPECT_EQ(made, 1);
  EXPECT_EQ((*first)[0].name, "t.once");
}

}  // namespace
