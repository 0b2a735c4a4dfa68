// How rules and their times read: the rule in words and the short labels of instants.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/schedule/when.hpp"

namespace vok_core::schedule {
namespace {

namespace json = vok_core::json;

// Monday 2 March 2026, 10:00 UTC.
constexpr std::int64_t kWordingMonday = 1'772'445'600'000;
// One day in milliseconds, 24 × 3'600'000. Adding it keeps the time of day in UTC, which has no
// clock changes.
constexpr std::int64_t kWordingDay = 86'400'000;

Calendar wording_calendar(std::string_view zone, std::int64_t now = kWordingMonday) {
  return {.now_ms = now, .local = time::Zone::locate(zone)};
}

// The rules are described just as read, without being normalised, so describe must cope with odd
// input: a date it cannot read is ignored, and a cron it cannot read is quoted.
TEST(WhenDescribe, WordsEachKindOfRule) {
  struct Case {
    std::string_view rule;
    std::string_view words;
  };
  // The largest unit that divides the minutes evenly is used: 4320 is 3 days, 1500 is 25 hours
  // because it is no whole number of days, and 90 stays in minutes. Only simple crons are put into
  // words; `15 * * * *` is quoted.
  const Case cases[] = {
      {R"({"every_minutes":60})", "every hour"},
      {R"({"every_minutes":120})", "every 2 hours"},
      {R"({"every_minutes":1440})", "every day"},
      {R"({"every_minutes":4320})", "every 3 days"},
      {R"({"every_minutes":1500})", "every 25 hours"},
      {R"({"every_minutes":90})", "every 90 minutes"},
      {R"({"every_minutes":60,"once":true})", "once, in 1 hour"},
      {R"({"every_minutes":45,"once":true})", "once, in 45 minutes"},
      {R"({"at":"09:00"})", "every day at 09:00"},
      {R"({"at":"09:00","days":["mon"]})", "every Monday at 09:00"},
      {R"({"at":"08:30","days":["mon","tue","wed","thu","fri"]})", "every weekday at 08:30"},
      {R"({"at":"10:00","days":["sun","sat"]})", "every weekend day at 10:00"},
      {R"({"at":"10:00","days":["sat","sun"]})", "every weekend day at 10:00"},
      {R"({"at":"18:00","days":["mon","wed","fri"]})", "every Monday, Wednesday, Friday at 18:00"},
      {R"({"at":"09:00","days":["sun","mon"]})", "every Sunday, Monday at 09:00"},
      {R"({"at":"09:00","once":true})", "once at 09:00"},
      {R"({"at":"09:00","days":["mon"],"once":true})", "once, on the next Monday at 09:00"},
      {R"({"at":"09:00","date":"2026-10-15","once":true})", "once on 15 Oct 2026 at 09:00"},
      {R"({"at":"09:00","date":"2026-10-05"})", "once on 5 Oct 2026 at 09:00"},
      {R"({"at":"09:00","date":"soon"})", "every day at 09:00"},
      {R"({"cron":"30 8 * * 1-5"})", "on weekdays at 08:30"},
      {R"({"cron":"0 9 * * *","once":true})", "once, every day at 09:00"},
      {R"({"cron":"15 * * * *"})", "on the times `15 * * * *` gives"},
      {R"({"cron":"not cron"})", "on the times `not cron` gives"},
  };
  for (const Case& c : cases) {
    const When rule = VOK_MUST(json::from_value<When>(VOK_MUST(json::parse(c.rule))));
    EXPECT_EQ(rule.describe(), c.words) << c.rule;
  }
}

// Up to six days either way a weekday name is unambiguous; at seven it would repeat today's. The
// limit is exact: one millisecond past six days adds the date. With now ten days before the epoch
// counted as 0, an instant one day before the epoch is one day away, not nine, and stays short.
TEST(LabelIn, ShowsTheDateBeyondSixDays) {
  const auto utc = time::Zone::locate("UTC").value();
  EXPECT_EQ(label_in(kWordingMonday + 5 * kWordingDay, utc, kWordingMonday), "Sat 10:00");
  EXPECT_EQ(label_in(kWordingMonday + 6 * kWordingDay, utc, kWordingMonday), "Sun 10:00");
  EXPECT_EQ(label_in(kWordingMonday + 6 * kWordingDay + 1, utc, kWordingMonday), "Sun 8 Mar 10:00");
  EXPECT_EQ(label_in(kWordingMonday + 7 * kWordingDay, utc, kWordingMonday), "Mon 9 Mar 10:00");
  EXPECT_EQ(label_in(kWordingMonday - 7 * kWordingDay, utc, kWordingMonday), "Mon 23 Feb 10:00");
  EXPECT_EQ(label_in(kWordingMonday - 6 * kWordingDay, utc, kWordingMonday), "Tue 10:00");
  // In the zone given: Tokyo is nine hours ahead.
  const auto tokyo = time::Zone::locate("Asia/Tokyo").value();
  // Fourteen hours after Monday 10:00 UTC is Tuesday 00:00, or 09:00 in Tokyo. The extra 59'999 ms
  // show that seconds are cut off, not rounded up.
  EXPECT_EQ(label_in(kWordingMonday + 14 * 3'600'000 + 59'999, tokyo, kWordingMonday), "Tue 09:00");
  // The clock reads as 0 before the epoch; instants outside the calendar have no label.
  EXPECT_EQ(label_in(-kWordingDay, utc, -10 * kWordingDay), "Wed 00:00");
  // Outside either end of the calendar the result is an empty text, not an error, so callers must
  // expect one.
  EXPECT_EQ(label_in(kLastInstantMs + 1, utc, kWordingMonday), "");
  EXPECT_EQ(label_in(kFirstInstantMs - 1, utc, kWordingMonday), "");
}

TEST(WhenLabel, NamesTheRuleZoneOnlyWhereItIsNotTheComputers) {
  const When madrid{.at = "09:00", .tz = "Europe/Madrid"};
  // Monday 10:00 plus 24 hours less 2 is Tuesday 08:00 UTC: 09:00 in Madrid, 03:00 in New York.
  const std::int64_t tuesday_nine_cet = kWordingMonday + kWordingDay - 2 * 3'600'000;  // 08:00 UTC
  EXPECT_EQ(madrid.label(tuesday_nine_cet, wording_calendar("Europe/Madrid")), "Tue 09:00");
  EXPECT_EQ(madrid.label(tuesday_nine_cet, wording_calendar("America/New_York")), "Tue 09:00 CET");
  // The instant is 17:20 UTC and Madrid is two hours ahead in summer, hence 19:20 CEST. It is also
  // passed as now, which keeps the label in its short form.
  const std::int64_t summer = 1'785'000'000'000;  // 25 July 2026
  EXPECT_EQ(madrid.label(summer, wording_calendar("America/New_York", summer)), "Sat 19:20 CEST");
  // Past the last change the zone files list, summer time goes on.
  const std::int64_t summer_2040 = 2'224'915'200'000;  // Tuesday 3 July 2040, 08:00 UTC
  EXPECT_EQ(madrid.label(summer_2040, wording_calendar("America/New_York", summer_2040)),
            "Tue 10:00 CEST");
  // No zone in the rule: the computer's, with nothing added.
  EXPECT_EQ((When{.at = "09:00"}.label(tuesday_nine_cet, wording_calendar("America/New_York"))),
            "Tue 03:00");
  // The computer's UTC file is the rule's UTC; a zone the computer cannot name is not.
  EXPECT_EQ((When{.at = "09:00", .tz = "UTC"}.label(kWordingMonday, wording_calendar("Etc/UTC"))),
            "Mon 10:00");
  // With no computer zone to compare against, even UTC is named.
  EXPECT_EQ(
      (When{.at = "09:00", .tz = "UTC"}.label(kWordingMonday, Calendar{.now_ms = kWordingMonday})),
      "Mon 10:00 UTC");
  // An instant without a label stays empty: no zone abbreviation is added to it.
  EXPECT_EQ(madrid.label(kLastInstantMs + 1, wording_calendar("America/New_York")), "");
}

// Here no zone name is ever expected in the text: 10:00 UTC reads 19:00 in Tokyo, and 10:00 when
// the calendar has no zone.
TEST(LocalLabel, UsesTheComputersZoneOrOffsetZero) {
  EXPECT_EQ(local_label(kWordingMonday, wording_calendar("Asia/Tokyo")), "Mon 19:00");
  EXPECT_EQ(local_label(kWordingMonday, Calendar{.now_ms = kWordingMonday}), "Mon 10:00");
}

TEST(SystemZone, NamesTheComputersZone) {
  // Etc/UTC is reported under the plain name UTC, so both spellings give one answer.
  EXPECT_EQ(system_zone(wording_calendar("Etc/UTC")), "UTC");
  EXPECT_EQ(system_zone(wording_calendar("UTC")), "UTC");
  EXPECT_EQ(system_zone(wording_calendar("Europe/Madrid")), "Europe/Madrid");
  // A calendar without a zone gives no name, rather than falling back to UTC as local_label does.
  EXPECT_EQ(system_zone(Calendar{}), std::nullopt);
}

// The match is exact and in lower case, the form normalized writes. Anything else falls through to
// Sunday, as "Mon" does, so names must be normalised before they get here.
TEST(FullDay, NamesTheDayOrSunday) {
  EXPECT_EQ(full_day("mon"), "Monday");
  EXPECT_EQ(full_day("sat"), "Saturday");
  EXPECT_EQ(full_day("sun"), "Sunday");
  EXPECT_EQ(full_day("Mon"), "Sunday");
}

}  // namespace
}  // namespace vok_core::schedule
