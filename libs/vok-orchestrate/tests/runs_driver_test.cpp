// The run driver: steps in order, approvals answered by the person, settlement, the claim and
// the lease, and the recovery of open runs at start.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "runs_fixture.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/core/run_drivers.hpp"
#include "vok_orchestrate/runs/attention.hpp"
#include "vok_orchestrate/runs/run_guard.hpp"
#include "vok_orchestrate/runs/run_news.hpp"
#include "vok_orchestrate/runs/scheduled.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/sync_counter.hpp"

namespace vok_orchestrate::testing {
namespace {

using vok_runtime::approval::ApprovalDecision;
using vok_store::records::RecordTransaction;

// The run's conversation as stored.
vok_runtime::session::SessionRecord conversation_of(Automated& a, const RunRecord& run) {
  auto got = a.in_tx([&](RecordTransaction& tx) -> Result<vok_runtime::session::SessionRecord> {
    auto stored = VOK_TRY(tx.get_session(run.conversation));
    return VOK_TRY(vok_core::json::from_value<vok_runtime::session::SessionRecord>(*stored));
  });
  EXPECT_TRUE(got) << got.error().message();
  return got ? *got : vok_runtime::session::SessionRecord{};
}

// Puts the run back as given (a test standing in for what another process left).
void put_run(Automated& a, RunRecord run) {
  ASSERT_TRUE(
      a.in_tx([&](RecordTransaction& tx) { return automation::save_run(tx, run, kStart); }));
}

// An owner whose process has ended.
automation::RunOwner dead_owner() {
  vok_test::ChildProcess gone("/bin/true", {});
  const auto pid = gone.pid();
  (void)gone.finish();
  return automation::RunOwner{.token = "gone", .pid = static_cast<std::uint32_t>(pid)};
}

// A waiting approval step, the run's approver and a step turn's watcher read the run every
// 100 ms, a step's agent task every 50 ms, whichever process wrote what they wait for; a pause
// ends early only for a stop.
TEST(RunDriver, WaitersReadTheRunAtFixedIntervals) {
  EXPECT_EQ(runs::kRunPoll, std::chrono::milliseconds(100));
  EXPECT_EQ(runs::kAgentPoll, std::chrono::milliseconds(50));
  vok_os::sync::CancelToken stop;
  stop.cancel();
  EXPECT_FALSE(runs::wait_run_poll(stop));
}

TEST(RunDriver, AResultStepCompletesTheRunWithItsInputAndPostsItOnce) {
  Automated a;
  a.save(result_draft());
  const RunRecord admitted = a.admitted("r-1", {{"topic", automation::InputValue::text("rain")}});
  // An open run makes its project one the program opens at start.
  EXPECT_EQ(VOK_MUST(runs::projects_with_open_runs(*a.folder.store)),
            std::vector<std::string>{"p"});
  const auto executed = runs::execute_run(*a.core, admitted.id);
  ASSERT_TRUE(executed) << executed.error().message();
  const RunRecord done = a.wait_settled(admitted.id, RunPhase::completed);
  EXPECT_FALSE(done.error);
  EXPECT_EQ(done.output.text, "topic:\n\nrain");
  EXPECT_EQ(done.steps[0].output, done.output);
  const auto item = a.core->work().item(done.work);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->state, board::WorkState::Done);
  EXPECT_TRUE(item->done_ms);
  EXPECT_EQ(conversation_of(a, done).turn_count, 1u);
  EXPECT_TRUE(VOK_MUST(runs::projects_with_open_runs(*a.folder.store)).empty());
  // Executing a finished run changes nothing and starts nothing.
  const auto again = runs::execute_run(*a.core, admitted.id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->phase, RunPhase::completed);
  EXPECT_FALSE(again->owner);
  EXPECT_EQ(conversation_of(a, done).turn_count, 1u);
}

// The run's end sets its item's state, `done_ms`, blocker and update time, whatever state the
// item was in, and logs no step: nobody moved the item.
TEST(RunDriver, TheRunsEndSetsOnlyItsItemsStateAndTimes) {
  struct Case {
    const char* name;
    bool denied;  // the approval step's question denied: the run ends cancelled
    board::WorkState before;
    std::optional<std::uint64_t> done_before;
    board::WorkState after;
  };
  const Case cases[] = {
      {"completed from doing", false, board::WorkState::Doing, std::nullopt,
       board::WorkState::Done},
      {"completed when done already", false, board::WorkState::Done, 5, board::WorkState::Done},
      {"cancelled when todo already", true, board::WorkState::Todo, 5, board::WorkState::Todo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Automated a;
    a.save(c.denied ? approval_draft() : result_draft());
    const RunRecord admitted =
        c.denied ? a.admitted() : a.admitted("r-1", {{"topic", automation::InputValue::text("x")}});
    std::vector<board::WorkStep> log;
    ASSERT_TRUE(a.in_tx([&](RecordTransaction& tx) -> Status {
      const auto stored = VOK_TRY(tx.get_record(board::kWorkKind, admitted.work));
      auto item = VOK_TRY(vok_core::json::from_value<board::WorkItem>(*stored));
      item.state = c.before;
      item.done_ms = c.done_before;
      log = item.log;
      return tx.put_record(board::kWorkKind, item.id, VOK_TRY(vok_core::json::to_value(item)));
    }));
    ASSERT_TRUE(runs::execute_run(*a.core, admitted.id));
    if (c.denied) {
      const RunRecord waiting = a.wait_run(
          admitted.id, [](const RunRecord& r) { return r.phase == RunPhase::waiting_approval; });
      const automation::RunQuestion q = *waiting.steps[0].question;
      ASSERT_TRUE(
          runs::answer_question(*a.core, admitted.id, q.id, q.digest, ApprovalDecision::Deny));
    }
    const RunRecord done =
        a.wait_settled(admitted.id, c.denied ? RunPhase::cancelled : RunPhase::completed);
    const auto item = a.core->work().item(done.work);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->state, c.after);
    if (c.after == board::WorkState::Done)
      EXPECT_EQ(item->done_ms, item->updated_ms);
    else
      EXPECT_FALSE(item->done_ms);
    const auto texts = [](const std::vector<board::WorkStep>& steps) {
      std::vector<std::string> out;
      for (const board::WorkStep& s : steps) out.push_back(s.by + ": " + s.text);
      return out;
    };
    EXPECT_EQ(texts(item->log), texts(log));
  }
}

// A run read as stored: the run, none for an id nothing is stored under, and the store's or
// the decoding's error for a record that is not a run.
TEST(RunDriver, AStoredRunIsReadByItsIdAlone) {
  Automated a;
  a.save(result_draft());
  const RunRecord admitted = a.admitted("r-1", {{"topic", automation::InputValue::text("rain")}});
  const auto found = runs::stored_automation_run(*a.folder.store, admitted.id);
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error().message());
  EXPECT_EQ((*found)->id, admitted.id);
  EXPECT_EQ((*found)->conversation, admitted.conversation);
  EXPECT_FALSE(VOK_MUST(runs::stored_automation_run(*a.folder.store, "no-such-run")));
  ASSERT_TRUE(a.folder.store->records().put(automation::kRunKind, "torn", "p",
                                            vok_core::json::Value{{"id", 7}}));
  EXPECT_FALSE(runs::stored_automation_run(*a.folder.store, "torn"));
}

TEST(RunDriver, AnApprovalWaitsForThePersonAndTheAllowedValuesPassOn) {
  Automated a;
  a.save(approval_draft("ship the notes"));
  const RunRecord admitted = a.admitted();
  ASSERT_TRUE(runs::execute_run(*a.core, admitted.id));
  const RunRecord waiting = a.wait_run(
      admitted.id, [](const RunRecord& r) { return r.phase == RunPhase::waiting_approval; });
  ASSERT_TRUE(waiting.steps[0].question);
  const automation::RunQuestion q = *waiting.steps[0].question;
  EXPECT_EQ(q.title, "Post it?");
  EXPECT_EQ(q.detail, "ship the notes");
  EXPECT_EQ(waiting.steps[0].phase, StepPhase::waiting_approval);
  // Only a once-only allowance or a denial applies inside a run; a stale digest is told apart.
  for (ApprovalDecision wider : {ApprovalDecision::AllowSession, ApprovalDecision::AllowAlways}) {
    const auto refused = runs::answer_question(*a.core, admitted.id, q.id, q.digest, wider);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "an execution approval applies only to this question");
  }
  const auto stale =
      runs::answer_question(*a.core, admitted.id, q.id, "v1:stale", ApprovalDecision::AllowOnce);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "the approval changed; reload it before answering");

  // The question is found by its id, and the run shows among those that need the person.
  const auto found = runs::find_question(*a.folder.store, q.id);
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error().message());
  EXPECT_EQ((*found)->run.id, admitted.id);
  EXPECT_EQ((*found)->question, q);
  EXPECT_FALSE(VOK_MUST(runs::find_question(*a.folder.store, "AQ-" + q.id.substr(3))));
  EXPECT_EQ(VOK_MUST(runs::attention_runs(*a.folder.store, kStart)).size(), 1u);
  // The question's index reads as its four texts in order too; an index that does not read is
  // the reading's failure, not a changed approval.
  auto records = a.folder.store->records();
  const auto index = VOK_MUST(records.get("automation_question_index", q.id));
  ASSERT_TRUE(index);
  const vok_core::json::Value listed =
      vok_core::json::Value::array({"p", admitted.id, q.id, q.digest});
  ASSERT_TRUE(records.put("automation_question_index", q.id, "p", listed));
  const auto by_list = runs::find_question(*a.folder.store, q.id);
  ASSERT_TRUE(by_list && *by_list) << (by_list ? "none" : by_list.error().message());
  EXPECT_EQ((*by_list)->run.id, admitted.id);
  ASSERT_TRUE(
      records.put("automation_question_index", q.id, "p", vok_core::json::Value{{"run", 1}}));
  const auto torn = runs::find_question(*a.folder.store, q.id);
  ASSERT_FALSE(torn);
  EXPECT_TRUE(torn.error().is<OrchError::Json>()) << torn.error().message();
  ASSERT_TRUE(records.put("automation_question_index", q.id, "p", *index));

  ASSERT_TRUE(
      runs::answer_question(*a.core, admitted.id, q.id, q.digest, ApprovalDecision::AllowOnce));
  const RunRecord done = a.wait_phase(admitted.id, RunPhase::completed);
  EXPECT_EQ(done.output.text, "ship the notes");
  EXPECT_EQ(done.steps[0].question->id, q.id);
  // The answer stays; the same again changes nothing, another is refused.
  EXPECT_TRUE(
      runs::answer_question(*a.core, admitted.id, q.id, q.digest, ApprovalDecision::AllowOnce));
  const auto other =
      runs::answer_question(*a.core, admitted.id, q.id, q.digest, ApprovalDecision::Deny);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "this question already has another answer");
  // Both completed steps went into the conversation.
  EXPECT_EQ(conversation_of(a, done).turn_count, 2u);
}

// An answer reads the question's stored index as every reader of it does: the four texts as an
// array or in an object with more keys name the same question; an index that does not read is
// the reading's failure, and only one naming another digest changed the question's identity.
TEST(RunDriver, AnAnswerReadsTheQuestionsIndexAsItsReadersDo) {
  Automated a;
  a.save(approval_draft("ship the notes"));
  const RunRecord admitted = a.admitted();
  ASSERT_TRUE(runs::execute_run(*a.core, admitted.id));
  const RunRecord waiting = a.wait_run(
      admitted.id, [](const RunRecord& r) { return r.phase == RunPhase::waiting_approval; });
  ASSERT_TRUE(waiting.steps[0].question);
  const automation::RunQuestion q = *waiting.steps[0].question;
  using vok_core::json::Value;
  Value extra = Value::object();
  extra["project"] = "p";
  extra["run"] = admitted.id;
  extra["question"] = q.id;
  extra["digest"] = q.digest;
  extra["asked_ms"] = 7;
  struct Case {
    const char* name;
    Value index;
    std::optional<std::string> refused;  // none: answered
    bool json = false;
  };
  const std::vector<Case> cases = {
      {"torn", Value{{"run", 1}}, "", true},
      {"another digest", Value::array({"p", admitted.id, q.id, "v1:other"}),
       "the retained approval changed identity"},
      {"an array", Value::array({"p", admitted.id, q.id, q.digest}), std::nullopt},
      {"an extra key", extra, std::nullopt},
  };
  auto records = a.folder.store->records();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(records.put("automation_question_index", q.id, "p", c.index));
    const auto answered =
        runs::answer_question(*a.core, admitted.id, q.id, q.digest, ApprovalDecision::AllowOnce);
    if (!c.refused) {
      ASSERT_TRUE(answered) << answered.error().message();
      continue;
    }
    ASSERT_FALSE(answered);
    if (c.json)
      EXPECT_TRUE(answered.error().is<OrchError::Json>()) << answered.error().message();
    else
      EXPECT_EQ(answered.error().message(), *c.refused);
  }
  EXPECT_EQ(a.wait_phase(admitted.id, RunPhase::completed).output.text, "ship the notes");
}

// The approving answer completes the step only with the values the question showed: a detail
// changed after the question was asked fails the run, and the step keeps no output.
TEST(RunDriver, AnApprovalOfValuesChangedSinceTheQuestionFailsTheRun) {
  Automated a;
  a.save(approval_draft("ship the notes"));
  const RunRecord admitted = a.admitted();
  ASSERT_TRUE(runs::execute_run(*a.core, admitted.id));
  RunRecord waiting = a.wait_run(
      admitted.id, [](const RunRecord& r) { return r.phase == RunPhase::waiting_approval; });
  ASSERT_TRUE(waiting.steps[0].question);
  const automation::RunQuestion q = *waiting.steps[0].question;
  waiting.steps[0].question->detail = "ship everything";
  put_run(a, waiting);
  ASSERT_TRUE(
      runs::answer_question(*a.core, admitted.id, q.id, q.digest, ApprovalDecision::AllowOnce));
  const RunRecord done = a.wait_run(
      admitted.id, [](const RunRecord& r) { return !automation::is_active(r.phase) && !r.owner; });
  EXPECT_EQ(done.phase, RunPhase::failed);
  EXPECT_EQ(done.error, "the approved values changed");
  EXPECT_FALSE(done.steps[0].output);
  EXPECT_NE(done.steps[0].phase, StepPhase::completed);
  EXPECT_EQ(done.steps[1].phase, StepPhase::pending);
  EXPECT_EQ(done.output, automation::Output{});
}

TEST(RunDriver, ADenialCancelsTheRunAndPutsItsItemBack) {
  Automated a;
  a.save(approval_draft());
  const RunRecord admitted = a.admitted();
  ASSERT_TRUE(runs::execute_run(*a.core, admitted.id));
  const RunRecord waiting = a.wait_run(
      admitted.id, [](const RunRecord& r) { return r.phase == RunPhase::waiting_approval; });
  const automation::RunQuestion q = *waiting.steps[0].question;
  ASSERT_TRUE(runs::answer_question(*a.core, admitted.id, q.id, q.digest, ApprovalDecision::Deny));
  const RunRecord done = a.wait_settled(admitted.id, RunPhase::cancelled);
  EXPECT_FALSE(done.error);
  const auto item = a.core->work().item(done.work);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->state, board::WorkState::Todo);
  EXPECT_FALSE(item->done_ms);
  EXPECT_FALSE(item->blocked);
}

TEST(RunDriver, AGrantRevokedOrAFaultRecordedWhileTheQuestionWaitsFailsTheRunAtItsNextPass) {
  struct Case {
    const char* name;
    std::function<void(ScheduledAutomation&, const std::string&)> meanwhile;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"revoked", [](ScheduledAutomation& a, const std::string&) { a.revoke(); },
       "this execution's grant was revoked"},
      // As a guard of the run records a failed settlement of one of its calls.
      {"faulted",
       [](ScheduledAutomation& a, const std::string& run) {
         runs::RunGuard(a.core, run, false).fail("a settlement could not be kept");
       },
       "a settlement could not be kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A schedule's "run now" runs under the grant in force; the person allows the step after
    // the change made while its question waited.
    ScheduledAutomation a(false, approval_draft("ship the notes"));
    const RunRecord admitted = VOK_MUST(runs::admit_by_hand(*a.core, a.sched.id, "now-1"));
    ASSERT_EQ(admitted.activation, std::optional<std::string>("ag-1"));
    ASSERT_TRUE(runs::execute_run(*a.core, admitted.id));
    const RunRecord waiting = a.wait_run(
        admitted.id, [](const RunRecord& r) { return r.phase == RunPhase::waiting_approval; });
    const automation::RunQuestion q = *waiting.steps[0].question;
    c.meanwhile(a, admitted.id);
    ASSERT_TRUE(
        runs::answer_question(*a.core, admitted.id, q.id, q.digest, ApprovalDecision::AllowOnce));
    const RunRecord done = a.wait_run(admitted.id, [](const RunRecord& r) {
      return !automation::is_active(r.phase) && !r.owner;
    });
    a.core->run_drivers().wait_idle();
    EXPECT_EQ(done.phase, RunPhase::failed);
    EXPECT_EQ(done.error, std::optional<std::string>(c.error));
    EXPECT_NE(done.steps[0].phase, StepPhase::completed);
    EXPECT_NE(done.steps[1].phase, StepPhase::completed);
    EXPECT_EQ(done.output.text, "");
    const auto item = a.core->work().item(done.work);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->state, board::WorkState::Todo);
  }
}

// A result step's change is a pass of its own: the run is settled only by the next pass, whose
// guard check sees a grant revoked once the result was kept (here in the result's own write),
// so the run fails with the check's text and keeps the result.
TEST(RunDriver, AGrantRevokedAfterTheLastResultStepFailsTheRunAtTheNextPass) {
  ScheduledAutomation a;  // one result step, run under the grant "ag-1"
  ASSERT_EQ(vok_test::run_sql(a.folder.dir / "meta.db",
                              "CREATE TRIGGER revoke_after_result AFTER UPDATE ON records "
                              "WHEN NEW.kind = 'automation_run' "
                              "AND json_extract(NEW.json, '$.phase') = 'running' "
                              "AND json_extract(NEW.json, '$.steps[0].phase') = 'completed' "
                              "BEGIN UPDATE records SET json = json_set(json, '$.value.phase', "
                              "'revoked') WHERE kind = 'automation_activation'; END;"),
            "");
  const RunRecord admitted = VOK_MUST(runs::admit_by_hand(*a.core, a.sched.id, "now-1"));
  ASSERT_EQ(admitted.activation, std::optional<std::string>("ag-1"));
  ASSERT_TRUE(runs::execute_run(*a.core, admitted.id));
  const RunRecord done = a.wait_run(
      admitted.id, [](const RunRecord& r) { return !automation::is_active(r.phase) && !r.owner; });
  a.core->run_drivers().wait_idle();
  EXPECT_EQ(done.phase, RunPhase::failed);
  EXPECT_EQ(done.error, std::optional<std::string>("this execution's grant was revoked"));
  EXPECT_EQ(done.steps[0].phase, StepPhase::completed);
  EXPECT_EQ(done.output.text, "topic:");
  const auto item = a.core->work().item(done.work);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->state, board::WorkState::Todo);
}

TEST(RunDriver, ACancellationOrAMissingModelEndsTheRunBeforeAnyStep) {
  {
    Automated a;
    a.save(result_draft());
    RunRecord run = a.admitted();
    run.cancel_requested = true;
    put_run(a, run);
    ASSERT_TRUE(runs::execute_run(*a.core, run.id));
    const RunRecord done = a.wait_phase(run.id, RunPhase::cancelled);
    EXPECT_EQ(done.steps[0].phase, StepPhase::pending);
    EXPECT_EQ(done.output.text, "");
  }
  {
    Automated a;
    a.save(sample_draft());  // its first step is an agent's, with no frozen model
    const RunRecord run = a.admitted();
    ASSERT_TRUE(runs::execute_run(*a.core, run.id));
    const RunRecord done = a.wait_settled(run.id, RunPhase::failed);
    EXPECT_EQ(done.error, "the step's frozen model is missing");
    const auto item = a.core->work().item(done.work);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->state, board::WorkState::Todo);
    EXPECT_EQ(item->blocked, "the step's frozen model is missing");
  }
}

TEST(RunDriver, ACancellationReachesAWaitingDriverOrEndsAnUnownedRunAtOnce) {
  {
    Automated a;
    a.save(approval_draft());
    const RunRecord run = a.admitted();
    ASSERT_TRUE(runs::execute_run(*a.core, run.id));
    a.wait_run(run.id, [](const RunRecord& r) { return r.phase == RunPhase::waiting_approval; });
    const auto asked = runs::cancel_run(*a.core, run.id);
    ASSERT_TRUE(asked) << asked.error().message();
    EXPECT_TRUE(asked->cancel_requested);
    EXPECT_EQ(asked->phase, RunPhase::waiting_approval);  // its driver settles it
    const RunRecord done = a.wait_phase(run.id, RunPhase::cancelled);
    EXPECT_FALSE(done.error);
    EXPECT_EQ(done.steps[0].phase, StepPhase::waiting_approval);
  }
  {
    Automated a;
    a.save(approval_draft());
    RunRecord run = a.admitted();
    run.phase = RunPhase::waiting_approval;
    run.owner = dead_owner();
    put_run(a, run);
    const auto cancelled = runs::cancel_run(*a.core, run.id);
    ASSERT_TRUE(cancelled) << cancelled.error().message();
    EXPECT_EQ(cancelled->phase, RunPhase::cancelled);
    EXPECT_FALSE(cancelled->owner);
    const auto item = a.core->work().item(run.work);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->state, board::WorkState::Todo);
    // A finished run stays as it is.
    const auto again = runs::cancel_run(*a.core, run.id);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->phase, RunPhase::cancelled);
  }
}

TEST(RunDriver, ARunWhoseOwnerLivesIsNotTakenTwice) {
  Automated a;
  a.save(approval_draft());
  RunRecord run = a.admitted();
  // Another runtime of this very process holds it.
  run.owner = automation::RunOwner::own("another");
  run.phase = RunPhase::running;
  put_run(a, run);
  const auto got = runs::execute_run(*a.core, run.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->owner->token, "another");
  EXPECT_EQ(a.run(run.id).steps[0].phase, StepPhase::pending);
  // Neither may this runtime change it.
  const auto change = runs::change_run(*a.core, run.id,
                                       [](RecordTransaction&, RunRecord&) -> Status { return {}; });
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error().message(), runs::kNotOwner);
  // Its own claim holds once: executing twice starts one driver.
  run.owner.reset();
  put_run(a, run);
  ASSERT_TRUE(runs::execute_run(*a.core, run.id));
  const auto twice = runs::execute_run(*a.core, run.id);
  ASSERT_TRUE(twice);
  const RunRecord waiting =
      a.wait_run(run.id, [](const RunRecord& r) { return r.phase == RunPhase::waiting_approval; });
  EXPECT_EQ(waiting.owner->token, a.core->claimant().token);
}

TEST(RunDriver, ARunningStepLeftByADeadDriverIsTrustedOnlyWithItsResult) {
  struct Case {
    const char* name;
    std::vector<vok_core::Invocation> calls;
    bool turn_result;
    bool taken;
  };
  vok_core::Invocation read_ok =
      vok_core::Invocation::create("files.read", vok_core::RiskTier::Read, {});
  read_ok.status = vok_core::InvocationStatus::Ok;
  vok_core::Invocation write_failed =
      vok_core::Invocation::create("files.write", vok_core::RiskTier::Mutate, {});
  write_failed.status = vok_core::InvocationStatus::Failed;
  vok_core::Invocation unconfirmed =
      vok_core::Invocation::create("mail.send", vok_core::RiskTier::Mutate, {});
  unconfirmed.status = vok_core::InvocationStatus::Ok;
  unconfirmed.effect = vok_core::ExternalEffect{.id = "e-1",
                                                .state = vok_core::ExternalEffectState::Unconfirmed,
                                                .retry_allowed = false,
                                                .user_message = std::nullopt};
  vok_core::Invocation read_running =
      vok_core::Invocation::create("files.read", vok_core::RiskTier::Read, {});
  vok_core::Invocation write_asked =
      vok_core::Invocation::create("files.write", vok_core::RiskTier::Mutate, {});
  ASSERT_EQ(write_asked.status, vok_core::InvocationStatus::PendingApproval);
  const std::vector<Case> cases = {
      // Neither a retained result nor a recorded call: nothing tells what the turn did.
      {"no result, no call", {}, false, false},
      {"retained result", {}, true, true},
      {"harmless calls", {read_ok}, false, true},
      {"a call left running", {read_ok, read_running}, false, false},
      {"a change awaiting its answer", {read_ok, write_asked}, false, true},
      {"a changing call failed", {read_ok, write_failed}, false, false},
      {"an unconfirmed effect", {unconfirmed}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Automated a;
    automation::Draft d = result_draft();
    d.steps.insert(d.steps.begin(),
                   automation::Step{.id = "think",
                                    .name = "Think",
                                    .action = automation::action::Agent{.prompt = "think"}});
    a.save(d);
    RunRecord run = a.admitted();
    run.steps[0].phase = StepPhase::running;
    run.phase = RunPhase::running;
    run.owner = dead_owner();
    put_run(a, run);
    const std::string key = runs::turn_key(run.id, "think");
    if (c.turn_result) {
      ASSERT_TRUE(a.in_tx([&](RecordTransaction& tx) -> Status {
        VOK_TRY(tx.put_record(runs::kTurnResultKind, key, vok_core::json::Value::object()));
        return {};
      }));
    }
    for (vok_core::Invocation call : c.calls) {
      call.work = key;
      ASSERT_TRUE(a.folder.store->invocations().put(run.steps[0].scope, call));
    }
    const auto got = runs::execute_run(*a.core, run.id);
    ASSERT_TRUE(got) << got.error().message();
    if (c.taken) {
      EXPECT_EQ(got->phase, RunPhase::running);
      EXPECT_EQ(got->owner->token, a.core->claimant().token);
      EXPECT_FALSE(got->error);
    } else {
      EXPECT_EQ(got->phase, RunPhase::interrupted);
      EXPECT_EQ(got->error, runs::kStepInterrupted);
      EXPECT_FALSE(got->owner);
      EXPECT_EQ(a.run(run.id).phase, RunPhase::interrupted);
    }
  }
}

TEST(RunDriver, ADroppedLeaseInterruptsAnUnsettledRunAndOnlyFreesASettledOne) {
  Automated a;
  a.save(result_draft());
  const RunRecord run = a.admitted();
  const auto claimed = runs::claim_run(*a.core, run.id);
  ASSERT_TRUE(claimed && claimed->taken);
  runs::release_run(*a.core, run.id);
  RunRecord after = a.run(run.id);
  EXPECT_EQ(after.phase, RunPhase::interrupted);
  EXPECT_EQ(after.error, runs::kStoppedUnconfirmed);
  EXPECT_FALSE(after.owner);
  // Taken again, settled (the run keeps its owner until its lease goes), then released: only
  // the owner goes.
  ASSERT_TRUE(runs::claim_run(*a.core, run.id)->taken);
  ASSERT_TRUE(runs::finish_run(*a.core, run.id, RunPhase::failed, "broke"));
  const RunRecord settled = a.run(run.id);
  EXPECT_EQ(settled.phase, RunPhase::failed);
  ASSERT_TRUE(settled.owner);
  EXPECT_EQ(settled.owner->token, a.core->claimant().token);
  runs::release_run(*a.core, run.id);
  after = a.run(run.id);
  EXPECT_EQ(after.phase, RunPhase::failed);
  EXPECT_EQ(after.error, "broke");
  EXPECT_FALSE(after.owner);
  // Released while it waits for the person: only the owner goes, and the run keeps waiting,
  // so that the answer (or the next start's recovery) starts a driver again.
  const RunRecord left = a.admitted("r-left");
  ASSERT_TRUE(runs::claim_run(*a.core, left.id)->taken);
  RunRecord waiting = a.run(left.id);
  waiting.phase = RunPhase::waiting_approval;
  put_run(a, waiting);
  runs::release_run(*a.core, left.id);
  EXPECT_EQ(a.run(left.id).phase, RunPhase::waiting_approval);
  EXPECT_FALSE(a.run(left.id).error);
  EXPECT_FALSE(a.run(left.id).owner);
  // A run this runtime does not own cannot be settled.
  const auto foreign = runs::finish_run(*a.core, run.id, RunPhase::completed, std::nullopt);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), runs::kNotOwner);
}

// A run that ends while a step runs ends that step with it: "failed" with the run's error, or
// "cancelled" without one when a cancel was asked; the steps before and after keep theirs.
TEST(RunDriver, TheStepRunningWhenTheRunEndsEndsWithIt) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel asked" : "no cancel");
    Automated a;
    a.save(approval_draft());
    const RunRecord run = a.admitted(cancel ? "r-cancel" : "r-fail");
    const auto claimed = runs::claim_run(*a.core, run.id);
    ASSERT_TRUE(claimed && claimed->taken);
    RunRecord mid = claimed->run;
    mid.steps[0].phase = StepPhase::completed;
    mid.steps[0].output = automation::Output{.text = "ok", .files = {}};
    mid.steps[1].phase = StepPhase::running;
    mid.cancel_requested = cancel;
    put_run(a, mid);
    ASSERT_TRUE(runs::finish_run(*a.core, run.id, RunPhase::failed, "broke"));
    const RunRecord after = a.run(run.id);
    EXPECT_EQ(after.phase, cancel ? RunPhase::cancelled : RunPhase::failed);
    EXPECT_EQ(after.steps[0].phase, StepPhase::completed);
    EXPECT_EQ(after.steps[1].phase, cancel ? StepPhase::cancelled : StepPhase::failed);
    EXPECT_EQ(after.steps[1].error, cancel ? std::nullopt : std::optional<std::string>("broke"));
    EXPECT_EQ(after.error, after.steps[1].error);
  }
}

// A step's input from its bindings: texts joined by a blank line (an empty one and an input the
// run was not given add nothing), files once each, a step's output only once it completed, and
// the execution's bounds.
TEST(RunBindings, JoinTextsAndFilesWithinTheExecutionLimits) {
  using namespace automation;
  RunRecord run;
  run.inputs = {{"topic", InputValue::text("rain")}, {"docs", InputValue::files({"x", "y"})}};
  run.steps = {
      StepExecution{.id = "first",
                    .phase = StepPhase::completed,
                    .output = Output{.text = "",
                                     .files = {{.id = "y", .name = "y.md", .kind = "text"},
                                               {.id = "z", .name = "z.md", .kind = "text"}}}},
      StepExecution{.id = "second", .phase = StepPhase::running},
      StepExecution{.id = "third", .phase = StepPhase::completed}};
  const Output joined = VOK_MUST(runs::bindings(
      run, {binding::Literal{"A"}, binding::Input{"missing", Port::text}, binding::Literal{""},
            binding::Step{"first", Port::text}, binding::Input{"topic", Port::text},
            binding::Artifact{"x"}, binding::Input{"docs", Port::files},
            binding::Step{"first", Port::files}, binding::Literal{"B"}}));
  EXPECT_EQ(joined.text, "A\n\nrain\n\nB");
  std::vector<std::string> ids;
  for (const record::ArtifactRef& f : joined.files) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"x", "y", "z"}));

  // A step not completed, or completed without an output.
  for (const char* step : {"second", "third", "absent"}) {
    const auto refused = runs::bindings(run, {binding::Step{step, Port::text}});
    ASSERT_FALSE(refused) << step;
    EXPECT_EQ(refused.error().message(), "a bound step has no completed output") << step;
  }

  // 262,144 bytes of text with their separators, and 128 distinct files, pass; one more does not.
  const std::string half(131'071, 'a');
  EXPECT_TRUE(runs::bindings(run, {binding::Literal{half}, binding::Literal{half}}));
  std::vector<Binding> files;
  for (int i = 0; i < 128; ++i) files.push_back(binding::Artifact{"f-" + std::to_string(i)});
  files.push_back(binding::Artifact{"f-0"});
  EXPECT_TRUE(runs::bindings(run, files));
  const auto over = [&](std::vector<Binding> bound) {
    const auto got = runs::bindings(run, bound);
    return got ? std::string("(done)") : got.error().message();
  };
  EXPECT_EQ(over({binding::Literal{half}, binding::Literal{half + "a"}}),
            "the bound step input exceeds the execution limit");
  files.push_back(binding::Artifact{"f-128"});
  EXPECT_EQ(over(files), "the bound step input exceeds the execution limit");
}

// A settlement's commit leaves the sync of the log for after the store's lock and the commit
// orders, as an admission's does: SQLite makes no sync of the log in it, so that the admissions
// queued behind those orders do not wait on the disk for it; the settlement is read back whole.
TEST(RunDriver, ASettlementsCommitSyncsNothingUnderTheStoresLock) {
  vok_test::SyncCounter syncs;  // before the store opens its connections
  Automated a;
  a.save(result_draft());
  // A reader's snapshot keeps the log from starting over (whose new header a commit syncs).
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open((a.folder.store->root() / "meta.db").c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM records", nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (const char* request : {"r-1", "r-2"}) {
    SCOPED_TRACE(request);
    const RunRecord run = a.admitted(request);
    ASSERT_TRUE(runs::claim_run(*a.core, run.id)->taken);
    const std::uint64_t before = syncs.on_this_thread();
    ASSERT_TRUE(runs::finish_run(*a.core, run.id, RunPhase::failed, "broke"));
    EXPECT_EQ(syncs.on_this_thread(), before);
    const RunRecord after = a.run(run.id);
    EXPECT_EQ(after.phase, RunPhase::failed);
    EXPECT_EQ(after.error, "broke");
    ASSERT_TRUE(after.owner);  // until its lease is released
    EXPECT_EQ(after.owner->token, a.core->claimant().token);
  }
  sqlite3_close(reader);
}

TEST(RunDriver, RecoveryExecutesEveryOpenRunPageByPage) {
  Automated a;
  a.save(result_draft());
  std::vector<std::string> ids;
  for (int i = 0; i < 250; ++i) ids.push_back(a.admitted("r-" + std::to_string(i)).id);
  // A finished and an interrupted run are left alone.
  RunRecord finished = a.admitted("done");
  finished.phase = RunPhase::failed;
  put_run(a, finished);
  RunRecord stopped = a.admitted("stopped");
  stopped.phase = RunPhase::interrupted;
  put_run(a, stopped);
  ASSERT_TRUE(runs::recover_runs(*a.core));
  for (const std::string& id : ids) {
    const RunRecord done = a.wait_phase(id, RunPhase::completed);
    ASSERT_EQ(done.phase, RunPhase::completed) << id;
  }
  EXPECT_EQ(a.run(finished.id).phase, RunPhase::failed);
  EXPECT_EQ(a.run(stopped.id).phase, RunPhase::interrupted);
}

// The recovery claims every open run before any of their drivers drives: over two pages, the
// store's writes (each write asks the store's clock, under its connection lock) are first all
// the recovery's claims, then the drivers' passes; and every run is driven to its end.
TEST(RunDriver, TheDriversARecoveryStartsDriveOnceItHasClaimedEveryRun) {
  Automated a;
  a.save(result_draft());
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < runs::kRecoveryPage + 50; ++i)
    ids.push_back(a.admitted("r-" + std::to_string(i)).id);
  const std::thread::id recovering = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<bool> by_recovery;  // each write in the store's order: by the recovery or not
  a.on_write->set([&] {
    std::lock_guard held(mutex);
    by_recovery.push_back(std::this_thread::get_id() == recovering);
  });
  ASSERT_TRUE(runs::recover_runs(*a.core));
  for (const std::string& id : ids)
    ASSERT_EQ(a.wait_phase(id, RunPhase::completed).phase, RunPhase::completed) << id;
  a.core->run_drivers().wait_idle();
  a.on_write->set(nullptr);
  std::lock_guard held(mutex);
  const auto first_driven = std::ranges::find(by_recovery, false);
  EXPECT_EQ(std::count(by_recovery.begin(), first_driven, true),
            std::count(by_recovery.begin(), by_recovery.end(), true));
  EXPECT_GE(std::count(by_recovery.begin(), first_driven, true),
            static_cast<std::ptrdiff_t>(ids.size()));
  EXPECT_NE(first_driven, by_recovery.end());
}

// Drivers held until a token is cancelled (a program's opening) drive only after it, however
// long the store is used meanwhile: every run the recovery took stays claimed and undriven
// until then, and each is then driven to its end.
TEST(RunDriver, DriversHeldUntilTheOpeningIsOverDriveOnlyAfterIt) {
  Automated a;
  a.save(result_draft());
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(a.admitted("r-" + std::to_string(i)).id);
  const vok_os::sync::CancelToken opening;
  a.core->run_drivers().hold_until(opening);
  const std::thread::id recovering = std::this_thread::get_id();
  std::atomic<int> driven_while_opening = 0;
  a.on_write->set([&] {
    if (std::this_thread::get_id() != recovering && !opening.cancelled()) ++driven_while_opening;
  });
  ASSERT_TRUE(runs::recover_runs(*a.core));
  // The rest of the opening, at the store.
  for (int round = 0; round < 10; ++round)
    for (const std::string& id : ids) {
      const RunRecord now = a.run(id);
      ASSERT_EQ(now.phase, RunPhase::running) << id;
      ASSERT_EQ(now.steps[0].phase, StepPhase::pending) << id;
      ASSERT_TRUE(now.owner) << id;
    }
  opening.cancel();
  for (const std::string& id : ids)
    ASSERT_EQ(a.wait_phase(id, RunPhase::completed).phase, RunPhase::completed) << id;
  a.core->run_drivers().wait_idle();
  a.on_write->set(nullptr);
  EXPECT_EQ(driven_while_opening.load(), 0);
}

// A stop while the drivers are held back, by a hold or until a token, ends them: each drives
// once, sees the stop at its start and ends, and the stop returns once they have.
TEST(RunDriver, AStopWhileTheDriversAreHeldBackEndsThem) {
  for (const bool until_token : {false, true}) {
    SCOPED_TRACE(until_token ? "until a token" : "a hold");
    Automated a;
    std::atomic<int> stopped_at_start = 0;
    {
      std::optional<core::RunDrivers::Hold> held;
      if (until_token)
        a.core->run_drivers().hold_until(vok_os::sync::CancelToken());
      else
        held.emplace(a.core->run_drivers().hold());
      for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(a.core->run_drivers().spawn([&, core = a.core] {
          if (core->run_drivers().stopping().cancelled()) ++stopped_at_start;
        }));
      a.core->run_drivers().stop();
    }
    EXPECT_EQ(stopped_at_start.load(), 3);
    EXPECT_FALSE(a.core->run_drivers().spawn([] {}));
  }
}

// A start stopped between two batches of settlements (the program stops as the second batch
// is about to commit, which fails, and so does every batch after it): each run is either
// settled once, announced only after its batch committed, or given up by its driver's end with
// nothing of its settlement kept ("interrupted", for the person); the next start leaves those
// as they are, and executing them again settles each once.
TEST(RunDriver, ARecoveryStoppedBetweenTwoBatchesSettlesEachRunOnceAcrossTheStarts) {
  Automated a;
  a.save(result_draft());
  std::vector<RunRecord> runs;
  for (std::size_t i = 0; i < runs::kSettledTogether + 50; ++i)
    runs.push_back(a.admitted("r-" + std::to_string(i)));
  std::atomic<int> batches = 0;
  std::thread stop;
  a.core->run_table().check_batches([&](std::size_t) -> Status {
    if (batches.fetch_add(1) == 0) return {};
    if (!stop.joinable()) {
      // The stop cancels the drivers' token, then waits for them (this one among them).
      stop = std::thread([core = a.core] { core->run_drivers().stop(); });
      while (!a.core->run_drivers().stopping().cancelled()) std::this_thread::yield();
    }
    return std::unexpected(OrchError::not_allowed("the program is stopping"));
  });
  ASSERT_TRUE(runs::recover_runs(*a.core));
  a.core->run_drivers().wait_idle();
  ASSERT_TRUE(stop.joinable());
  stop.join();

  // Each run's announced settlements (its item's `work` events that say "done"), as logged.
  const auto announced = [&] {
    std::map<std::string, int> done;
    for (const auto& e : VOK_MUST(a.core->events().events_after(0, 100'000)))
      if (const auto* w = std::get_if<event::kind::Work>(&e.kind);
          w && w->item.state == board::WorkState::Done)
        ++done[w->item.id];
    return done;
  };
  const auto item_of = [&](const RunRecord& run) {
    const auto stored = VOK_MUST(a.folder.store->records().get(board::kWorkKind, run.work));
    EXPECT_TRUE(stored);
    return stored ? VOK_MUST(vok_core::json::from_value<board::WorkItem>(*stored))
                  : board::WorkItem{};
  };
  std::set<std::string> settled;
  {
    const auto done = announced();
    for (const RunRecord& admitted : runs) {
      const RunRecord now = a.run(admitted.id);
      EXPECT_FALSE(now.owner) << now.id;
      const auto turns = conversation_of(a, now).turn_count;
      const int said = done.contains(now.work) ? done.at(now.work) : 0;
      if (now.phase == RunPhase::completed) {
        settled.insert(now.id);
        EXPECT_EQ(turns, 1u) << now.id;
        EXPECT_EQ(item_of(now).state, board::WorkState::Done) << now.id;
        EXPECT_EQ(said, 1) << now.id;
      } else {
        // Its hold ended unconfirmed, its settlement undone with the batch: its step is posted
        // once if its own change completed it before the stop, else not at all.
        EXPECT_EQ(now.phase, RunPhase::interrupted) << now.id;
        EXPECT_EQ(now.error, runs::kStoppedUnconfirmed) << now.id;
        const bool kept = now.steps[0].phase == StepPhase::completed;
        EXPECT_TRUE(kept || now.steps[0].phase == StepPhase::pending) << now.id;
        EXPECT_EQ(turns, kept ? 1u : 0u) << now.id;
        EXPECT_NE(item_of(now).state, board::WorkState::Done) << now.id;
        EXPECT_EQ(said, 0) << now.id;
      }
    }
  }
  // The first batch committed, and at most a batch's worth of runs.
  EXPECT_FALSE(settled.empty());
  EXPECT_LE(settled.size(), runs::kSettledTogether);
  EXPECT_GE(batches.load(), 2);
  // A run left owned here could never be executed again: stop at what went wrong.
  ASSERT_FALSE(::testing::Test::HasFailure());

  // The next start, whose batches all commit: its recovery takes no interrupted run up; each is
  // executed again, as the person asks.
  a.feed.reset();
  a.core.reset();
  a.core = a.make_core(a.folder);
  a.feed.emplace(a.core->events().subscribe());
  ASSERT_TRUE(runs::recover_runs(*a.core));
  for (const RunRecord& admitted : runs) {
    if (settled.contains(admitted.id)) continue;
    ASSERT_EQ(a.run(admitted.id).phase, RunPhase::interrupted) << admitted.id;
    ASSERT_TRUE(runs::execute_run(*a.core, admitted.id)) << admitted.id;
  }
  for (const RunRecord& admitted : runs)
    ASSERT_EQ(a.wait_phase(admitted.id, RunPhase::completed).phase, RunPhase::completed)
        << admitted.id;
  a.core->run_drivers().wait_idle();
  const auto done = announced();
  for (const RunRecord& admitted : runs) {
    const RunRecord now = a.run(admitted.id);
    EXPECT_EQ(conversation_of(a, now).turn_count, 1u) << now.id;
    EXPECT_EQ(item_of(now).state, board::WorkState::Done) << now.id;
    EXPECT_EQ(done.contains(now.work) ? done.at(now.work) : 0, 1) << now.id;
  }
}

// A recovery beside the requests a served program answers while it runs: a run left waiting
// by a dead driver is executed by a request (the page's) while the recovery takes the page up,
// and read all along. Every read shows the run waiting or, between its claim and its driver's
// question, running, always with its one question; it is taken once, by this runtime, and
// answered it completes once. A run whose running step the claim cannot trust is interrupted,
// which the claim does not announce.
TEST(RunDriver, ARecoveryBesideRequestsTakesEachRunOnceAndInterruptsWhatItCannotTrust) {
  Automated a;
  automation::Draft d = approval_draft();
  d.steps.insert(
      d.steps.begin(),
      automation::Step{
          .id = "think", .name = "Think", .action = automation::action::Agent{.prompt = "think"}});
  a.save(d);
  // Waiting for the person at its approval, its first step done, when its driver died.
  RunRecord waiting = a.admitted("r-wait");
  waiting.steps[0].phase = StepPhase::completed;
  waiting.steps[0].output = automation::Output{.text = "thought"};
  waiting.steps[1].phase = StepPhase::waiting_approval;
  waiting.steps[1].question = VOK_MUST(automation::RunQuestion::for_step(
      waiting.revision.digest, "review", "Post it?", automation::Output{.text = "the digest"}));
  waiting.phase = RunPhase::waiting_approval;
  waiting.owner = dead_owner();
  put_run(a, waiting);
  // Its first step running with a call left running.
  RunRecord cut = a.admitted("r-cut");
  cut.steps[0].phase = StepPhase::running;
  cut.phase = RunPhase::running;
  cut.owner = waiting.owner;
  put_run(a, cut);
  vok_core::Invocation running =
      vok_core::Invocation::create("files.read", vok_core::RiskTier::Read, {});
  running.work = runs::turn_key(cut.id, "think");
  ASSERT_TRUE(a.folder.store->invocations().put(cut.steps[0].scope, running));
  const auto announced = [&](const std::string& id) {
    std::size_t n = 0;
    for (const auto& e : VOK_MUST(a.core->events().events_after(0, 10'000)))
      if (const auto* k = std::get_if<event::kind::Automation>(&e.kind); k && k->run == id) ++n;
    return n;
  };
  const std::size_t cut_before = announced(cut.id);

  std::atomic<bool> recovered = false;
  std::vector<std::string> seen;
  std::thread requests([&] {
    // The page's execution of the waiting run and its reads, until the recovery is over.
    while (!recovered.load()) {
      const auto executed = runs::execute_run(*a.core, waiting.id);
      if (!executed) {
        seen.push_back(executed.error().message());
        continue;
      }
      const RunRecord now = a.run(waiting.id);
      if ((now.phase != RunPhase::waiting_approval && now.phase != RunPhase::running) ||
          !now.steps[1].question || now.steps[1].question->id != waiting.steps[1].question->id)
        seen.push_back(vok_core::json::to_value(now.phase)->get<std::string>());
    }
  });
  const auto recovery = runs::recover_runs(*a.core);
  recovered.store(true);
  requests.join();
  ASSERT_TRUE(recovery) << recovery.error().message();
  EXPECT_EQ(seen, std::vector<std::string>{});

  const RunRecord taken = a.wait_run(waiting.id, [&](const RunRecord& r) {
    return r.phase == RunPhase::waiting_approval && r.owner;
  });
  EXPECT_EQ(taken.phase, RunPhase::waiting_approval);
  ASSERT_TRUE(taken.owner);
  EXPECT_EQ(taken.owner->token, a.core->claimant().token);

  const RunRecord interrupted = a.run(cut.id);
  EXPECT_EQ(interrupted.phase, RunPhase::interrupted);
  EXPECT_EQ(interrupted.error, runs::kStepInterrupted);
  EXPECT_EQ(announced(cut.id), cut_before);

  const automation::RunQuestion& q = *taken.steps[1].question;
  ASSERT_TRUE(
      runs::answer_question(*a.core, waiting.id, q.id, q.digest, ApprovalDecision::AllowOnce));
  const RunRecord done = a.wait_settled(waiting.id, RunPhase::completed);
  EXPECT_EQ(done.output.text, "the digest");
  // Thought, approved, the result: each step posted once.
  EXPECT_EQ(conversation_of(a, done).turn_count, 3u);
}

}  // namespace
}  // namespace vok_orchestrate::testing
