// The schedule and run views over fixed records: their JSON keys and order with every
// optional value absent, a run's time, error and waiting reason, and the latest outcome.
#include <gtest/gtest.h>

#include <string>

#include "vok_core/json/codec.hpp"
#include "vok_interact/orchestration/schedule_views.hpp"
#include "vok_orchestrate/record/task_record.hpp"

namespace vok_interact::orchestration {
namespace {

using vok_core::schedule::Calendar;
using vok_core::schedule::When;
using vok_orchestrate::record::TaskRecord;
using vok_orchestrate::record::TaskState;

constexpr std::int64_t kViewsMonday = 1'772'442'000'000;  // 2026-03-02T09:00:00Z

// A fixed clock in UTC, so that worded days and times don't depend on the machine running the
// test.
Calendar monday() {
  return Calendar{.now_ms = kViewsMonday, .local = vok_core::time::Zone::locate("UTC")};
}

// Created one minute after "now", at 09:01. That minute tells a time taken from the creation apart
// from one taken from the 09:00 clock.
TaskRecord views_task(TaskState state) {
  TaskRecord t;
  t.id = "t-1";
  t.project = "p";
  t.owner = "writer";
  t.objective = "Summarise the notes";
  t.state = state;
  t.created_ms = kViewsMonday + 60'000;
  return t;
}

// Default-built views show that an absent value is written as null and an empty list as [], never
// left out, so a reader of the JSON can count on each key being there.
TEST(ScheduleViews, EmptyViewsWriteEveryKeyInOrder) {
  EXPECT_EQ(VOK_MUST(vok_core::json::to_text(ScheduleView{})),
            R"({"target":null,"version":0,"admission_error":null,"admission_retry_ms":null,)"
            R"("id":"","agent":"","objective":"","context":"","says":"","tz":null,)"
            R"("next_ms":null,"next":null,"paused":false,"state":"","status":"","last":null,)"
            R"("chat":null,"runs":0,"missed":0,"skipped":0,"last_task":null})");
  EXPECT_EQ(VOK_MUST(vok_core::json::to_text(RunView{})),
            R"({"task":"","state":"","at":"","at_ms":0,"result":null,"error":null,)"
            R"("outputs":[],"attempts":0,"waiting_on":null})");
}

// First a run that never started, then a table of waiting reasons, then a failed run with a start,
// an error and an output.
TEST(ScheduleViews, ARunIsShownAtItsStartWithItsReasonWorded) {
  const When when{.at = "09:00", .tz = "UTC"};
  // Never started: at its creation, in the rule's zone.
  TaskRecord queued = views_task(TaskState::Queued);
  queued.waiting_on = "agent writer is busy";
  RunView v = run_view(queued, when, monday());
  EXPECT_EQ(v.at_ms, static_cast<std::uint64_t>(kViewsMonday + 60'000));
  EXPECT_EQ(v.at, "Mon 09:01");
  EXPECT_EQ(v.state, "queued");
  // The recorded reason names a busy agent; the person sees only that the run is waiting for its
  // turn.
  EXPECT_EQ(v.waiting_on, "its turn");

  // Two things decide the shown reason. A finished state drops it, whatever it says. Otherwise a
  // reason beginning "capacity" or "agent " with its blank becomes "its turn", and other reasons
  // pass unchanged, so "agents" is kept.
  struct Case {
    TaskState state;
    std::optional<std::string> reason;
    std::optional<std::string> shown;
  } cases[] = {
      {TaskState::Running, "capacity of the model", "its turn"},
      {TaskState::Waiting, "capacity", "its turn"},
      {TaskState::Waiting, "agent", "agent"},  // no blank after it: kept as it is
      {TaskState::Waiting, "agents", "agents"},
      {TaskState::Suspended, "the person's answer", "the person's answer"},
      {TaskState::Pending, std::nullopt, std::nullopt},
      {TaskState::Done, "agent writer is busy", std::nullopt},
      {TaskState::Failed, "capacity", std::nullopt},
      {TaskState::Cancelled, "the person's answer", std::nullopt},
  };
  for (const auto& c : cases) {
    TaskRecord t = views_task(c.state);
    t.waiting_on = c.reason;
    EXPECT_EQ(run_view(t, when, monday()).waiting_on, c.shown)
        << vok_orchestrate::record::as_str(c.state) << " " << c.reason.value_or("-");
  }

  // Started: at its start, in the rule's zone with its abbreviation; the error worded for a
  // person; the outputs and attempts as recorded.
  TaskRecord failed = views_task(TaskState::Failed);
  // One hour after 09:00 UTC is 10:00 UTC, or 11:00 in Oslo. The creation at 09:01 would read "Mon
  // 10:01 CET", so the expected text proves that the start takes precedence.
  failed.started_ms = kViewsMonday + 3'600'000;
  failed.error = "HTTP request to http://127.0.0.1:9/v1 failed: Couldn't connect to server";
  failed.attempts = 2;
  failed.outputs.push_back({.id = "a-1", .name = "notes.md", .kind = "text"});
  v = run_view(failed, When{.at = "09:00", .tz = "Europe/Oslo"}, monday());
  EXPECT_EQ(v.at, "Mon 11:00 CET");
  // This error comes through word for word.
  EXPECT_EQ(v.error, failed.error);
  // The first 60 characters end just after the at_ms key, so the check covers key order and the
  // worded time but not the number.
  EXPECT_EQ(VOK_MUST(vok_core::json::to_text(v)).substr(0, 60),
            R"({"task":"t-1","state":"failed","at":"Mon 11:00 CET","at_ms":)");
  EXPECT_EQ(v.attempts, 2u);
  ASSERT_EQ(v.outputs.size(), 1u);
  EXPECT_EQ(v.outputs[0].name, "notes.md");
}

// Only done and failed tasks have an outcome. The wording uses the finish time and falls back to
// the creation when there is none.
TEST(ScheduleViews, TheLatestOutcomeIsItsFinishWorded) {
  const When when{.at = "09:00", .tz = "UTC"};
  TaskRecord done = views_task(TaskState::Done);
  done.finished_ms = kViewsMonday + 5 * 60'000;
  EXPECT_EQ(last_outcome(&done, when, monday()), "ran Mon 09:05");
  TaskRecord failed = views_task(TaskState::Failed);  // no finish time: its creation
  EXPECT_EQ(last_outcome(&failed, when, monday()), "did not finish Mon 09:01");
  // Far away: with the date.
  failed.finished_ms = kViewsMonday + 10 * 86'400'000LL;
  EXPECT_EQ(last_outcome(&failed, when, monday()), "did not finish Thu 12 Mar 09:00");
  // A null pointer stands for a schedule with no latest task, and is allowed.
  EXPECT_EQ(last_outcome(nullptr, when, monday()), std::nullopt);
  for (TaskState other : {TaskState::Running, TaskState::Cancelled, TaskState::Queued}) {
    // Copied from the done task, finish time included, so the state alone is what removes the
    // outcome.
    TaskRecord t = done;
    t.state = other;
    EXPECT_EQ(last_outcome(&t, when, monday()), std::nullopt);
  }
}

}  // namespace
}  // namespace vok_interact::orchestration
