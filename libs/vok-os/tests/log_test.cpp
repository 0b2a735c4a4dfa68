// The log: the VOK_LOG filter, the line format and captures.
#include "vok_os/log.hpp"

#include <gtest/gtest.h>

namespace vok_os::log {
namespace {

TEST(LogFilter, DirectivesPickTheMostSpecificTarget) {
  struct Case {
    const char* directives;
    const char* target;
    Level level;
    bool allowed;
  };
  const Case cases[] = {
      {"warn", "vok_store", Level::warn, true},
      {"warn", "vok_store", Level::info, false},
      {"debug", "vok_store", Level::debug, true},
      {"error,vok_store=debug", "vok_store", Level::debug, true},
      {"error,vok_store=debug", "vok_store::index", Level::debug, true},
      {"error,vok_store=debug", "vok_storehouse", Level::debug, false},
      {"error,vok_store=debug", "vok_model", Level::warn, false},
      {"vok_model=trace,vok_model::reply=off", "vok_model::reply", Level::error, false},
      {"vok_model=trace,vok_model::reply=off", "vok_model::stream", Level::trace, true},
      {" INFO , vok_os = Error ", "vok_os", Level::warn, false},
      {" INFO , vok_os = Error ", "other", Level::info, true},
  };
  for (const Case& c : cases) {
    auto f = Filter::parse(c.directives);
    ASSERT_TRUE(f) << c.directives;
    EXPECT_EQ(f->allows(c.target, c.level), c.allowed) << c.directives << " / " << c.target;
  }
}

TEST(LogFilter, UnparsableValuesAreRefused) {
  for (const char* bad : {"", "loud", "=warn", "vok_store=", "vok_store=loud", ",,"})
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  Filter fallback;
  EXPECT_TRUE(fallback.allows("x", Level::warn));
  EXPECT_FALSE(fallback.allows("x", Level::info));
}

TEST(LogLine, HasTimeLevelTargetMessageAndFields) {
  Event e{Level::warn,
          "vok_store",
          "indexing failed: disk full",
          {{"tools", "3"}, {"error", "a \"b\"\n"}}};
  EXPECT_EQ(format_line(e, 1772600767089012),
            "2026-03-04T05:06:07.089012Z  WARN vok_store: indexing failed: disk full tools=3 "
            "error=\"a \\\"b\\\"\\n\"");
  Event info{Level::info, "t", "m", {{"empty", ""}}};
  EXPECT_EQ(format_line(info, 0), "1970-01-01T00:00:00.000000Z  INFO t: m empty=\"\"");
}

TEST(LogCapture, KeepsEventsThatPassTheFilterAndRepairsText) {
  Capture capture;
  warn("vok_test", "bad \xff byte", {{"field", "\xc0\xaf"}});
  debug("vok_test", "filtered out");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(events[0].fields.at(0).first, "field");
  EXPECT_EQ(events[0].level, Level::warn);
}

}  // namespace
}  // namespace vok_os::log
