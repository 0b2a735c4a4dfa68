// The calendar of scheduled work over fixed records: the period and zone checks, planned
// starts expanded from the rules (recorded ones replaced by their records, paused schedules
// left out, one-time rules, starred intervals), dense series folded per day of the asked
// zone, recorded tasks and automation runs with their ends and states, the record limit, the
// order of the texts, titles, digests and the document's exact bytes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "vok_core/json/codec.hpp"
#include "vok_interact/orchestration/calendar.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/record/task_record.hpp"

namespace vok_interact::orchestration {
namespace {

namespace automation = vok_orchestrate::automation;
using vok_core::schedule::Calendar;
using vok_core::schedule::When;
using vok_orchestrate::record::TaskRecord;
using vok_orchestrate::record::TaskState;

constexpr std::uint64_t kDay = 86'400'000;
constexpr std::uint64_t kMinute = 60'000;
constexpr std::uint64_t kMarch2 = 1'772'409'600'000;  // 2026-03-02T00:00:00Z, a Monday
constexpr std::uint64_t kNine = 9 * 3'600'000;

Calendar at(std::uint64_t now_ms) {
  return Calendar{.now_ms = static_cast<std::int64_t>(now_ms),
                  .local = vok_core::time::Zone::locate("UTC")};
}

PlannedSeries daily(std::string id, std::uint64_t next_ms) {
  return PlannedSeries{.id = std::move(id),
                       .when = When{.at = "09:00", .tz = "UTC"},
                       .says = "every day at 09:00",
                       .next_ms = next_ms,
                       .digest = "d1",
                       .title = "Summarise the notes"};
}

TaskRecord calendar_task(std::string id, TaskState state, std::uint64_t created_ms) {
  TaskRecord t;
  t.id = std::move(id);
  t.project = "p";
  t.owner = "writer";
  t.objective = "Summarise the notes";
  t.state = state;
  t.created_ms = created_ms;
  return t;
}

automation::Run calendar_run(std::string id, automation::RunPhase phase, std::uint64_t created_ms,
                             std::uint64_t updated_ms, automation::RunOrigin origin) {
  automation::Run r;
  r.id = std::move(id);
  r.automation = "auto-1";
  r.revision.digest = "v1:rev";
  r.revision.draft.name = "Weekly stock count";
  r.origin = std::move(origin);
  r.phase = phase;
  r.created_ms = created_ms;
  r.updated_ms = updated_ms;
  return r;
}

CalendarPeriod week(std::string zone = "UTC") {
  return CalendarPeriod{.from_ms = kMarch2, .to_ms = kMarch2 + 7 * kDay, .timezone = zone};
}

std::vector<std::string> ids(const CalendarDocument& doc) {
  std::vector<std::string> out;
  for (const auto& e : doc.events) out.push_back(e.id);
  return out;
}

TEST(ScheduleCalendar, PeriodAndZoneAreCheckedFirst) {
  struct Case {
    std::uint64_t from, to;
    std::string zone;
    std::string error;  // empty: accepted
  } cases[] = {
      {kMarch2, kMarch2, "UTC", std::string(kCalendarRange)},
      {kMarch2, kMarch2 + 62 * kDay + 1, "UTC", std::string(kCalendarRange)},
      {kMarch2, kMarch2 + 62 * kDay, "UTC", ""},
      {kMarch2 + 1, kMarch2, "UTC", std::string(kCalendarRange)},
      {kCalendarLastMs - kDay, kCalendarLastMs + 1, "UTC", std::string(kCalendarRange)},
      {kCalendarLastMs - kDay, kCalendarLastMs, "UTC", ""},
      // A bad zone fails with nothing scheduled; a bad period is told before the zone.
      {kMarch2, kMarch2 + kDay, "Mars/Olympus", std::string(kCalendarZone)},
      {kMarch2, kMarch2, "Mars/Olympus", std::string(kCalendarRange)},
      {kMarch2, kMarch2 + kDay, "localtime", std::string(kCalendarZone)},
  };
  for (const auto& c : cases) {
    const CalendarPeriod period{.from_ms = c.from, .to_ms = c.to, .timezone = c.zone};
    const auto doc = calendar_document({}, {}, {}, period, at(kMarch2));
    if (c.error.empty()) {
      ASSERT_TRUE(doc) << c.zone << " " << doc.error();
      EXPECT_TRUE(doc->events.empty());
    } else {
      ASSERT_FALSE(doc) << c.from << " " << c.to << " " << c.zone;
      EXPECT_EQ(doc.error(), c.error);
    }
  }
}

TEST(ScheduleCalendar, DocumentBytesAndARecordedDayReplacingItsPlannedStart) {
  // A daily schedule whose Tuesday start is recorded by a finished task of that slot: the
  // planned Tuesday is missing and the task's event stands in its place.
  const PlannedSeries s = daily("s-0000000a", kMarch2 + kNine);
  TaskRecord t = calendar_task("t-1", TaskState::Done, kMarch2 + kDay + kNine);
  t.schedule = "s-0000000a";
  t.slot = kMarch2 + kDay + kNine;
  t.started_ms = kMarch2 + kDay + kNine + 500;
  t.finished_ms = kMarch2 + kDay + kNine + 90'000;
  const CalendarPeriod period{
      .from_ms = kMarch2, .to_ms = kMarch2 + 3 * kDay, .timezone = "Europe/Oslo"};
  const auto doc =
      calendar_document(std::span(&s, 1), std::span(&t, 1), {}, period, at(kMarch2 + 1234));
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(ids(*doc), (std::vector<std::string>{"s-0000000a-1772442000000", "run-t-1",
                                                 "s-0000000a-1772614800000"}));
  const std::string digest = VOK_MUST(record_digest(t));
  const std::string text = VOK_MUST(vok_core::json::to_text(*doc));
  EXPECT_EQ(
      text,
      R"({"type":"vok.calendar","version":1,"title":"Scheduled work","timezone":"Europe/Oslo",)"
      R"("generated_at":"2026-03-02T00:00:01.234Z","events":[)"
      R"({"id":"s-0000000a-1772442000000","title":"Summarise the notes",)"
      R"("start":"2026-03-02T09:00:00Z","end":"2026-03-02T09:01:00Z","all_day":false,)"
      R"("end_known":false,"state":"planned","delivery":"agent_run","source_record":"s-0000000a",)"
      R"("source_revision":"d1","next_action":"Scheduled start. Duration is not known. A run does not prove publication."},)"
      R"({"id":"run-t-1","title":"Summarise the notes","start":"2026-03-03T09:00:00.5Z",)"
      R"("end":"2026-03-03T09:01:30Z","all_day":false,"end_known":true,"state":"completed",)"
      R"("delivery":"agent_run","source_record":"s-0000000a","source_revision":")" +
          digest +
          R"(","next_action":"Recorded run. An open run has no recorded finish time."},)"
          R"({"id":"s-0000000a-1772614800000","title":"Summarise the notes",)"
          R"("start":"2026-03-04T09:00:00Z","end":"2026-03-04T09:01:00Z","all_day":false,)"
          R"("end_known":false,"state":"planned","delivery":"agent_run","source_record":"s-0000000a",)"
          R"("source_revision":"d1","next_action":"Scheduled start. Duration is not known. A run does not prove publication."}]})");
}

TEST(ScheduleCalendar, TaskDigestIsBlake3OfItsCompactRecord) {
  TaskRecord t = calendar_task("t-9", TaskState::Running, kMarch2);
  t.objective = "Zähle die Bestände \"genau\"";
  const std::string compact = VOK_MUST(vok_core::json::to_text(t));
  const std::string path = ::testing::TempDir() + "calendar-task.json";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(compact.data(), 1, compact.size(), f);
  std::fclose(f);
  FILE* p = ::popen(("b3sum --no-names " + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::array<char, 65> hex{};
  ASSERT_EQ(std::fread(hex.data(), 1, 64, p), 64u);
  ::pclose(p);
  EXPECT_EQ(VOK_MUST(record_digest(t)), std::string(hex.data(), 64));
}

TEST(ScheduleCalendar, PlannedStartsFollowTheRuleFromTheStoredNextRun) {
  const Calendar now = at(kMarch2);
  // A repeating schedule whose stored next run lies before the period lists only the starts
  // at or after its beginning.
  {
    const PlannedSeries s = daily("s-1", kMarch2 - 3 * kDay + kNine);
    const auto doc = calendar_document(std::span(&s, 1), {}, {}, week(), now);
    ASSERT_TRUE(doc) << doc.error();
    ASSERT_EQ(doc->events.size(), 7u);
    EXPECT_EQ(doc->events.front().start, "2026-03-02T09:00:00Z");
    EXPECT_EQ(doc->events.back().start, "2026-03-08T09:00:00Z");
  }
  // A one-time rule stored 30 s before the period is listed (it lasts a minute); 60 s before
  // it is not; it is listed once however long the period.
  for (const auto& [before, listed] : {std::pair{30'000ull, true}, std::pair{60'000ull, false}}) {
    PlannedSeries s = daily("s-once", kMarch2 - before);
    s.when.once = true;
    const auto doc = calendar_document(std::span(&s, 1), {}, {}, week(), now);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->events.size(), listed ? 1u : 0u) << before;
  }
  {
    PlannedSeries s = daily("s-once", kMarch2 + kNine);
    s.when.once = true;
    const auto doc = calendar_document(std::span(&s, 1), {}, {}, week(), now);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(ids(*doc), std::vector<std::string>{"s-once-1772442000000"});
  }
  // Paused, or without a next run: nothing planned, the records still shown.
  {
    PlannedSeries paused = daily("s-p", kMarch2 + kNine);
    paused.paused = true;
    PlannedSeries ended = daily("s-e", kMarch2 + kNine);
    ended.next_ms.reset();
    TaskRecord t = calendar_task("t-p", TaskState::Failed, kMarch2 + kNine);
    t.schedule = "s-p";
    t.finished_ms = kMarch2 + kNine;  // not after its start: one millisecond long
    const std::array schedules{paused, ended};
    const auto doc = calendar_document(schedules, std::span(&t, 1), {}, week(), now);
    ASSERT_TRUE(doc) << doc.error();
    ASSERT_EQ(ids(*doc), std::vector<std::string>{"run-t-p"});
    EXPECT_EQ(doc->events[0].end, "2026-03-02T09:00:00.001Z");
    EXPECT_EQ(doc->events[0].state, "failed");
  }
}

TEST(ScheduleCalendar, StoredIntervalsBelowFiveMinutesAreRefusedOnlyWhenStepped) {
  PlannedSeries s = daily("s-fast", kMarch2 - kDay);
  s.when = When{.every_minutes = 1};
  s.says = "every minute";
  const auto refused = calendar_document(std::span(&s, 1), {}, {}, week(), at(kMarch2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kCalendarInterval);
  // Inside the period the starts come from the rule itself.
  s.next_ms = kMarch2 + kNine;
  const CalendarPeriod hour{
      .from_ms = kMarch2 + kNine, .to_ms = kMarch2 + kNine + 3 * kMinute, .timezone = "UTC"};
  const auto doc = calendar_document(std::span(&s, 1), {}, {}, hour, at(kMarch2));
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->events.size(), 3u);
  // Five minutes stepped from a next run long before the period lands on its grid.
  s.when = When{.every_minutes = 7};
  s.next_ms = kMarch2 - 10 * kMinute;
  const CalendarPeriod short_period{
      .from_ms = kMarch2, .to_ms = kMarch2 + 10 * kMinute, .timezone = "UTC"};
  const auto grid = calendar_document(std::span(&s, 1), {}, {}, short_period, at(kMarch2));
  ASSERT_TRUE(grid) << grid.error();
  EXPECT_EQ(ids(*grid),
            (std::vector<std::string>{"s-fast-" + std::to_string(kMarch2 + 4 * kMinute)}));
}

TEST(ScheduleCalendar, EachPlannedStartOfADenseSeriesIsAnEventOfItsOwn) {
  // Every 30 minutes for a day: 48 events of a minute each, in order.
  PlannedSeries dense = daily("s-dense", kMarch2);
  dense.when = When{.every_minutes = 30};
  dense.says = "every 30 minutes";
  const CalendarPeriod day{.from_ms = kMarch2, .to_ms = kMarch2 + kDay, .timezone = "UTC"};
  const auto doc = calendar_document(std::span(&dense, 1), {}, {}, day, at(kMarch2));
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_EQ(doc->events.size(), 48u);
  for (std::size_t i = 0; i < 48; ++i) {
    const auto& e = doc->events[i];
    EXPECT_EQ(e.id, fmt::format("s-dense-{}", kMarch2 + i * 30 * kMinute));
    EXPECT_EQ(e.next_action,
              "Scheduled start. Duration is not known. A run does not prove publication.");
  }
  EXPECT_EQ(doc->events[1].start, "2026-03-02T00:30:00Z");
  EXPECT_EQ(doc->events[1].end, "2026-03-02T00:31:00Z");
  // A month of it is 1,488 starts: the 1001st fails the call.
  const CalendarPeriod month{.from_ms = kMarch2, .to_ms = kMarch2 + 31 * kDay, .timezone = "UTC"};
  const auto failed = calendar_document(std::span(&dense, 1), {}, {}, month, at(kMarch2));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kCalendarTooMany);
}

TEST(ScheduleCalendar, RecordedTasksAndRunsWithTheirEndsStatesAndSources) {
  namespace origin = automation::origin;
  using automation::RunPhase;
  TaskRecord open = calendar_task("t-open", TaskState::Waiting, kMarch2 + kNine);
  open.schedule = "s-1";
  // A run still waiting for approval that began a year before is listed; one that ended
  // before the period is not.
  const std::array runs{
      calendar_run("ar-old", RunPhase::waiting_approval, kMarch2 - 365 * kDay, kMarch2 - 365 * kDay,
                   origin::Manual{.request = "r"}),
      calendar_run("ar-gone", RunPhase::completed, kMarch2 - 2 * kDay, kMarch2 - kDay,
                   origin::Manual{.request = "r"}),
      calendar_run("ar-sched", RunPhase::interrupted, kMarch2 + 2 * kDay + kNine,
                   kMarch2 + 2 * kDay + kNine,
                   origin::Schedule{.schedule = "s-auto", .slot_ms = kMarch2 + 2 * kDay + kNine}),
      calendar_run(
          "ar-hook", RunPhase::completed, kMarch2 + kDay, kMarch2 + kDay + 5000,
          origin::Webhook{.endpoint = "e", .source = "s", .account = "a", .event = "push"}),
  };
  // The schedule's Wednesday start is recorded by its run: no planned event for it.
  PlannedSeries automated = daily("s-auto", kMarch2 + kNine);
  const auto doc =
      calendar_document(std::span(&automated, 1), std::span(&open, 1), runs, week(), at(kMarch2));
  ASSERT_TRUE(doc) << doc.error();
  std::map<std::string, CalendarEvent> by_id;
  for (const auto& e : doc->events) by_id[e.id] = e;
  EXPECT_FALSE(by_id.contains("automation-ar-gone"));
  EXPECT_FALSE(by_id.contains("s-auto-" + std::to_string(kMarch2 + 2 * kDay + kNine)));
  EXPECT_TRUE(by_id.contains("s-auto-" + std::to_string(kMarch2 + 3 * kDay + kNine)));
  const auto& old = by_id.at("automation-ar-old");
  EXPECT_EQ(old.state, "needs_you");
  EXPECT_FALSE(old.end_known);
  EXPECT_EQ(old.source_record, "auto-1");
  EXPECT_EQ(old.title, "Weekly stock count");
  EXPECT_EQ(old.source_revision, "v1:rev");
  const auto& scheduled = by_id.at("automation-ar-sched");
  EXPECT_EQ(scheduled.source_record, "s-auto");
  EXPECT_EQ(scheduled.state, "needs_you");
  EXPECT_TRUE(scheduled.end_known);
  EXPECT_EQ(scheduled.end, "2026-03-04T09:00:00.001Z");
  EXPECT_EQ(by_id.at("automation-ar-hook").end, "2026-03-03T00:00:05Z");
  EXPECT_EQ(by_id.at("automation-ar-hook").source_record, "auto-1");
  const auto& waiting = by_id.at("run-t-open");
  EXPECT_EQ(waiting.state, "needs_you");
  EXPECT_FALSE(waiting.end_known);
  EXPECT_EQ(waiting.end, "2026-03-02T09:01:00Z");
  // A task no schedule made names no source.
  TaskRecord plain = calendar_task("t-plain", TaskState::Queued, kMarch2);
  const auto one = calendar_document({}, std::span(&plain, 1), {}, week(), at(kMarch2));
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->events.at(0).source_record, std::nullopt);
  EXPECT_EQ(one->events.at(0).state, "planned");
}

TEST(ScheduleCalendar, AThousandRecordsPassAndTheNextFails) {
  std::vector<TaskRecord> tasks;
  for (int i = 0; i < 1000; ++i) {
    tasks.push_back(
        calendar_task(fmt::format("t-{:04}", i), TaskState::Done, kMarch2 + i * kMinute));
    tasks.back().schedule = "s-1";
  }
  const auto passed = calendar_document({}, tasks, {}, week(), at(kMarch2));
  ASSERT_TRUE(passed) << passed.error();
  EXPECT_EQ(passed->events.size(), 1000u);
  // Planned starts count with the records: a week's seven daily starts beside them fail.
  const PlannedSeries s = daily("s-2", kMarch2 + kNine);
  const auto planned = calendar_document(std::span(&s, 1), tasks, {}, week(), at(kMarch2));
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error(), kCalendarTooMany);
  const std::array runs{calendar_run("ar-1", automation::RunPhase::running, kMarch2, kMarch2,
                                     automation::origin::Manual{.request = "r"})};
  const auto failed = calendar_document({}, tasks, runs, week(), at(kMarch2));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kCalendarTooMany);
}

TEST(ScheduleCalendar, EventsAreOrderedByTheirStartTextsThenIds) {
  // Two tasks at one instant by id; within one second a fraction sorts before the whole
  // second, as the texts do.
  std::vector<TaskRecord> tasks{calendar_task("t-b", TaskState::Done, kMarch2 + 1000),
                                calendar_task("t-a", TaskState::Done, kMarch2 + 1000),
                                calendar_task("t-c", TaskState::Done, kMarch2 + 1500)};
  const auto doc = calendar_document({}, tasks, {}, week(), at(kMarch2));
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(ids(*doc), (std::vector<std::string>{"run-t-c", "run-t-a", "run-t-b"}));
}

TEST(ScheduleCalendar, TitlesKeepTheirFirst240Utf16Units) {
  EXPECT_EQ(calendar_title(std::string(300, 'a')), std::string(240, 'a'));
  std::string wide;
  for (int i = 0; i < 121; ++i) wide += "\xF0\x9F\x98\x80";  // U+1F600, two units each
  EXPECT_EQ(calendar_title(wide), wide.substr(0, 120 * 4));
  // One unit left for a wide character: it is dropped whole.
  EXPECT_EQ(calendar_title(std::string(239, 'a') + "\xF0\x9F\x98\x80" + "b"),
            std::string(239, 'a'));
  EXPECT_EQ(calendar_title(std::string(239, 'a') + "é" + "b"), std::string(239, 'a') + "é");
}

TEST(ScheduleCalendar, ADocumentPastOneMebibyteFails) {
  // 1000 events (20 daily schedules for 50 days), each past a KiB.
  std::vector<PlannedSeries> many;
  for (int i = 0; i < 20; ++i) {
    PlannedSeries s = daily(fmt::format("s-{:08x}", i), kMarch2 + kNine);
    s.title = std::string(200, 'x');
    s.digest = std::string(1024, 'd');
    many.push_back(std::move(s));
  }
  const CalendarPeriod period{.from_ms = kMarch2, .to_ms = kMarch2 + 50 * kDay, .timezone = "UTC"};
  const auto doc = calendar_document(many, {}, {}, period, at(kMarch2));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error(), kCalendarTooLarge);
}

TEST(ScheduleCalendar, TimestampTexts) {
  EXPECT_EQ(VOK_MUST(timestamp_text(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(VOK_MUST(timestamp_text(kMarch2 + 10)), "2026-03-02T00:00:00.01Z");
  EXPECT_EQ(VOK_MUST(timestamp_text(253'402'207'200'000)), "9999-12-30T22:00:00Z");
  EXPECT_FALSE(timestamp_text(253'402'207'200'001));
}

}  // namespace
}  // namespace vok_interact::orchestration
