// When rules fire next: intervals, times of day and cron rules, across the clock changes of
// real zones. Two oracles that share no code with this system check the instants: Python's
// zoneinfo for local times that a zone skips or doubles, and croniter (python3-croniter) for
// cron rules. croniter counts a starred step in a day field ("*/2") as a plain list and
// "5/1" as a range, where these rules do not; such rules are kept in a table of their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "vok_core/schedule/when.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_core::schedule {
namespace {

// The system's own Python, where Debian installs croniter.
constexpr const char* kPython = "/usr/bin/python3";

// Monday 2 March 2026, 10:00 UTC.
constexpr std::int64_t kMonday = 1'772'445'600'000;
constexpr std::int64_t kDay = 86'400'000;

Calendar calendar_in(std::string_view zone, std::int64_t now = kMonday) {
  return {.now_ms = now, .local = time::Zone::locate(zone)};
}

// Runs a Python script on `input` and gives its output lines.
std::vector<std::string> run_python(const std::string& script, const std::string& input) {
  vok_test::TempDir dir;
  std::ofstream(dir / "oracle.py") << script;
  std::ofstream(dir / "input") << input;
  const std::string command = fmt::format("{} '{}' < '{}'", kPython, (dir / "oracle.py").string(),
                                          (dir / "input").string());
  FILE* pipe = ::popen(command.c_str(), "r");
  std::vector<std::string> lines;
  if (pipe == nullptr) return lines;
  char buffer[4096];
  std::string line;
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    line += buffer;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      lines.push_back(std::move(line));
      line.clear();
    }
  }
  EXPECT_EQ(::pclose(pipe), 0) << "the oracle failed: " << command;
  return lines;
}

TEST(WhenNextAfter, IntervalsAddTheirMinutesWhateverTheZone) {
  // 12:03:27.500 local in Madrid, the day before clocks move forward.
  const std::int64_t at = 1'774'609'407'500;
  const When every10{.every_minutes = 10, .tz = "Europe/Madrid"};
  EXPECT_EQ(every10.next_after(at, calendar_in("UTC")), at + 600'000);
  EXPECT_EQ(every10.next_after(at + kDay / 2, calendar_in("UTC")), at + kDay / 2 + 600'000);
  EXPECT_EQ((When{.every_minutes = 10}.next_after(-5, calendar_in("Asia/Tokyo"))), 599'995);
  EXPECT_EQ((When{.every_minutes = 10}.next_after(std::numeric_limits<std::int64_t>::max() - 5,
                                                  calendar_in("UTC"))),
            std::nullopt);
}

TEST(WhenNextAfter, TimesOfDayAreStrictlyLater) {
  const Calendar utc = calendar_in("UTC");
  const std::int64_t nine = kMonday - 3'600'000;  // Monday 09:00 UTC
  const When daily{.at = "09:00"};
  EXPECT_EQ(daily.next_after(nine, utc), nine + kDay);
  EXPECT_EQ(daily.next_after(nine - 1, utc), nine);
  // Monday at 10:00: the next Monday, seven days on.
  const When mondays{.at = "09:00", .days = {"mon"}};
  EXPECT_EQ(mondays.next_after(kMonday, utc), nine + 7 * kDay);
  const When weekdays{.at = "09:00", .days = {"mon", "tue", "wed", "thu", "fri"}};
  EXPECT_EQ(weekdays.next_after(kMonday + 4 * kDay, utc), nine + 7 * kDay);  // Friday → Monday
  // Entries that do not read as days never match (normalisation would refuse them).
  EXPECT_EQ((When{.at = "09:00", .days = {"funday", "x"}}.next_after(kMonday, utc)), std::nullopt);
  EXPECT_EQ((When{.at = "25:00"}.next_after(kMonday, utc)), std::nullopt);
  // A one-off date fires once, when it is still to come.
  const When one_off{.at = "09:00", .date = "2026-03-03", .once = true};
  EXPECT_EQ(one_off.next_after(kMonday, utc), nine + kDay);
  EXPECT_EQ(one_off.next_after(nine + kDay, utc), std::nullopt);
  EXPECT_EQ((When{.at = "09:00", .date = "2026-03-02"}.next_after(kMonday, utc)), std::nullopt);
  // The rule's zone, or the computer's when it names none or one the database lost.
  EXPECT_EQ(daily.next_after(kMonday, calendar_in("Asia/Tokyo")), nine + kDay - 9 * 3'600'000);
  const When lost{.at = "09:00", .tz = "Gone/Away"};
  EXPECT_EQ(lost.next_after(kMonday, calendar_in("Asia/Tokyo")), nine + kDay - 9 * 3'600'000);
  EXPECT_EQ(lost.next_after(kMonday, Calendar{.now_ms = kMonday}), nine + kDay);
  // Nothing fires outside the calendar's years.
  EXPECT_EQ(daily.next_after(kLastInstantMs + 1, utc), std::nullopt);
  EXPECT_EQ(daily.next_after(kFirstInstantMs - 1, utc), std::nullopt);
  EXPECT_EQ(daily.next_after(kLastInstantMs - 3'600'000, utc), std::nullopt);
}

TEST(WhenNextAfter, SkippedTimesFireAfterTheChangeAndDoubledOnesOnce) {
  const Calendar utc = calendar_in("UTC");
  const When half_past_two{.at = "02:30", .tz = "Europe/Madrid"};
  // 02:00 jumps to 03:00 on 29 March 2026: 02:30 fires at 03:30 local (01:30 UTC).
  const std::int64_t saturday_noon = 1'774'695'600'000;
  const auto spring = half_past_two.next_after(saturday_noon, utc);
  EXPECT_EQ(spring, 1'774'747'800'000);
  EXPECT_EQ(half_past_two.next_after(*spring, utc), 1'774'830'600'000);
  // 03:00 falls back to 02:00 on 25 October 2026: 02:30 fires once, at the first 02:30.
  const std::int64_t autumn_noon = 1'792'836'000'000;
  const auto autumn = half_past_two.next_after(autumn_noon, utc);
  EXPECT_EQ(autumn, 1'792'888'200'000);
  EXPECT_EQ(half_past_two.next_after(*autumn, utc), 1'792'978'200'000);
}

// The oracle's reading of local times: a zone's local date and time as an instant, with the
// offset before the change for a time skipped or doubled (zoneinfo's fold=0).
constexpr std::string_view kZoneinfoOracle = R"(
import sys, zoneinfo
from datetime import datetime, timedelta, timezone
for line in sys.stdin:
    zone, year = line.split()
    z = zoneinfo.ZoneInfo(zone)
    t = datetime(int(year), 1, 1, tzinfo=timezone.utc)
    end = datetime(int(year) + 1, 1, 1, tzinfo=timezone.utc)
    before = t.astimezone(z).utcoffset()
    while t < end:
        t2 = t + timedelta(minutes=15)
        after = t2.astimezone(z).utcoffset()
        if after != before:
            # local times from 2 hours before to 2 hours after the change
            edge = t2.astimezone(z).replace(tzinfo=None)
            for m in range(-120, 121, 10):
                local = edge + timedelta(minutes=m)
                start = datetime(local.year, local.month, local.day, tzinfo=z)
                at = datetime(local.year, local.month, local.day, local.hour, local.minute, tzinfo=z)
                print(zone, f"{local.hour:02}:{local.minute:02}",
                      int(start.timestamp() * 1000) - 1, int(at.timestamp() * 1000))
        before = after
        t = t2
)";

TEST(WhenNextAfter, AgreesWithZoneinfoAroundEveryClockChange) {
  const std::string zones[] = {"Europe/Madrid",    "America/New_York", "Australia/Lord_Howe",
                               "America/Santiago", "Asia/Beirut",      "America/Havana",
                               "Pacific/Chatham",  "Europe/London",    "America/Nuuk",
                               "Europe/Dublin"};
  std::string input;
  // This year, and years past the last change the zone files list (2037), where the files'
  // own rule answers.
  for (const auto& z : zones)
    for (const char* year : {"2026", "2040", "2099"}) input += z + " " + year + "\n";
  const auto lines = run_python(std::string(kZoneinfoOracle), input);
  ASSERT_GT(lines.size(), 100u);
  const Calendar utc = calendar_in("UTC");
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string zone, at;
    std::int64_t day_start = 0, expected = 0;
    in >> zone >> at >> day_start >> expected;
    // A daily rule asked just before the local day begins fires at that day's time.
    const When rule{.at = at, .tz = zone};
    EXPECT_EQ(rule.next_after(day_start, utc), expected) << line;
  }
}

// The oracle of cron rules on the days a zone changes its clocks: for each line "zone year
// minutes hours", the local days of the year's changes, and on each the chain of occurrences of
// the cron times (the minutes and hours given as lists) from just before the day begins to the
// end of the next day: every time of day read with zoneinfo's fold=0 (the offset before the
// change, for a time skipped or doubled), the next occurrence being the first one on the day,
// in the order of the times, strictly later than the last.
constexpr std::string_view kChangeDayOracle = R"(
import sys, zoneinfo
from datetime import datetime, timedelta, timezone
for line in sys.stdin:
    zone, year, minutes, hours = line.split()
    z = zoneinfo.ZoneInfo(zone)
    times = [(int(h), int(m)) for h in hours.split(",") for m in minutes.split(",")]
    t = datetime(int(year), 1, 1, tzinfo=timezone.utc)
    end = datetime(int(year) + 1, 1, 1, tzinfo=timezone.utc)
    before = t.astimezone(z).utcoffset()
    while t < end:
        t2 = t + timedelta(minutes=15)
        after = t2.astimezone(z).utcoffset()
        if after != before:
            day = t2.astimezone(z).date()
            start = int(datetime(day.year, day.month, day.day, tzinfo=z).timestamp() * 1000) - 1
            chain, last = [], start
            for d in (day, day + timedelta(days=1)):
                for h, m in times:
                    ms = int(datetime(d.year, d.month, d.day, h, m, tzinfo=z).timestamp() * 1000)
                    if ms > last:
                        chain.append(ms)
                        last = ms
            print(zone, start, " ".join(map(str, chain)))
        before = after
        t = t2
)";

TEST(WhenNextAfter, CronOnClockChangeDaysAgreesWithZoneinfo) {
  // Zones that move by an hour at night, by half an hour, at a quarter to three, and at
  // midnight (so the local day itself begins twice or not at all).
  const std::string_view zones[] = {"Europe/Berlin",   "America/New_York", "Australia/Lord_Howe",
                                    "Pacific/Chatham", "Asia/Beirut",      "America/Havana"};
  struct Times {
    std::string_view cron;
    std::string_view minutes;  // the same times as lists for the oracle
    std::string_view hours;
  };
  const Times rules[] = {
      {"*/10 * * * *", "0,10,20,30,40,50",
       "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23"},
      {"30,45 0-3 * * *", "30,45", "0,1,2,3"},
      {"0 0,2,23 * * *", "0", "0,2,23"},
  };
  std::string input;
  for (const Times& r : rules)
    for (const std::string_view z : zones)
      for (const int year : {2026, 2040})
        input += fmt::format("{} {} {} {}\n", z, year, r.minutes, r.hours);
  const auto lines = run_python(std::string(kChangeDayOracle), input);
  ASSERT_GT(lines.size(), std::size(rules) * std::size(zones));
  // The oracle's lines come rule by rule, in the order of the input.
  std::size_t seen = 0;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string zone;
    std::int64_t start = 0;
    in >> zone >> start;
    std::vector<std::int64_t> expected;
    for (std::int64_t ms = 0; in >> ms;) expected.push_back(ms);
    ASSERT_FALSE(expected.empty()) << line;
    const std::size_t per_rule = lines.size() / std::size(rules);
    const When rule{.cron = std::string(rules[seen / per_rule].cron), .tz = zone};
    std::vector<std::int64_t> ours;
    std::optional<std::int64_t> t = start;
    while (ours.size() < expected.size() && t) {
      t = rule.next_after(*t, calendar_in("UTC"));
      ours.push_back(t.value_or(-1));
    }
    EXPECT_EQ(ours, expected) << rules[seen / per_rule].cron << " in " << line;
    ++seen;
  }
}

// The oracle of cron rules: for each line "rule start_ms zone", croniter's next three times.
constexpr std::string_view kCroniterOracle = R"(
import sys, zoneinfo
from datetime import datetime
from croniter import croniter
for line in sys.stdin:
    rule, start, zone = line.rstrip("\n").split("|")
    z = zoneinfo.ZoneInfo(zone)
    it = croniter(rule, datetime.fromtimestamp(int(start) / 1000, z))
    print(" ".join(str(int(it.get_next(float) * 1000)) for _ in range(3)))
)";

struct CronCase {
  std::string_view rule;
  std::string_view zone;
};

std::vector<std::int64_t> our_next_three(const When& rule, std::int64_t start) {
  std::vector<std::int64_t> out;
  std::optional<std::int64_t> t = start;
  for (int i = 0; i < 3 && t; ++i) {
    t = rule.next_after(*t, calendar_in("UTC"));
    out.push_back(t.value_or(-1));
  }
  return out;
}

TEST(WhenNextAfter, CronAgreesWithCroniter) {
  const CronCase rules[] = {
      {"0 9 * * *", "UTC"},
      {"30 8 * * 1-5", "UTC"},
      {"0 9 * * sat,sun", "UTC"},
      {"0 9 1,15 * *", "UTC"},
      {"0 9 1 * 1", "UTC"},
      {"0 9 * 1,7 *", "UTC"},
      {"0 8,12,18 * * *", "UTC"},
      {"*/15 * * * *", "UTC"},
      {"0 */2 * * *", "UTC"},
      {"0 9-17 * * 1-5", "UTC"},
      {"*/30 9-17 * * *", "UTC"},
      {"5/15 * * * *", "UTC"},
      {"0 9 29 2 *", "UTC"},
      {"0 9 13 * 5", "UTC"},
      {"0 9 * * 7", "UTC"},
      {"0 0 * * 5-7", "UTC"},
      {"59 23 31 12 *", "UTC"},
      {"0 12 31 * *", "UTC"},
      {"0 9 * * */2", "UTC"},
      {"*/7 * * * *", "UTC"},
      {"0 0 1 */3 *", "UTC"},
      {"15 6 * jan-mar mon", "UTC"},
      {"0 9 * * 1,3,5", "Europe/Madrid"},
      {"45 23 * * *", "Asia/Tokyo"},
      {"0 7 1-7 * 1", "America/New_York"},
      {"0 12 * * *", "Australia/Sydney"},
  };
  // Starts away from clock changes, month ends and leap days included.
  const std::int64_t starts[] = {kMonday, 1'767'225'599'999 /* 2025-12-31 23:59:59.999 UTC */,
                                 1'709'164'800'000 /* 2024-02-29 00:00 UTC */, 1'785'000'000'000,
                                 1'800'000'000'000};
  std::string input;
  for (const CronCase& c : rules)
    for (const std::int64_t s : starts) input += fmt::format("{}|{}|{}\n", c.rule, s, c.zone);
  const auto lines = run_python(std::string(kCroniterOracle), input);
  ASSERT_EQ(lines.size(), std::size(rules) * std::size(starts));
  std::size_t i = 0;
  for (const CronCase& c : rules) {
    const When rule{.cron = std::string(c.rule), .tz = std::string(c.zone)};
    for (const std::int64_t s : starts) {
      const auto ours = our_next_three(rule, s);
      EXPECT_EQ(fmt::format("{} {} {}", ours[0], ours[1], ours[2]), lines[i])
          << c.rule << " in " << c.zone << " after " << s;
      ++i;
    }
  }
}

TEST(WhenNextAfter, CronCountsStarredStepsAndSingleStepsItsOwnWay) {
  // croniter answers these differently; the expected instants are worked out by hand. Each
  // starts at Thursday 1 January 2026, 00:00 UTC.
  constexpr std::int64_t kJan1 = 1'767'225'600'000;
  constexpr std::int64_t kHour = 3'600'000;
  struct Case {
    std::string_view rule;
    std::int64_t first;  // first occurrence after kJan1
    std::int64_t second;
  };
  const Case cases[] = {
      // Odd days that are Mondays (croniter: odd days or Mondays): 5 Jan, 19 Jan.
      {"0 9 */2 * 1", kJan1 + 4 * kDay + 9 * kHour, kJan1 + 18 * kDay + 9 * kHour},
      // The 1st when it is a Sunday, Tuesday, Thursday or Saturday (croniter: the 1st or any
      // of those days): 1 January 2026 is a Thursday, 1 February a Sunday.
      {"0 9 1 * */2", kJan1 + 9 * kHour, kJan1 + 31 * kDay + 9 * kHour},
      // "5/1" is minute 5 alone (croniter: every minute from 5).
      {"5/1 9 * * *", kJan1 + 9 * kHour + 300'000, kJan1 + kDay + 9 * kHour + 300'000},
  };
  for (const Case& c : cases) {
    const When rule{.cron = std::string(c.rule)};
    const auto first = rule.next_after(kJan1, calendar_in("UTC"));
    EXPECT_EQ(first, c.first) << c.rule;
    EXPECT_EQ(rule.next_after(first.value_or(0), calendar_in("UTC")), c.second) << c.rule;
  }
  // The table is kept apart because the oracle does answer otherwise.
  std::string input;
  for (const Case& c : cases) input += fmt::format("{}|{}|UTC\n", c.rule, kJan1);
  const auto lines = run_python(std::string(kCroniterOracle), input);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto ours = our_next_three(When{.cron = std::string(cases[i].rule)}, kJan1);
    EXPECT_NE(fmt::format("{} {} {}", ours[0], ours[1], ours[2]), lines[i]) << cases[i].rule;
  }
}

TEST(WhenNextAfter, CronFindsRareDaysAndGivesUpOnImpossibleOnes) {
  const Calendar utc = calendar_in("UTC");
  // 29 February: the next leap year, 2028.
  EXPECT_EQ((When{.cron = "0 9 29 2 *"}.next_after(kMonday, utc)), 1'835'427'600'000);
  EXPECT_EQ((When{.cron = "0 9 30 2 *"}.next_after(kMonday, utc)), std::nullopt);
  EXPECT_EQ((When{.cron = "not a rule"}.next_after(kMonday, utc)), std::nullopt);
  // The search stops at the year 9999.
  EXPECT_EQ((When{.cron = "0 9 29 2 *"}.next_after(253'380'000'000'000, utc)), std::nullopt);
}

}  // namespace
}  // namespace vok_core::schedule
