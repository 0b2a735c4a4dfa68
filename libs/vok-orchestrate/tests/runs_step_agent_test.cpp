// An agent step of a named agent: admitted once as the frozen agent's task, waited on, its
// result the step's output, and the same task found again when the run is taken up again.
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "runs_step_fixture.hpp"
#include "vok_orchestrate/admit/records.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/drive/control.hpp"
#include "vok_orchestrate/record/saved_result.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/runs/step_agent.hpp"
#include "vok_runtime/engine/pending.hpp"
#include "vok_runtime/engine/queries.hpp"

namespace vok_orchestrate::testing {
namespace {

using vok_store::records::RecordTransaction;

constexpr const char* kStepAgentAnswer = R"([
  {"tool_calls": [{"name": "notes.read", "arguments": {}}]},
  {"content": "Drafted."}
])";

// The step "think" of the agent "writer" frozen as it is now.
RunRecord writer_run(StepRoad& s) {
  s.save(thinking_draft("Draft the notes", "for Monday", {"notes.read"},
                        spec::WorkTarget::agent("writer")));
  const auto writer = s.road.core->agents().agent("writer");
  EXPECT_TRUE(writer);
  return s.admitted(
      {{"think", automation::FrozenSelection{.model = "mock-script", .agent = writer->spec}}});
}

std::vector<record::TaskRecord> step_run_tasks(StepRoad& s, const std::string& run) {
  std::vector<record::TaskRecord> out;
  for (auto& t : VOK_MUST(record::load_tasks(*s.road.store, "p")).records)
    if (t.run == run) out.push_back(t);
  return out;
}

TEST(StepAgent, ANamedAgentsStepRunsAsOneTaskWhoseResultIsTheStepsOutput) {
  StepRoad s(kStepAgentAnswer);
  const RunRecord admitted = writer_run(s);
  s.execute(admitted.id);
  const RunRecord done = s.wait_phase(admitted.id, RunPhase::completed);
  EXPECT_FALSE(done.error);
  EXPECT_EQ(done.output.text, "Drafted.");

  const std::string request = runs::step_request(admitted.id, "think");
  const std::string task = runs::step_task(request);
  EXPECT_EQ(done.steps[0].receipt, task);
  const auto tasks = step_run_tasks(s, admitted.id);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].id, task);
  EXPECT_EQ(tasks[0].owner, "writer");
  EXPECT_EQ(tasks[0].execution_scope, admitted.steps[0].scope);
  EXPECT_EQ(tasks[0].execution_step, "think");
  EXPECT_EQ(tasks[0].objective, "Draft the notes");
  EXPECT_EQ(tasks[0].context, "for Monday");
  const auto submission = s.record(admission::kSubmissionKind, request);
  ASSERT_TRUE(submission);
  const auto read = VOK_MUST(vok_core::json::from_value<admission::Submission>(*submission));
  EXPECT_EQ(read.receipt.origin, "automation-step");
  EXPECT_EQ(read.receipt.task, task);
  EXPECT_EQ(read.receipt.request, admitted.id + "/think");
  EXPECT_EQ(s.road.model->calls(), 2);

  // Taken up again by a later process with the step still running: the same task is found
  // and waited for, nothing is admitted or run twice.
  RunRecord left = done;
  left.phase = RunPhase::running;
  left.steps[0].phase = StepPhase::running;
  left.steps[0].output.reset();
  left.steps[1].phase = StepPhase::pending;
  left.steps[1].output.reset();
  left.owner = automation::RunOwner{.token = "gone", .pid = 0};
  ASSERT_TRUE(
      s.in_tx([&](RecordTransaction& tx) { return automation::save_run(tx, left, kStart); }));
  s.execute(admitted.id);
  const RunRecord again = s.wait_phase(admitted.id, RunPhase::completed);
  EXPECT_EQ(again.output.text, "Drafted.");
  EXPECT_EQ(step_run_tasks(s, admitted.id).size(), 1u);
  EXPECT_EQ(s.road.model->calls(), 2);
}

// A step's admission looks for its bound files before the tasks its legacy policies name to
// come after: a step missing both is refused for its file; nothing is admitted either way.
TEST(StepAgent, AStepsBoundFilesAreCheckedBeforeTheTasksItComesAfter) {
  struct Case {
    const char* name;
    bool file_missing;
    const char* refusal;
  };
  const Case cases[] = {
      {"a file and a task missing", true, "an explicitly bound file is unavailable"},
      {"only a task missing", false, "no task `t-earlier`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepRoad s(kStepAgentAnswer);
    const RunRecord admitted = writer_run(s);
    ASSERT_TRUE(runs::claim_run(*s.road.core, admitted.id)->taken);
    auto changed =
        runs::change_run(*s.road.core, admitted.id, [](RecordTransaction&, RunRecord& r) -> Status {
          r.revision.legacy = automation::LegacyPolicies{.step = "think", .after = {"t-earlier"}};
          r.revision.digest = VOK_TRY(r.revision.computed_digest());
          return {};
        });
    ASSERT_TRUE(changed) << changed.error().message();
    automation::Output input{.text = "for Monday"};
    if (c.file_missing)
      input.files.push_back(record::ArtifactRef{.id = "art-gone", .name = {}, .kind = {}});
    const auto got = runs::run_step_task(*s.road.core, *changed, 0, input);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.refusal);
    EXPECT_TRUE(step_run_tasks(s, admitted.id).empty());
    EXPECT_FALSE(s.record(admission::kSubmissionKind, runs::step_request(admitted.id, "think")));
  }
}

TEST(StepAgent, AChangeOfTheStepsTaskIsAskedThroughTheRunAndRunsOnceAllowed) {
  StepRoad s(R"([
    {"tool_calls": [{"name": "notes.write", "arguments": {"text": "hi"}}]},
    {"content": "Written."}
  ])");
  s.save(thinking_draft("Write the notes", "", {"notes.write"}, spec::WorkTarget::agent("writer")));
  const auto writer = s.road.core->agents().agent("writer");
  ASSERT_TRUE(writer);
  const RunRecord admitted = s.admitted(
      {{"think", automation::FrozenSelection{.model = "mock-script", .agent = writer->spec}}});
  s.execute(admitted.id);
  const RunRecord waiting = s.wait_run(admitted.id, [](const RunRecord& r) {
    return r.phase == RunPhase::waiting_approval && !r.questions.empty();
  });
  const automation::RunQuestion q = waiting.questions.begin()->second;
  ASSERT_TRUE(q.action);
  // The question names the task that asks and its agent.
  EXPECT_EQ(q.action->task, runs::step_task(runs::step_request(admitted.id, "think")));
  EXPECT_EQ(q.action->agent, "writer");
  EXPECT_EQ(q.action->project, admitted.steps[0].scope);
  EXPECT_TRUE(s.road.notes->calls().empty());
  ASSERT_TRUE(runs::answer_question(*s.road.core, admitted.id, q.id, q.digest,
                                    vok_runtime::approval::ApprovalDecision::AllowOnce));
  const RunRecord done = s.wait_phase(admitted.id, RunPhase::completed);
  EXPECT_EQ(done.output.text, "Written.");
  EXPECT_EQ(s.road.notes->calls(), std::vector<std::string>{"notes.write"});
}

TEST(StepAgent, AChangeTheStepsTaskLeftAwaitingReviewIsSettledBeforeItsTurn) {
  struct Case {
    const char* name;
    vok_runtime::approval::ApprovalDecision answer;
    RunPhase ended;
    std::vector<std::string> ran;
    int model_calls;
  };
  const std::vector<Case> cases = {
      {"allowed",
       vok_runtime::approval::ApprovalDecision::AllowOnce,
       RunPhase::completed,
       {"notes.write"},
       2},
      {"denied", vok_runtime::approval::ApprovalDecision::Deny, RunPhase::failed, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The turn makes the same change again, then answers.
    StepRoad s(R"([
      {"tool_calls": [{"name": "notes.write", "arguments": {"text": "hi"}}]},
      {"content": "Written."}
    ])");
    s.save(
        thinking_draft("Write the notes", "", {"notes.write"}, spec::WorkTarget::agent("writer")));
    const auto writer = s.road.core->agents().agent("writer");
    ASSERT_TRUE(writer);
    const RunRecord admitted = s.admitted(
        {{"think", automation::FrozenSelection{.model = "mock-script", .agent = writer->spec}}});
    // An earlier attempt of the step's task recorded the change and waits for its answer.
    const std::string task = runs::step_task(runs::step_request(admitted.id, "think"));
    const std::string& scope = admitted.steps[0].scope;
    vok_core::json::Value input = vok_core::json::Value::object();
    input["text"] = "hi";
    const auto pending = VOK_MUST(vok_runtime::engine::pending_approval(
        s.road.engine->for_work(task), scope, "notes.write", input));

    s.execute(admitted.id);
    const RunRecord waiting = s.wait_question(admitted.id);
    ASSERT_EQ(waiting.questions.size(), 1u);
    const automation::RunQuestion q = waiting.questions.begin()->second;
    ASSERT_TRUE(q.action);
    // The question is the waiting change's, asked for the task before its turn began.
    ASSERT_EQ(q.action->invocation, pending.id.str());
    EXPECT_EQ(q.action->task, task);
    EXPECT_EQ(s.road.model->calls(), 0);
    ASSERT_TRUE(runs::answer_question(*s.road.core, admitted.id, q.id, q.digest, c.answer));

    const RunRecord done = s.wait_phase(admitted.id, c.ended);
    EXPECT_EQ(s.road.notes->calls(), c.ran);
    EXPECT_EQ(s.road.model->calls(), c.model_calls);
    // Never asked again: the turn's own call of the same change is answered from its record.
    EXPECT_EQ(done.questions.size(), 1u);
    const auto calls = VOK_MUST(vok_runtime::engine::work_calls(*s.road.engine, scope, task));
    ASSERT_EQ(calls.size(), 1u);
    if (c.ended == RunPhase::completed) {
      EXPECT_EQ(done.output.text, "Written.");
      EXPECT_EQ(calls[0].status, vok_core::InvocationStatus::Ok);
    } else {
      EXPECT_EQ(calls[0].status, vok_core::InvocationStatus::Denied);
      EXPECT_EQ(s.road.final_of(task).error, "the reviewed action was declined");
    }
  }
}

// Suspending the agent reaches the step's task before its turn, while it waits for the answer
// about the change it left awaiting review: it is suspended and neither the change nor its turn
// runs until the agent is resumed; then it asks again and goes on.
TEST(StepAgent, AStepsTaskWaitingBeforeItsTurnIsSuspendedWithItsAgent) {
  StepRoad s(R"([
    {"tool_calls": [{"name": "notes.write", "arguments": {"text": "hi"}}]},
    {"content": "Written."}
  ])");
  s.save(thinking_draft("Write the notes", "", {"notes.write"}, spec::WorkTarget::agent("writer")));
  const auto writer = s.road.core->agents().agent("writer");
  ASSERT_TRUE(writer);
  const RunRecord admitted = s.admitted(
      {{"think", automation::FrozenSelection{.model = "mock-script", .agent = writer->spec}}});
  const std::string task = runs::step_task(runs::step_request(admitted.id, "think"));
  const std::string& scope = admitted.steps[0].scope;
  vok_core::json::Value input = vok_core::json::Value::object();
  input["text"] = "hi";
  (void)VOK_MUST(vok_runtime::engine::pending_approval(s.road.engine->for_work(task), scope,
                                                       "notes.write", input));
  s.execute(admitted.id);
  (void)s.wait_question(admitted.id);

  ASSERT_TRUE(core::Control{*s.road.core}.suspend("writer"));
  // Told to stop at once, as a task in its turn is.
  const auto why = s.road.core->tasks().stop_reason(task);
  ASSERT_TRUE(why && std::holds_alternative<core::stop::Suspend>(*why));
  for (;;) {
    const auto stored = VOK_MUST(record::get_task(*s.road.store, task));
    if (stored && stored->state == record::TaskState::Suspended) break;
    ASSERT_TRUE(s.feed.recv(vok_os::sync::CancelToken::never()));
  }
  EXPECT_TRUE(s.road.notes->calls().empty());
  EXPECT_EQ(s.road.model->calls(), 0);

  ASSERT_TRUE(core::Control{*s.road.core}.resume("writer"));
  // Asked again as the same question, which the answer given now settles.
  const RunRecord waiting = s.wait_question(admitted.id);
  ASSERT_EQ(waiting.questions.size(), 1u);
  const automation::RunQuestion q = waiting.questions.begin()->second;
  ASSERT_TRUE(runs::answer_question(*s.road.core, admitted.id, q.id, q.digest,
                                    vok_runtime::approval::ApprovalDecision::AllowOnce));
  const RunRecord done = s.wait_phase(admitted.id, RunPhase::completed);
  EXPECT_EQ(done.output.text, "Written.");
  EXPECT_EQ(s.road.notes->calls(), std::vector<std::string>{"notes.write"});
}

// The step's task whose agent is suspended during its turn waits for the agent and, resumed,
// goes on with a new turn whose answer is the step's output: the cut-off turn is not kept as the
// task's result, which the going-on turn's answer could then never replace.
TEST(StepAgent, AStepsTaskSuspendedInItsTurnGoesOnOnceResumed) {
  StepRoad s(kStepAgentAnswer);
  const RunRecord admitted = writer_run(s);
  const std::string task = runs::step_task(runs::step_request(admitted.id, "think"));

  s.road.model->hold();
  s.execute(admitted.id);
  s.road.model->wait_calls(1);
  ASSERT_TRUE(core::Control{*s.road.core}.suspend("writer"));
  for (;;) {
    const auto stored = VOK_MUST(record::get_task(*s.road.store, task));
    if (stored && stored->state == record::TaskState::Suspended) break;
    ASSERT_TRUE(s.feed.recv(vok_os::sync::CancelToken::never()));
  }
  EXPECT_FALSE(s.record(record::kSavedResultKind, task));
  s.road.model->release();
  ASSERT_TRUE(core::Control{*s.road.core}.resume("writer"));

  const RunRecord done = s.wait_phase(admitted.id, RunPhase::completed);
  EXPECT_EQ(done.output.text, "Drafted.");
  EXPECT_EQ(s.road.final_of(task).state, record::TaskState::Done);
  EXPECT_EQ(s.road.model->calls(), 3);  // the held call, then the going-on turn
  // Both turns are in the step's conversation, the cut-off one first.
  EXPECT_EQ(s.conversation(done, 0).turn_count, 2u);
}

// A step's task that goes on after an interruption is told, as done, only the changes it had
// made before it: a change left awaiting review, completed as the task goes on, is not one of
// them (its turn is still answered from its record if it makes it again).
TEST(StepAgent, AGoingOnStepsTaskIsToldOnlyTheChangesItHadMade) {
  StepRoad s(R"([{"content": "Written."}])");
  s.save(thinking_draft("Write the notes", "", {"notes.write"}, spec::WorkTarget::agent("writer")));
  const auto writer = s.road.core->agents().agent("writer");
  ASSERT_TRUE(writer);
  const RunRecord admitted = s.admitted(
      {{"think", automation::FrozenSelection{.model = "mock-script", .agent = writer->spec}}});
  const std::string task = runs::step_task(runs::step_request(admitted.id, "think"));
  const std::string& scope = admitted.steps[0].scope;

  // The task's turn runs; the person suspends the agent in the middle of it.
  s.road.model->hold();
  s.execute(admitted.id);
  s.road.model->wait_calls(1);
  ASSERT_TRUE(core::Control{*s.road.core}.suspend("writer"));
  for (;;) {
    const auto stored = VOK_MUST(record::get_task(*s.road.store, task));
    if (stored && stored->state == record::TaskState::Suspended) break;
    ASSERT_TRUE(s.feed.recv(vok_os::sync::CancelToken::never()));
  }
  // A change of the interrupted turn waits for its review; the agent is let go on.
  vok_core::json::Value input = vok_core::json::Value::object();
  input["text"] = "hi";
  const auto pending = VOK_MUST(vok_runtime::engine::pending_approval(s.road.engine->for_work(task),
                                                                      scope, "notes.write", input));
  s.road.model->release();
  ASSERT_TRUE(core::Control{*s.road.core}.resume("writer"));
  const RunRecord waiting = s.wait_question(admitted.id);
  const automation::RunQuestion q = waiting.questions.begin()->second;
  ASSERT_TRUE(q.action);
  ASSERT_EQ(q.action->invocation, pending.id.str());
  ASSERT_TRUE(runs::answer_question(*s.road.core, admitted.id, q.id, q.digest,
                                    vok_runtime::approval::ApprovalDecision::AllowOnce));
  (void)s.wait_end(admitted.id);
  EXPECT_EQ(s.road.notes->calls(), std::vector<std::string>{"notes.write"});

  // The going-on turn's brief says the task was interrupted, and names no change as done.
  ASSERT_EQ(s.road.model->calls(), 2);
  const std::string brief = s.road.model->last_text();
  EXPECT_NE(brief.find("It was interrupted before it finished."), std::string::npos) << brief;
  EXPECT_EQ(brief.find("you already did"), std::string::npos) << brief;
}

// A change left awaiting review whose tool changed since it was reviewed is refused before the
// person is asked again: no question, nothing runs, the run fails with the reason.
TEST(StepAgent, AReviewedChangeWhoseToolChangedIsRefusedBeforeAnyQuestion) {
  StepRoad s(R"([{"content": "Written."}])");
  s.save(thinking_draft("Write the notes", "", {"notes.write"}, spec::WorkTarget::agent("writer")));
  const auto writer = s.road.core->agents().agent("writer");
  ASSERT_TRUE(writer);
  const RunRecord admitted = s.admitted(
      {{"think", automation::FrozenSelection{.model = "mock-script", .agent = writer->spec}}});
  const std::string task = runs::step_task(runs::step_request(admitted.id, "think"));
  const std::string& scope = admitted.steps[0].scope;
  vok_core::json::Value input = vok_core::json::Value::object();
  input["text"] = "hi";
  vok_core::Invocation pending = VOK_MUST(vok_runtime::engine::pending_approval(
      s.road.engine->for_work(task), scope, "notes.write", input));
  pending.descriptor = "a tool as it was before";
  ASSERT_TRUE(s.road.store->invocations().put(scope, pending));

  s.execute(admitted.id);
  // Ended and given up, or (the fault) waiting for the person's answer about the changed action.
  const RunRecord done = s.wait_run(admitted.id, [](const RunRecord& r) {
    return (!automation::is_active(r.phase) && !r.owner) || r.phase == RunPhase::waiting_approval;
  });
  ASSERT_EQ(done.phase, RunPhase::failed) << done.error.value_or("no error");
  EXPECT_TRUE(done.questions.empty());
  EXPECT_TRUE(s.road.notes->calls().empty());
  EXPECT_EQ(s.road.model->calls(), 0);
  EXPECT_EQ(s.road.final_of(task).error, "the pending action changed since it was reviewed");
}

TEST(StepAgent, CancellingTheRunCancelsItsStepsTask) {
  StepRoad s(kStepAgentAnswer);
  s.road.model->hold();
  const RunRecord admitted = writer_run(s);
  s.execute(admitted.id);
  s.road.model->wait_calls(1);
  ASSERT_TRUE(runs::cancel_run(*s.road.core, admitted.id));
  const RunRecord done = s.wait_phase(admitted.id, RunPhase::cancelled);
  EXPECT_EQ(done.steps[0].phase, StepPhase::cancelled);
  const auto tasks = step_run_tasks(s, admitted.id);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(s.road.final_of(tasks[0].id).state, record::TaskState::Cancelled);
}

// The run's cancellation is seen on the step's next round: the step's task is cancelled and
// the run's guard, checked on every round, no longer admits the run, which ends the step with
// its refusal rather than with the task's own end.
TEST(StepAgent, ARunCancelledDuringItsStepCancelsTheTaskAndTheGuardEndsTheStep) {
  StepRoad s(kStepAgentAnswer);
  s.road.model->hold();
  const RunRecord admitted = writer_run(s);
  const auto claimed = runs::claim_run(*s.road.core, admitted.id);
  ASSERT_TRUE(claimed && claimed->taken);
  Result<automation::Output> out = automation::Output{};
  std::thread step([&] { out = runs::run_step_task(*s.road.core, claimed->run, 0, {}); });
  s.road.model->wait_calls(1);
  ASSERT_TRUE(runs::cancel_run(*s.road.core, admitted.id));
  step.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), runs::kNoLongerAdmits);
  const std::string task = runs::step_task(runs::step_request(admitted.id, "think"));
  EXPECT_EQ(s.road.final_of(task).state, record::TaskState::Cancelled);
}

TEST(StepAgent, AStepOfANamedAgentNeedsItsFrozenAgent) {
  StepRoad s(kStepAgentAnswer);
  s.save(thinking_draft("Draft the notes", "", {}, spec::WorkTarget::agent("writer")));
  const RunRecord admitted = s.admitted_general();
  s.execute(admitted.id);
  const RunRecord done = s.wait_phase(admitted.id, RunPhase::failed);
  EXPECT_EQ(done.error, "the step has no frozen agent");
  EXPECT_TRUE(step_run_tasks(s, admitted.id).empty());
}

}  // namespace
}  // namespace vok_orchestrate::testing
