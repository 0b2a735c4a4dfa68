// The schedules through the method "resource": the list with its watch and its chat filter,
// the calendar of a period and its readers' refusals, one schedule with its runs and their
// bound, and the controls (stop, pause, resume, run now, and a run under a request key that
// starts once).
#include <gtest/gtest.h>

#include "resource_team.hpp"
#include "vok_host/resources.hpp"
#include "vok_orchestrate/orchestrator.hpp"
#include "vok_orchestrate/scheduling/control.hpp"

namespace vok_host::testing {
namespace {

namespace orch = vok_orchestrate;

struct ScheduledTeam : ResourceTeam {
  std::string id;
  ScheduledTeam() {
    t.spawn(project(), "bob", "Bob");
    const vok_core::schedule::When weekdays{
        .at = "09:00", .days = {"mon", "tue", "wed", "thu", "fri"}, .tz = "UTC"};
    id = VOK_MUST(orch::scheduling::schedule_with(
                      *t.factory->last(), "bob",
                      orch::spec::TaskSpec("summarise what changed in notes/"), weekdays,
                      orch::scheduling::ScheduleChange{.overlap = true}))
             .id;
  }
};

TEST(ScheduleKinds, TheListWatchesTheProjectAndTheCalendarReadsItsPeriod) {
  ScheduledTeam r;
  const Json listed = r.ok("schedules", Json{{"session", ""}});
  ASSERT_EQ(listed.size(), 1U) << listed.dump();
  EXPECT_EQ(listed[0]["id"], r.id);
  EXPECT_EQ(listed[0]["says"], "every weekday at 09:00");
  EXPECT_EQ(listed, r.ok("schedules"));
  // A chat the schedule does not report to sees none of it.
  EXPECT_EQ(r.ok("schedules", Json{{"session", "another-chat"}}), Json::array());

  struct Case {
    Json calendar;
    std::string message;
  };
  const Case refused[] = {
      {nullptr, "Calendar needs from_ms"},
      {Json{{"from_ms", -1}, {"to_ms", 10}, {"timezone", "UTC"}}, "Calendar needs from_ms"},
      {Json{{"from_ms", 1.5}, {"to_ms", 10}, {"timezone", "UTC"}}, "Calendar needs from_ms"},
      {Json{{"from_ms", 0}, {"to_ms", "10"}, {"timezone", "UTC"}}, "Calendar needs to_ms"},
      {Json{{"from_ms", 0}, {"to_ms", 10}}, "Calendar needs timezone"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(r.error("schedules", Json{{"calendar", c.calendar}}), c.message) << c.calendar;
  // The watch was filed before the input was read, so every refused call left it in place.
  EXPECT_EQ(r.t.f.resources()
                .subscribers()
                .aliases(vok_core::resource::ResourceKind::Project, r.project(), "orch")
                .size(),
            1U);

  // The week from the day of the next run holds five weekdays, the first of them that run.
  constexpr std::uint64_t kDay = 86'400'000;
  const std::uint64_t next = listed[0]["next_ms"];
  const std::uint64_t from = next - next % kDay;
  const Json doc = r.ok(
      "schedules",
      Json{{"calendar", Json{{"from_ms", from}, {"to_ms", from + 7 * kDay}, {"timezone", "UTC"}}}});
  EXPECT_EQ(doc["type"], "vok.calendar");
  ASSERT_EQ(doc["events"].size(), 5U) << doc.dump();
  EXPECT_EQ(doc["events"][0]["start"].get<std::string>().substr(11), "09:00:00Z");
}

TEST(ScheduleKinds, OneScheduleItsRunsAndTheControls) {
  ScheduledTeam r;
  EXPECT_EQ(r.error("schedule", Json{{"schedule", "s-nope"}}), "no schedule `s-nope`");
  EXPECT_EQ(r.error("schedule"), "no schedule ``");
  const Json none = r.ok("schedule", Json{{"schedule", r.id}});
  EXPECT_EQ(keys_of(none), (std::vector<std::string>{"schedule", "runs"}));
  EXPECT_EQ(none["schedule"]["id"], r.id);
  EXPECT_EQ(none["runs"], Json::array());

  // A request key that is not a text runs through the control, without a receipt.
  const Json first = r.ok("schedule_run", Json{{"schedule", r.id}, {"request", 7}});
  ASSERT_EQ(keys_of(first), std::vector<std::string>{"task"}) << first.dump();
  // Under a text key the run starts once: the same key answers the same task and receipt.
  const Json keyed = r.ok("schedule_run", Json{{"schedule", r.id}, {"request", "tap-1"}});
  ASSERT_EQ(keys_of(keyed), (std::vector<std::string>{"task", "receipt"})) << keyed.dump();
  EXPECT_EQ(keyed["receipt"]["execution"], keyed["task"]);
  EXPECT_EQ(keyed["receipt"]["kind"], "task");
  EXPECT_EQ(keyed["receipt"]["request"], "tap-1");
  EXPECT_EQ(r.ok("schedule_run", Json{{"schedule", r.id}, {"request", "tap-1"}}), keyed);
  EXPECT_NE(keyed["task"], first["task"]);

  struct Limit {
    Json limit;
    std::size_t runs;
  };
  for (const auto& [limit, runs] : {Limit{0, 0}, Limit{1, 1}, Limit{1000, 2}, Limit{"1", 2}})
    EXPECT_EQ(r.ok("schedule", Json{{"schedule", r.id}, {"limit", limit}})["runs"].size(), runs)
        << limit;

  EXPECT_EQ(r.ok("schedule_pause", Json{{"schedule", r.id}}), Json::object());
  EXPECT_EQ(r.ok("schedules")[0]["paused"], true);
  EXPECT_EQ(r.ok("schedule_resume", Json{{"schedule", r.id}}), Json::object());
  EXPECT_EQ(r.ok("schedules")[0]["paused"], false);
  EXPECT_EQ(r.ok("unschedule", Json{{"schedule", r.id}}), Json::object());
  EXPECT_EQ(r.ok("schedules"), Json::array());
  EXPECT_EQ(r.error("schedule_pause", Json{{"schedule", r.id}}),
            r.orchestrator()->schedules().pause(r.id).error().message());
}

}  // namespace
}  // namespace vok_host::testing
