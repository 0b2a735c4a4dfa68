// Admission of automation runs: one run per trigger, its work item, conversations and step
// executions, the freshness checks and the schedule limits.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "runs_fixture.hpp"
#include "vok_orchestrate/automation/activation.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/core/schedule_table.hpp"
#include "vok_orchestrate/runs/scheduled.hpp"
#include "vok_orchestrate/schedule/stored.hpp"

namespace vok_orchestrate::testing {
namespace {

using vok_store::records::RecordTransaction;

constexpr std::size_t kAutomationEvent = 0;
constexpr std::size_t kWorkEvent = 20;

std::string refusal(const Result<runs::Admitted>& got) {
  return got ? std::string("admitted") : got.error().message();
}

TEST(RunAdmission, OneTriggerIsOneRunWithItsItemConversationsAndSteps) {
  Automated a;
  a.save(sample_draft());
  a.prepare("r-1", {{"topic", automation::InputValue::text("notes")}});
  (void)a.events();
  const auto in = a.manual("r-1", {{"topic", automation::InputValue::text("notes")}});
  const auto first = runs::admit_frozen_run(*a.core, in);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->admitted);
  const RunRecord& run = first->run;
  EXPECT_EQ(run.id, VOK_MUST(in.origin.run_id("p", "a-1")));
  EXPECT_EQ(run.phase, RunPhase::pending);
  EXPECT_FALSE(run.owner);
  EXPECT_FALSE(run.activation);  // a manual start freezes its own choices
  ASSERT_EQ(run.steps.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& step : run.steps) {
    ids.push_back(step.id);
    EXPECT_EQ(step.phase, StepPhase::pending);
    auto session = a.in_tx([&](RecordTransaction& tx) -> Result<bool> {
      VOK_TRY(tx.executions().check_project(step.scope));
      const auto found = VOK_TRY(tx.executions().session(step.conversation));
      return found.has_value();
    });
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_TRUE(*session) << step.id;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"draft", "review", "post"}));
  const auto item = a.core->work().item(run.work);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->state, board::WorkState::Doing);
  EXPECT_EQ(item->run, run.id);
  EXPECT_EQ(item->conversation, run.conversation);
  EXPECT_EQ(item->title, "Weekly digest");
  // Its own and its steps' conversations are marked as the run's: the person's chats, of its
  // project or of all, pass over them.
  std::vector<std::string> made{run.conversation};
  for (const auto& step : run.steps) made.push_back(step.conversation);
  for (const auto scope :
       {std::optional<std::string_view>("p"), std::optional<std::string_view>()}) {
    const auto chats = a.folder.store->sessions().chats_page(scope, std::nullopt, 100);
    ASSERT_TRUE(chats) << chats.error().message();
    for (const auto& row : chats->rows)
      EXPECT_EQ(std::ranges::count(made, row["id"].get<std::string>()), 0) << row["id"];
  }
  EXPECT_GE(a.folder.store->sessions().list(std::nullopt)->size(), made.size());
  auto events = a.events();
  EXPECT_TRUE(has(events, kWorkEvent));
  EXPECT_TRUE(has(events, kAutomationEvent));

  // The same trigger again: the same run, nothing new written, the event sent again.
  const auto again = runs::admit_frozen_run(*a.core, in);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->admitted);
  EXPECT_EQ(again->run.id, run.id);
  EXPECT_EQ(again->run.work, run.work);
  EXPECT_EQ(a.core->work().items().size(), 1u);
  events = a.events();
  EXPECT_FALSE(has(events, kWorkEvent));
  EXPECT_TRUE(has(events, kAutomationEvent));

  // The same request with other inputs names another execution.
  auto other = a.manual("r-1", {{"topic", automation::InputValue::text("else")}});
  EXPECT_EQ(refusal(runs::admit_frozen_run(*a.core, other)),
            "this trigger identity already names another execution");
}

TEST(RunAdmission, AManualStartIsCheckedAgainstWhatThePersonReviewed) {
  Automated a;
  a.save(result_draft());
  // Nothing prepared.
  EXPECT_EQ(refusal(runs::admit_frozen_run(*a.core, a.manual("r-1"))),
            "prepare this manual start before admission");
  // Another start is pending.
  a.prepare("r-2");
  EXPECT_EQ(refusal(runs::admit_frozen_run(*a.core, a.manual("r-1"))),
            "another manual start is pending; recover it first");
  // The automation moved on since the person reviewed it.
  a.prepare("r-1");
  auto stale = a.manual("r-1");
  a.save(result_draft());
  EXPECT_EQ(refusal(runs::admit_frozen_run(*a.core, stale)),
            "the automation changed before admission");
  // A start cancelled earlier stays cancelled.
  a.prepare("r-3");
  const auto cancelled = a.manual("r-3");
  ASSERT_TRUE(a.in_tx([&](RecordTransaction& tx) -> Status {
    VOK_TRY(tx.put_record("automation_start_cancelled",
                          VOK_MUST(cancelled.origin.run_id("p", "a-1")),
                          vok_core::json::Value::object()));
    return {};
  }));
  EXPECT_EQ(refusal(runs::admit_frozen_run(*a.core, cancelled)),
            "this manual start was cancelled; use a new request");
  // A file input must exist in the project.
  const automation::Inputs files{{"topic", automation::InputValue::files({"missing"})}};
  a.prepare("r-4", files);
  EXPECT_NE(refusal(runs::admit_frozen_run(*a.core, a.manual("r-4", files))), "admitted");
  // An unbounded trigger identity, and a webhook that has no endpoint.
  EXPECT_EQ(refusal(runs::admit_frozen_run(*a.core, a.manual(" "))),
            "an execution needs a bounded trigger identity");
  auto hook = a.manual("r-5");
  hook.origin = automation::origin::Webhook{
      .endpoint = "wh-1", .source = "webhook", .account = "acct", .event = "e-1"};
  hook.input_digest = VOK_MUST(hook.origin.input_digest("a-1", a.revision, {}));
  EXPECT_EQ(refusal(runs::admit_frozen_run(*a.core, hook)),
            "the automation changed before admission");
  // Nothing of the refused admissions was kept.
  EXPECT_TRUE(a.core->work().items().empty());
}

// A schedule automation with an active grant and its schedule.

TEST(RunAdmission, AScheduleOccurrenceMovesItsScheduleOnAndWaitsForTheEarlierRun) {
  ScheduledAutomation a;
  const std::uint64_t slot = *a.sched.next_ms;
  a.now->store(slot + 1000);
  // An occurrence that is not the schedule's next run is refused.
  EXPECT_EQ(refusal(runs::admit_frozen_run(*a.core, a.timed(slot + kMinute, slot + kMinute))),
            "the scheduled target or occurrence changed before admission");
  const auto got = runs::admit_frozen_run(*a.core, a.timed(slot, slot + 1000));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->run.activation, "ag-1");
  const ScheduleRecord moved = a.stored(a.sched.id);
  EXPECT_EQ(moved.runs, 1u);
  EXPECT_EQ(moved.last_ms, slot + 1000);
  EXPECT_EQ(moved.last_task, got->run.id);
  EXPECT_EQ(moved.next_ms, slot + 30 * kMinute);
  EXPECT_EQ(moved.version, a.sched.version + 1);
  // The first run is still open and the schedule does not overlap.
  a.now->store(slot + 30 * kMinute);
  EXPECT_EQ(refusal(runs::admit_frozen_run(*a.core, a.timed(*moved.next_ms, *moved.next_ms))),
            "the earlier scheduled execution is still open");
  // A run by hand counts the open runs of the whole automation.
  EXPECT_EQ(refusal(runs::admit_frozen_run(*a.core, a.by_hand("k-1"))),
            "the earlier execution is still open");
}

TEST(RunAdmission, ARunByHandIsAdmittedWhileTheScheduleIsPausedAndLeavesItsReceipt) {
  ScheduledAutomation a(true);
  a.pause();
  const auto got = runs::admit_frozen_run(*a.core, a.by_hand("k-1"));
  ASSERT_TRUE(got) << got.error().message();
  const auto receipt = scheduling::schedule_run_receipt(*a.core, a.sched.id, "k-1");
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->execution, got->run.id);
  EXPECT_EQ((*receipt)->kind, schedule::ScheduleExecutionKind::automation);
  // With overlap one open run may stand beside another, not two.
  ASSERT_TRUE(runs::admit_frozen_run(*a.core, a.by_hand("k-2")));
  EXPECT_EQ(refusal(runs::admit_frozen_run(*a.core, a.by_hand("k-3"))),
            "the earlier execution is still open");
  // A revoked grant admits nothing.
  a.grant.value.phase = automation::ActivationPhase::revoked;
  ASSERT_TRUE(
      a.in_tx([&](RecordTransaction& tx) { return automation::put_activation(tx, a.grant); }));
  EXPECT_EQ(refusal(runs::admit_frozen_run(*a.core, a.by_hand("k-4"))),
            "the activation was revoked before admission");
}

// The table takes the schedule an admission wrote after its commit orders are let go: a
// change of the schedule committed and put after it, or its removal, is not undone there.
TEST(RunAdmission, TheTableKeepsAChangeOfTheScheduleMadeAfterTheAdmission) {
  ScheduledAutomation a(true);
  core::ScheduleTable& table = a.core->schedule_table();
  ASSERT_TRUE(runs::admit_frozen_run(*a.core, a.by_hand("k-1")));
  const ScheduleRecord counted = a.stored(a.sched.id);
  ASSERT_TRUE(table.get(a.sched.id));
  EXPECT_EQ(table.get(a.sched.id)->version, counted.version);
  EXPECT_EQ(table.get(a.sched.id)->runs, 1u);
  // A pause committed after the next admission's commit, and put in the table before it.
  ScheduleRecord paused = counted;
  paused.version = counted.version + 5;
  paused.paused = true;
  table.put(paused);
  ASSERT_TRUE(runs::admit_frozen_run(*a.core, a.by_hand("k-2")));
  ASSERT_TRUE(table.get(a.sched.id));
  EXPECT_EQ(table.get(a.sched.id)->version, paused.version);
  EXPECT_TRUE(table.get(a.sched.id)->paused);
  // A schedule removed meanwhile stays out of the table.
  ScheduledAutomation b;
  b.core->schedule_table().erase(b.sched.id);
  ASSERT_TRUE(runs::admit_frozen_run(*b.core, b.by_hand("k-1")));
  EXPECT_FALSE(b.core->schedule_table().get(b.sched.id));
}

TEST(RunAdmission, TheTickStartsADueOccurrenceAndPassesOverOneHeldBack) {
  ScheduledAutomation a;
  const std::uint64_t slot = *a.sched.next_ms;
  // Not due yet: nothing is written.
  auto early = runs::dispatch_due(*a.core, a.sched.id, slot - 1);
  ASSERT_TRUE(early) << early.error().message();
  EXPECT_FALSE(*early);
  EXPECT_EQ(a.stored(a.sched.id).version, a.sched.version);
  // Due: the tick admits the occurrence and its run goes to its end.
  a.now->store(slot);
  a.tick();
  const ScheduleRecord after = a.stored(a.sched.id);
  ASSERT_TRUE(after.last_task);
  const RunRecord done = a.wait_phase(*after.last_task, RunPhase::completed);
  EXPECT_EQ(std::get<automation::origin::Schedule>(done.origin).slot_ms, slot);
  EXPECT_EQ(a.stored(a.sched.id).counted, done.id);
  // An open run without overlap holds the next occurrence back: skipped and moved on.
  RunRecord open = done;
  open.phase = RunPhase::pending;
  ASSERT_TRUE(a.in_tx([&](RecordTransaction& tx) { return automation::save_run(tx, open, slot); }));
  const std::uint64_t next = *a.stored(a.sched.id).next_ms;
  const auto held = runs::dispatch_due(*a.core, a.sched.id, next);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_FALSE(*held);
  const ScheduleRecord moved = a.stored(a.sched.id);
  EXPECT_EQ(moved.skipped, after.skipped + 1);
  EXPECT_EQ(moved.next_ms, next + 30 * kMinute);
}

TEST(RunAdmission, RunNowOfAnAutomationScheduleIsOneRunPerRequest) {
  ScheduledAutomation a;
  const auto first = scheduling::run_schedule_now(*a.core, a.sched.id, std::string("k-1"));
  ASSERT_TRUE(first) << first.error().message();
  const RunRecord done = a.wait_phase(*first, RunPhase::completed);
  EXPECT_TRUE(std::holds_alternative<automation::origin::ScheduleManual>(done.origin));
  const auto again = scheduling::run_schedule_now(*a.core, a.sched.id, std::string("k-1"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *first);
  // Without the active grant nothing runs.
  a.grant.value.phase = automation::ActivationPhase::revoked;
  ASSERT_TRUE(
      a.in_tx([&](RecordTransaction& tx) { return automation::put_activation(tx, a.grant); }));
  const auto revoked = scheduling::run_schedule_now(*a.core, a.sched.id, std::string("k-2"));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message(), "the activation was revoked");
}

}  // namespace
}  // namespace vok_orchestrate::testing
