// The schedule views over an orchestrator that answers from a script: the status line of each
// shown state, the latest outcome, the chat filter, a schedule's runs, the /schedules report
// with an unreadable record, and the calendar read through the orchestrator.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_interact/orchestration/calendar.hpp"
#include "vok_interact/orchestration/schedule_views.hpp"
#include "vok_orchestrate/graph/graph.hpp"
#include "vok_orchestrate/orchestrator.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/roles/absent.hpp"
#include "vok_orchestrate/schedule/record.hpp"
#include "vok_orchestrate/scheduling/calendar.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::orchestration {
namespace {

namespace orch = vok_orchestrate;
using orch::record::TaskRecord;
using orch::record::TaskState;
using orch::schedule::ScheduleRecord;
using orch::schedule::ScheduleState;
using vok_core::schedule::Calendar;
using vok_core::schedule::When;

// The fixed "now" of these tests. Expected texts such as "Tue 09:00" are counted from it, so
// moving it changes them all.
constexpr std::int64_t kOrchMonday = 1'772'442'000'000;  // 2026-03-02T09:00:00Z
constexpr std::int64_t kOrchMinute = 60'000;
constexpr std::int64_t kOrchDay = 86'400'000;

// An orchestrator whose answers are the public fields below, which a test fills in before calling
// a view. Both roles hold a reference back to this object, so a field changed after construction
// is seen at the next call. A copy's roles would still refer to the source object, so each test
// uses it where it was built.
class ScriptedSchedules final : public orch::AbsentOrchestrator {
 public:
  std::vector<ScheduleRecord> records;
  std::map<std::string, ScheduleState> states;
  std::map<std::string, TaskRecord> tasks;
  std::vector<orch::record::Unreadable> unreadable;
  // Left unset, it makes calendar_snapshot fail; set, it is returned as it stands.
  std::optional<orch::schedule::CalendarSnapshot> snapshot;
  Calendar now{.now_ms = kOrchMonday, .local = vok_core::time::Zone::locate("UTC")};

  ScriptedSchedules() : AbsentOrchestrator("p") {}
  orch::TeamRole& team() override { return team_; }
  orch::SchedulesRole& schedules() override { return schedules_; }

 private:
  struct Team final : orch::AbsentTeam {
    explicit Team(ScriptedSchedules& s) : s(s) {}
    // An id missing from the map gives nullopt, which is how a test plays a schedule whose last
    // task is gone.
    std::optional<TaskRecord> task(std::string_view id) override {
      auto it = s.tasks.find(std::string(id));
      if (it == s.tasks.end()) return std::nullopt;
      return it->second;
    }
    ScriptedSchedules& s;
  };
  struct Schedules final : orch::AbsentSchedules {
    explicit Schedules(ScriptedSchedules& s) : s(s) {}
    std::vector<ScheduleRecord> schedules() override { return s.records; }
    std::optional<ScheduleRecord> schedule_record(std::string_view id) override {
      for (const auto& r : s.records)
        if (r.id == id) return r;
      return std::nullopt;
    }
    std::vector<orch::record::Unreadable> unreadable_schedules() override { return s.unreadable; }
    // A schedule with no scripted state counts as scheduled, so tests that don't care about the
    // state leave the map empty.
    ScheduleState schedule_state(const ScheduleRecord& r) override {
      auto it = s.states.find(r.id);
      return it == s.states.end() ? ScheduleState::scheduled : it->second;
    }
    // Walks the tasks of all schedules, keeps those of this id, sorts and only then cuts. With the
    // limit applied before the sort, the map's key order would decide which runs survive, not
    // their age.
    std::vector<TaskRecord> schedule_runs(std::string_view id, std::size_t limit) override {
      std::vector<TaskRecord> out;
      for (const auto& [key, t] : s.tasks)
        if (t.schedule == id) out.push_back(t);
      // Greater-than on the pair puts the newest first; for tasks created in the same millisecond
      // the higher id comes first, so the order is fixed.
      std::ranges::sort(out, [](const TaskRecord& a, const TaskRecord& b) {
        return std::tie(a.created_ms, a.id) > std::tie(b.created_ms, b.id);
      });
      if (out.size() > limit) out.resize(limit);
      return out;
    }
    // The two bounds are ignored: the scripted snapshot comes back whole, and keeping events
    // inside the period is left to the code under test.
    orch::Result<orch::schedule::CalendarSnapshot> calendar_snapshot(std::uint64_t,
                                                                     std::uint64_t) override {
      if (!s.snapshot)
        return std::unexpected(orch::OrchError::not_allowed(
            "the calendar has too many executions; choose a shorter period"));
      return *s.snapshot;
    }
    Calendar calendar() override { return s.now; }
    ScriptedSchedules& s;
  };
  // Passing *this during construction works because the roles only bind the reference and read
  // nothing through it yet.
  Team team_{*this};
  Schedules schedules_{*this};
};

// A weekday 09:00 UTC schedule in project p. With no next_ms the stored next run stays unset,
// which stands for a schedule with nothing ahead.
ScheduleRecord schedule_record_of(std::string id, std::optional<std::int64_t> next_ms) {
  ScheduleRecord r;
  r.id = std::move(id);
  r.project = "p";
  r.agent = "writer";
  r.task.objective = "Summarise what changed in notes/";
  r.when = When{.at = "09:00", .days = {"mon", "tue", "wed", "thu", "fri"}, .tz = "UTC"};
  r.says = "every weekday at 09:00";
  if (next_ms) r.next_ms = static_cast<std::uint64_t>(*next_ms);
  // Created a day before "now", so the record is older than each run the tests give it.
  r.created_ms = kOrchMonday - kOrchDay;
  return r;
}

// Sets neither a start nor a finish time. A test that needs an outcome time adds finished_ms
// itself; otherwise the creation time is the only one there.
TaskRecord orch_task(std::string id, std::string schedule, TaskState state, std::int64_t created) {
  TaskRecord t;
  t.id = std::move(id);
  t.project = "p";
  t.owner = "writer";
  t.objective = "Summarise what changed in notes/";
  t.state = state;
  t.schedule = std::move(schedule);
  t.created_ms = static_cast<std::uint64_t>(created);
  return t;
}

// The state is scripted rather than worked out from the record, so a row can pair a state with
// stored values that disagree with it, such as paused with a next run. That shows which of the two
// the status line follows.
TEST(ScheduleViewsOverOrchestrator, TheStatusLineFollowsTheShownState) {
  struct Case {
    std::string name;
    ScheduleState state;
    // Also decides the expected v.next below, whatever the state is.
    std::optional<std::int64_t> next;  // the stored next run
    std::optional<TaskState> latest;   // the latest task, none: it is gone
    // Only read when latest is set, since it is written to the task.
    std::optional<std::int64_t> retry_at;
    std::string status;
    // The expected latest outcome; nullopt where the task is gone, unfinished or cancelled.
    std::optional<std::string> last;
  } cases[] = {
      {"done, next run",
       ScheduleState::succeeded,
       kOrchMonday + kOrchDay,
       TaskState::Done,
       {},
       "next Tue 09:00",
       "ran Mon 09:05"},
      {"scheduled without a task",
       ScheduleState::scheduled,
       kOrchMonday + kOrchDay,
       {},
       {},
       "next Tue 09:00",
       std::nullopt},
      {"failed never shows the next run",
       ScheduleState::failed,
       kOrchMonday + kOrchDay,
       TaskState::Failed,
       {},
       "did not finish Mon 09:05",
       "did not finish Mon 09:05"},
      {"retrying at a time", ScheduleState::retrying, kOrchMonday + kOrchDay, TaskState::Queued,
       kOrchMonday + 60 * kOrchMinute, "trying again at Mon 10:00", std::nullopt},
      {"retrying without a time",
       ScheduleState::retrying,
       kOrchMonday + kOrchDay,
       TaskState::Waiting,
       {},
       "trying again",
       std::nullopt},
      {"retrying, its task gone",
       ScheduleState::retrying,
       kOrchMonday + kOrchDay,
       {},
       {},
       "next Tue 09:00",
       std::nullopt},
      {"retrying, gone, nothing next", ScheduleState::retrying, {}, {}, {}, "", std::nullopt},
      {"paused with a next run stored",
       ScheduleState::paused,
       kOrchMonday + kOrchDay,
       TaskState::Done,
       {},
       "paused",
       "ran Mon 09:05"},
      {"running",
       ScheduleState::running,
       kOrchMonday + kOrchDay,
       TaskState::Running,
       {},
       "running now",
       std::nullopt},
      {"asking",
       ScheduleState::asking,
       kOrchMonday + kOrchDay,
       TaskState::Waiting,
       {},
       "waits for you",
       std::nullopt},
      {"cancelled: no outcome",
       ScheduleState::scheduled,
       {},
       TaskState::Cancelled,
       {},
       "",
       std::nullopt},
      {"done, nothing next",
       ScheduleState::succeeded,
       {},
       TaskState::Done,
       {},
       "ran Mon 09:05",
       "ran Mon 09:05"},
  };
  // A new orchestrator for each row, so no task or state is carried over from the row before.
  for (const auto& c : cases) {
    ScriptedSchedules o;
    ScheduleRecord r = schedule_record_of("s-00000001", c.next);
    // The record names t-1 even in rows that store no such task. The view then has to cope with a
    // dangling id: retrying falls back to the next run, or to an empty status when there is none.
    r.last_task = "t-1";
    o.states[r.id] = c.state;
    if (c.latest) {
      TaskRecord t = orch_task("t-1", r.id, *c.latest, kOrchMonday);
      // Finished states get a finish five minutes after 09:00, hence "Mon 09:05" in the rows. A
      // cancelled task may carry a time as well and still shows no outcome.
      if (vok_orchestrate::record::is_finished(*c.latest))
        t.finished_ms = kOrchMonday + 5 * kOrchMinute;
      if (c.retry_at) t.retry_at_ms = static_cast<std::uint64_t>(*c.retry_at);
      o.tasks[t.id] = t;
    }
    const ScheduleView v = schedule_view(o, r);
    EXPECT_EQ(v.status, c.status) << c.name;
    EXPECT_EQ(v.last, c.last) << c.name;
    // The next run is filled in even where the status leaves it out: the failed row reads "did not
    // finish Mon 09:05" while v.next is still "Tue 09:00".
    EXPECT_EQ(v.next, c.next ? std::optional<std::string>("Tue 09:00") : std::nullopt) << c.name;
    EXPECT_EQ(v.state, vok_orchestrate::schedule::state_word(c.state)) << c.name;
  }
}

// The three records differ in their chat: chat-1, chat-10 and none. The filter must compare whole
// ids, because "chat-1" begins "chat-10" and "chat" begins both.
TEST(ScheduleViewsOverOrchestrator, AViewCopiesTheRecordAndTheChatFilterKeepsItsOwn) {
  ScriptedSchedules o;
  ScheduleRecord mine = schedule_record_of("s-00000001", kOrchMonday + kOrchDay);
  mine.task.report_to = "chat-1";
  mine.task.context = "notes/ only";
  mine.runs = 4;
  mine.missed = 1;
  mine.skipped = 2;
  mine.version = 7;
  mine.admission_error = "this work is busy";
  ScheduleRecord other = schedule_record_of("s-00000002", {});
  other.task.report_to = "chat-10";
  ScheduleRecord nowhere = schedule_record_of("s-00000003", {});
  o.records = {mine, other, nowhere};
  // The whole text is compared, so this pins the key order and the null written for each absent
  // value, as well as the copied fields. next_ms is Monday plus one day: 1772442000000 + 86400000
  // = 1772528400000.
  const std::string text = VOK_MUST(vok_core::json::to_text(schedules(o, "chat-1")));
  EXPECT_EQ(text,
            R"([{"target":null,"version":7,"admission_error":"this work is busy",)"
            R"("admission_retry_ms":null,"id":"s-00000001","agent":"writer",)"
            R"("objective":"Summarise what changed in notes/","context":"notes/ only",)"
            R"("says":"every weekday at 09:00","tz":"UTC","next_ms":1772528400000,)"
            R"("next":"Tue 09:00","paused":false,"state":"scheduled","status":"next Tue 09:00",)"
            R"("last":null,"chat":"chat-1","runs":4,"missed":1,"skipped":2,"last_task":null}])");
  // With no chat given the filter is off, and the schedule that reports nowhere is listed too.
  EXPECT_EQ(schedules(o, std::nullopt).size(), 3u);
  // A mere prefix of both chat ids matches neither.
  EXPECT_TRUE(schedules(o, "chat").empty());
}

// Runs are worded in the zone of the schedule's own rule, so the view needs the record as well as
// the tasks.
TEST(ScheduleViewsOverOrchestrator, ARunListIsTheSchedulesNewestFirstWithItsRule) {
  ScriptedSchedules o;
  ScheduleRecord r = schedule_record_of("s-00000001", {});
  // Differs from the orchestrator's UTC calendar, so the time below shows which zone was used.
  r.when.tz = "Europe/Oslo";
  o.records = {r};
  o.tasks["t-1"] = orch_task("t-1", r.id, TaskState::Done, kOrchMonday);
  o.tasks["t-2"] = orch_task("t-2", r.id, TaskState::Failed, kOrchMonday + kOrchDay);
  // Another schedule's run, which must not be listed.
  o.tasks["t-3"] = orch_task("t-3", "s-other", TaskState::Done, kOrchMonday);
  const auto runs = schedule_runs(o, r.id, 10);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].task, "t-2");
  // Created Tuesday 09:00 UTC, which is 10:00 in Oslo in early March. The abbreviation appears
  // because the rule's zone is not the calendar's.
  EXPECT_EQ(runs[0].at, "Tue 10:00 CET");
  EXPECT_EQ(runs[1].task, "t-1");
  EXPECT_EQ(schedule_runs(o, r.id, 1).size(), 1u);
  // No record has this id, and the answer is an empty list rather than an error.
  EXPECT_TRUE(schedule_runs(o, "s-gone", 10).empty());
}

// Runs the report twice on one orchestrator: first with nothing scheduled, where a hint replaces
// the table, then with one readable and one unreadable schedule.
TEST(ScheduleViewsOverOrchestrator, TheSchedulesReportListsThemAndTheUnreadable) {
  ScriptedSchedules o;
  const std::string empty = VOK_MUST(vok_core::json::to_text(schedules_report(o)));
  EXPECT_EQ(
      empty,
      R"({"title":"Scheduled","blocks":[{"type":"text","text":"Nothing is scheduled. Ask in )"
      R"(words: \"every day at 2 AM, recount the stock and send me a summary\".","tone":"muted"}]})");
  ScheduleRecord r = schedule_record_of("s-00000001", kOrchMonday + kOrchDay);
  // Longer than the cell allows. The expected text keeps 59 characters and adds an ellipsis, 60 in
  // all.
  r.task.objective = std::string(70, 'x');
  r.runs = 12;
  o.records = {r};
  // An unreadable record gets no table row but a warning of its own with its id and error, so a
  // schedule that has stopped running doesn't vanish silently.
  o.unreadable = {{.kind = "orch_schedule", .id = "s-0000dead", .error = "missing field `when`"}};
  const std::string listed = VOK_MUST(vok_core::json::to_text(schedules_report(o)));
  EXPECT_EQ(
      listed,
      R"({"title":"Scheduled","blocks":[{"type":"table","columns":[)"
      R"({"title":"schedule","align":"left"},{"title":"when","align":"left"},)"
      R"({"title":"now","align":"left"},{"title":"runs","align":"right"},)"
      R"({"title":"task","align":"left"}],"rows":[{"cells":[{"text":"s-00000001"},)"
      R"({"text":"every weekday at 09:00"},{"text":"next Tue 09:00"},{"text":"12"},)"
      R"({"text":")" +
          std::string(59, 'x') +
          R"(…"}]}]},{"type":"text","text":"Schedule s-0000dead cannot be read, so it )"
          R"(does not run: missing field `when`","tone":"warning"},{"type":"text","text":)"
          R"("/schedules run|pause|resume|stop <schedule>, or ask in words.","tone":"muted"}]})");
}

// Goes through a failing snapshot, a bad period and a good read in that order, since the first two
// rely on the snapshot still being unset.
TEST(ScheduleViewsOverOrchestrator, TheCalendarReadsTheSnapshotAndDigestsEachRecord) {
  ScriptedSchedules o;
  // Nine hours before Monday 09:00 is Monday 00:00; seven days later is the next Monday 00:00. The
  // period is thus one whole calendar week in UTC.
  const CalendarPeriod week{
      .from_ms = static_cast<std::uint64_t>(kOrchMonday - 9 * 60 * kOrchMinute),
      .to_ms = static_cast<std::uint64_t>(kOrchMonday - 9 * 60 * kOrchMinute + 7 * kOrchDay),
      .timezone = "UTC"};
  // The snapshot's own failure is the call's, with its text.
  const auto refused = schedule_calendar(o, week);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the calendar has too many executions; choose a shorter period");
  // A bad period is refused before anything is read.
  const auto bad =
      schedule_calendar(o, CalendarPeriod{.from_ms = 1, .to_ms = 1, .timezone = "UTC"});
  // Start and end are equal, so the period is empty. Reading the snapshot would have given the
  // "too many executions" text, so the different error shows that the period is checked first.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kCalendarRange);

  ScheduleRecord r = schedule_record_of("s-00000001", kOrchMonday);
  // With no tasks or runs in the snapshot, the events can only come from the schedule's rule.
  o.snapshot = orch::schedule::CalendarSnapshot{.schedules = {r}, .tasks = {}, .runs = {}};
  const auto doc = schedule_calendar(o, week);
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_EQ(doc->events.size(), 5u);  // Monday to Friday
  // An event id is the schedule's id and the start in milliseconds, here Monday 09:00, so runs of
  // one schedule on different days get different ids.
  EXPECT_EQ(doc->events[0].id, "s-00000001-1772442000000");
  EXPECT_EQ(doc->events[0].title, "Summarise what changed in notes/");
  // The revision is a digest of the record's JSON text. A change to any written field gives a new
  // revision, and so does a change in how the record is serialised.
  EXPECT_EQ(doc->events[0].source_revision,
            vok_core::hash::blake3_hex(VOK_MUST(vok_core::json::to_text(r))));
  // Taken from the orchestrator's calendar, not the machine's clock, so the value is repeatable.
  EXPECT_EQ(doc->generated_at, "2026-03-02T09:00:00Z");
}

// The table gets only a graph and a calendar, with no orchestrator to ask for states or tasks. Its
// "when next" cell therefore rests on the record's next_ms and paused flag alone.
TEST(ScheduleViewsOverOrchestrator, TheGraphsTableReadsTheRecordsAlone) {
  vok_orchestrate::graph::Graph g;
  ScheduleRecord next = schedule_record_of("s-00000001", kOrchMonday + kOrchDay);
  next.runs = 3;
  ScheduleRecord paused = schedule_record_of("s-00000002", {});
  paused.paused = true;
  // Outer blanks, runs of blanks and the line break must shrink to single spaces, giving "Count
  // the stock" on one row.
  paused.task.objective = "  Count   the\nstock  ";
  // Paused with a next run still stored: the label, not "paused".
  ScheduleRecord paused_next = schedule_record_of("s-00000003", kOrchMonday + 2 * kOrchDay);
  paused_next.paused = true;
  ScheduleRecord spent = schedule_record_of("s-00000004", {});
  // The graph holds schedules as JSON values, so each record is serialised first and the table has
  // to read it back.
  for (const auto& r : {next, paused, paused_next, spent})
    g.schedules.push_back(VOK_MUST(vok_core::json::to_value(r)));
  g.schedules.push_back(vok_core::json::Value::object());  // not a record: left out
  const vok_turn::report::Table t = schedules_table(
      g, Calendar{.now_ms = kOrchMonday, .local = vok_core::time::Zone::locate("UTC")});
  // Reduces the table to its cell texts, so that one comparison covers row order, cell order and
  // the number of rows.
  std::vector<std::vector<std::string>> rows;
  for (const auto& row : t.rows) {
    std::vector<std::string> cells;
    for (const auto& c : row.cells) cells.push_back(c.text);
    rows.push_back(cells);
  }
  const std::string objective = "Summarise what changed in notes/";
  // The next run wins over the paused flag: s-00000003 shows "Wed 09:00", two days on, and
  // "paused" appears only where no run is stored. With neither, the cell is "-".
  EXPECT_EQ(
      rows,
      (std::vector<std::vector<std::string>>{
          {"s-00000001", "writer", "every weekday at 09:00", "Tue 09:00", "3", objective},
          {"s-00000002", "writer", "every weekday at 09:00", "paused", "0", "Count the stock"},
          {"s-00000003", "writer", "every weekday at 09:00", "Wed 09:00", "0", objective},
          {"s-00000004", "writer", "every weekday at 09:00", "-", "0", objective},
      }));
  ASSERT_EQ(t.columns.size(), 6u);
  // Checked by position because the rows carry no titles: the fifth column holds the counts and is
  // aligned right.
  EXPECT_EQ(t.columns[4].title, "runs");
  EXPECT_EQ(t.columns[4].align, vok_turn::report::Align::Right);
}

}  // namespace
}  // namespace vok_interact::orchestration
