// How a hit test relates the element found at a point to its target, from the two walks up
// their ancestries.
#include <gtest/gtest.h>

#include "drovik_macos/system/live.hpp"

namespace hit_relation_test {

using drovik_macos::live::Ancestry;
using drovik_macos::live::HitRelation;

TEST(HitRelation, OnlyWalksThatTellGiveAnAnswer) {
  struct Case {
    Ancestry from_element, from_target;
    HitRelation relation;
  };
  const Case cases[] = {
      {Ancestry::found, Ancestry::found, HitRelation::inside},
      {Ancestry::found, Ancestry::top, HitRelation::inside},
      {Ancestry::found, Ancestry::undetermined, HitRelation::inside},
      // The element's own ancestry could not be read: whatever the target's walk says, it
      // may still lie inside the target.
      {Ancestry::undetermined, Ancestry::top, HitRelation::undetermined},
      {Ancestry::undetermined, Ancestry::found, HitRelation::undetermined},
      {Ancestry::undetermined, Ancestry::undetermined, HitRelation::undetermined},
      {Ancestry::top, Ancestry::found, HitRelation::container},
      {Ancestry::top, Ancestry::top, HitRelation::unrelated},
      {Ancestry::top, Ancestry::undetermined, HitRelation::undetermined},
  };
  for (const auto& c : cases)
    EXPECT_EQ(drovik_macos::live::hit_relation(c.from_element, c.from_target), c.relation)
        << static_cast<int>(c.from_element) << " " << static_cast<int>(c.from_target);
}

}  // namespace hit_relation_test
