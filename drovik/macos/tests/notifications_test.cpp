// The notification rules that need no notification server: which notifications a filter
// keeps, and where the pointer goes to close one.
#include <gtest/gtest.h>

#include "drovik_macos/notifications/notifications.hpp"

namespace {

using drovik_core::ErrorCode;
using drovik_core::Rect;
using drovik_macos::notifications::Entry;
using drovik_macos::notifications::hover_point;
using drovik_macos::notifications::matches_filters;

drovik_core::NotificationInfo info(std::string app, std::string title,
                                   std::optional<std::string> body) {
  drovik_core::NotificationInfo n;
  n.app_name = std::move(app);
  n.title = std::move(title);
  n.body = std::move(body);
  return n;
}

TEST(NotificationFilters, TextsAreComparedLowerCasedInAnyScript) {
  struct Case {
    drovik_core::NotificationInfo info;
    std::optional<std::string> app;
    std::optional<std::string> text;
    bool kept;
  };
  const std::vector<Case> cases = {
      {info("Mail", "Hi", std::nullopt), "mail", std::nullopt, true},
      {info("Mailbox", "Hi", std::nullopt), "mail", std::nullopt, true},
      {info("Calendar", "Hi", std::nullopt), "mail", std::nullopt, false},
      {info("\u00c9LAN Mail", "Hi", std::nullopt), "\u00e9lan", std::nullopt, true},
      {info("Mail", "\u00dcBERSICHT", "Body"), std::nullopt, "\u00fcbersicht", true},
      {info("Mail", "Meeting", "At noon"), std::nullopt, "meeting at", true},
      {info("Mail", "Meeting", std::nullopt), std::nullopt, "meeting  mail", true},
      {info("Mail", "Meeting", std::nullopt), std::nullopt, "meeting mail", false},
      {info("Mail", "Meeting", std::nullopt), "mail", "noon", false},
      {info("Mail", "Meeting", std::nullopt), std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info.app_name + " / " + c.info.title + " / " + c.app.value_or("-") + " / " +
                 c.text.value_or("-"));
    EXPECT_EQ(matches_filters(c.info, c.app, c.text), c.kept);
  }
}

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
