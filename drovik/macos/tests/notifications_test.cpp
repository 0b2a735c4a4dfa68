// The notification rules that need no notification server: where the pointer goes to close
// one.
#include <gtest/gtest.h>

#include "drovik_macos/notifications/notifications.hpp"

namespace {

using drovik_core::ErrorCode;
using drovik_core::Rect;
using drovik_macos::notifications::Entry;
using drovik_macos::notifications::hover_point;

TEST(NotificationHover, ThePointerGoesToTheMiddleOfTheTitle) {
  Entry e;
  e.title_extents = Rect{100, 40, 200, 20};
  auto p = hover_point(e);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, (drovik_core::Point{200, 50}));
}

TEST(NotificationHover, ATitleWithoutUsableExtentsCannotBeHovered) {
  for (const std::optional<Rect>& extents :
       {std::optional<Rect>(), std::optional<Rect>(Rect{10, 10, 0, 20}),
        std::optional<Rect>(Rect{10, 10, 30, -1})}) {
    Entry e;
    e.title_extents = extents;
    auto p = hover_point(e);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code(), ErrorCode::internal);
    EXPECT_EQ(p.error().message(), "Cannot read notification bounds for hover");
  }
}

}  // namespace
