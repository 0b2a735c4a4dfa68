// An agent step of the general agent: one turn on the frozen model with the run's guard and
// approvals, its retained result, the reconciliation after a restart, and its cancellation.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runs_step_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_model/resilience/retry_policy.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/project/project_orchestrator.hpp"
#include "vok_orchestrate/record/saved_result.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/runs/approver.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/engine/pending.hpp"
#include "vok_runtime/engine/queries.hpp"
#include "vok_runtime/engine/stop.hpp"
#include "vok_runtime/harness/opening.hpp"
#include "vok_store/invocations.hpp"

namespace vok_orchestrate::testing {
namespace {

using vok_runtime::approval::ApprovalDecision;
using vok_store::records::RecordTransaction;

constexpr const char* kStepReads = R"([
  {"tool_calls": [{"name": "notes.read", "arguments": {}}]},
  {"content": "All calm."}
])";

constexpr const char* kStepWrites = R"([
  {"tool_calls": [{"name": "notes.write", "arguments": {"text": "hi"}}]},
  {"content": "Written."}
])";

TEST(StepTurn, AGeneralStepIsOneTurnOnItsFrozenModelWhoseResultIsRetainedAndPassedOn) {
  StepRoad s(kStepReads);
  s.save(thinking_draft());
  const RunRecord admitted = s.admitted_general();
  s.execute(admitted.id);
  const RunRecord done = s.wait_phase(admitted.id, RunPhase::completed);
  EXPECT_FALSE(done.error);
  EXPECT_EQ(done.steps[0].output->text, "All calm.");
  EXPECT_EQ(done.output.text, "All calm.");
  EXPECT_EQ(s.road.model->calls(), 2);
  EXPECT_EQ(s.road.notes->calls(), std::vector<std::string>{"notes.read"});

  // The result is kept under the step's turn key with the prompt the step was given.
  const auto kept = s.record(runs::kTurnResultKind, admitted.id + "/think");
  ASSERT_TRUE(kept);
  const auto saved = VOK_MUST(vok_core::json::from_value<record::SavedResult>(*kept));
  EXPECT_EQ(saved.input, "Sum up the notes\n\nMind the dates");
  EXPECT_EQ(saved.answer, "All calm.");
  EXPECT_EQ(saved.conversation, admitted.steps[0].conversation);
  EXPECT_EQ(s.conversation(done, 0).turn_count, 1u);
  // Its call was made for the step's turn, in the step's own project.
  const auto calls = VOK_MUST(vok_runtime::engine::work_calls(
      *s.road.engine, admitted.steps[0].scope, admitted.id + "/think"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].action, "notes.read");
}

// A step's prompt long enough to be worked on, answered by one short line without a call:
// the line is the step's result after one model call, not a note the turn sends back.
TEST(StepTurn, AOneLineAnswerWithoutACallIsTheStepsResult) {
  StepRoad s(R"([{"content": "Done."}, {"content": "A second answer."}])");
  s.save(thinking_draft(
      "Go through every note of the project, sum up what each one says and list the dates "
      "they name in the order they fall"));
  const RunRecord admitted = s.admitted_general();
  s.execute(admitted.id);
  const RunRecord done = s.wait_phase(admitted.id, RunPhase::completed);
  EXPECT_FALSE(done.error);
  EXPECT_EQ(done.output.text, "Done.");
  EXPECT_EQ(s.road.model->calls(), 1);
}

TEST(StepTurn, EachBoundFileIsCopiedIntoTheStepAndNamedOnALineOfItsPrompt) {
  StepRoad s(kStepReads);
  auto file =
      vok_core::Artifact::create(vok_core::ArtifactId::of_bytes("plan"), vok_core::ArtifactKind(),
                                 "plan.md", 4, vok_core::Provenance());
  ASSERT_TRUE(s.road.store->projects().put_artifact("p", file));
  automation::Draft draft = thinking_draft();
  std::get<automation::action::Agent>(draft.steps[0].action)
      .inputs.push_back(automation::binding::Artifact{file.id.str()});
  s.save(std::move(draft));
  const RunRecord admitted = s.admitted_general();
  s.execute(admitted.id);
  s.wait_phase(admitted.id, RunPhase::completed);
  const auto kept = VOK_MUST(vok_core::json::from_value<record::SavedResult>(
      *s.record(runs::kTurnResultKind, admitted.id + "/think")));
  const record::ArtifactRef ref = record::ArtifactRef::of(file);
  EXPECT_EQ(kept.input,
            "Sum up the notes\n\nMind the dates\nart:" + ref.id + " plan.md (" + ref.kind + ")");
  EXPECT_TRUE(VOK_MUST(s.road.store->projects().get_artifact(admitted.steps[0].scope, ref.id)));
}

TEST(StepTurn, ACallOutsideTheRunsAuthorityIsDeniedAndTheTurnGoesOn) {
  StepRoad s(kStepWrites);
  s.save(thinking_draft("Write it down", "", {"notes.read"}));
  const RunRecord admitted = s.admitted_general();
  s.execute(admitted.id);
  const RunRecord done = s.wait_phase(admitted.id, RunPhase::completed);
  EXPECT_TRUE(s.road.notes->calls().empty());
  EXPECT_TRUE(done.questions.empty());
  EXPECT_EQ(done.output.text, "Written.");
}

TEST(StepTurn, AChangeBecomesARunQuestionAndRunsOnceThePersonAllowsIt) {
  StepRoad s(kStepWrites);
  s.save(thinking_draft("Write it down", "", {"notes.write"}));
  const RunRecord admitted = s.admitted_general();
  s.execute(admitted.id);
  const RunRecord waiting = s.wait_run(admitted.id, [](const RunRecord& r) {
    return r.phase == RunPhase::waiting_approval && !r.questions.empty();
  });
  ASSERT_EQ(waiting.questions.size(), 1u);
  const automation::RunQuestion q = waiting.questions.begin()->second;
  ASSERT_TRUE(q.action);
  EXPECT_EQ(q.action->action, "notes.write");
  EXPECT_EQ(q.action->project, admitted.steps[0].scope);
  EXPECT_TRUE(q.action->invocation);
  EXPECT_TRUE(s.road.notes->calls().empty());
  // Only this question's own answers are taken.
  EXPECT_EQ(runs::answer_question(*s.road.core, admitted.id, q.id, q.digest,
                                  ApprovalDecision::AllowSession)
                .error()
                .message(),
            "an execution approval applies only to this question");
  ASSERT_TRUE(runs::answer_question(*s.road.core, admitted.id, q.id, q.digest,
                                    ApprovalDecision::AllowOnce));
  const RunRecord done = s.wait_phase(admitted.id, RunPhase::completed);
  EXPECT_EQ(done.output.text, "Written.");
  EXPECT_EQ(s.road.notes->calls(), std::vector<std::string>{"notes.write"});
  EXPECT_EQ(done.questions.at(q.id).decision, ApprovalDecision::AllowOnce);
}

TEST(StepTurn, ADeniedChangeNeverRuns) {
  StepRoad s(kStepWrites);
  s.save(thinking_draft("Write it down", "", {"notes.write"}));
  const RunRecord admitted = s.admitted_general();
  s.execute(admitted.id);
  const RunRecord waiting = s.wait_run(admitted.id, [](const RunRecord& r) {
    return !r.questions.empty() && r.phase == RunPhase::waiting_approval;
  });
  const automation::RunQuestion q = waiting.questions.begin()->second;
  ASSERT_TRUE(
      runs::answer_question(*s.road.core, admitted.id, q.id, q.digest, ApprovalDecision::Deny));
  const RunRecord done = s.wait_end(admitted.id);
  EXPECT_EQ(done.phase, RunPhase::completed);
  EXPECT_TRUE(s.road.notes->calls().empty());
  const auto calls = VOK_MUST(vok_runtime::engine::work_calls(
      *s.road.engine, admitted.steps[0].scope, admitted.id + "/think"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].status, vok_core::InvocationStatus::Denied);
}

TEST(StepTurn, AGeneralStepDelegatesToAFrozenAgentAndWaitsForItsResult) {
  StepRoad s(R"([
    {"tool_calls": [{"name": "agents.delegate",
                     "arguments": {"to": "writer", "objective": "write the line"}}]},
    {"content": "The line is written."},
    {"content": "The writer wrote it."}
  ])");
  s.save(thinking_draft("Get the line written", "", {"agents.delegate"}));
  const RunRecord admitted = s.admitted(
      {{"think", automation::FrozenSelection{.model = "mock-script", .agent = std::nullopt}}},
      "r-1", {{"writer", spec::AgentSpec("writer").with_model("mock-script")}});
  s.execute(admitted.id);
  const RunRecord done = s.wait_phase(admitted.id, RunPhase::completed);
  EXPECT_EQ(done.output.text, "The writer wrote it.");
  EXPECT_EQ(s.road.model->calls(), 3);
  // The child ran as a task of the run, for the step, and its permits are all back.
  std::vector<record::TaskRecord> children;
  for (auto& t : VOK_MUST(record::load_tasks(*s.road.store, "p")).records)
    if (t.run == admitted.id) children.push_back(t);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].owner, "writer");
  EXPECT_EQ(children[0].result, "The line is written.");
  EXPECT_EQ(children[0].execution_step, "think");
  EXPECT_EQ(s.road.core->waits().capacity().available(), 8u);
}

TEST(StepTurn, AChangeLeftAwaitingApprovalIsCompletedWithTheAnswerBeforeTheTurn) {
  StepRoad s(R"([{"content": "Done after the review."}])");
  s.save(thinking_draft("Write it down", "", {"notes.write"}));
  const RunRecord admitted = s.admitted_general();
  // An earlier turn of the step recorded the change and waits for its answer.
  const std::string key = admitted.id + "/think";
  vok_core::json::Value input = vok_core::json::Value::object();
  input["text"] = "hi";
  const auto pending = VOK_MUST(vok_runtime::engine::pending_approval(
      s.road.engine->for_work(key), admitted.steps[0].scope, "notes.write", input));
  s.execute(admitted.id);
  const RunRecord waiting = s.wait_run(admitted.id, [](const RunRecord& r) {
    return r.phase == RunPhase::waiting_approval && !r.questions.empty();
  });
  const automation::RunQuestion q = waiting.questions.begin()->second;
  ASSERT_TRUE(q.action);
  EXPECT_EQ(q.action->invocation, pending.id.str());
  EXPECT_EQ(s.road.model->calls(), 0);
  ASSERT_TRUE(runs::answer_question(*s.road.core, admitted.id, q.id, q.digest,
                                    ApprovalDecision::AllowOnce));
  const RunRecord done = s.wait_phase(admitted.id, RunPhase::completed);
  EXPECT_EQ(done.output.text, "Done after the review.");
  EXPECT_EQ(s.road.notes->calls(), std::vector<std::string>{"notes.write"});
  EXPECT_EQ(s.road.model->calls(), 1);
  const auto calls =
      VOK_MUST(vok_runtime::engine::work_calls(*s.road.engine, admitted.steps[0].scope, key));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].status, vok_core::InvocationStatus::Ok);
}

// The person who allows everything at once.
class StepTurnAllow final : public vok_runtime::approval::Approver {
 public:
  std::optional<ApprovalDecision> decide(const vok_runtime::approval::ApprovalRequest&,
                                         const vok_os::sync::CancelToken&) override {
    return ApprovalDecision::AllowOnce;
  }
};

// A reviewed change that is allowed runs; a cancellation that comes while it runs decides the
// resumption as one that comes while the person is asked, though the change keeps its record.
TEST(StepTurn, AResumedChangeCancelledWhileItRunsEndsTheResumptionAsCancelled) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled while it runs" : "not cancelled");
    StepRoad s("[]");
    s.save(thinking_draft("Write it down", "", {"notes.write"}));
    RunRecord admitted = s.admitted_general();
    // Taken by this runtime's driver, as a run whose step resumes its changes is.
    admitted.phase = RunPhase::running;
    admitted.owner = automation::RunOwner::own(s.road.core->claimant().token);
    ASSERT_TRUE(s.in_tx([&](RecordTransaction& tx) -> Status {
      VOK_TRY(tx.put_record(automation::kRunKind, admitted.id,
                            VOK_TRY(vok_core::json::to_value(admitted))));
      return {};
    }));
    const std::string key = admitted.id + "/think";
    const std::string& scope = admitted.steps[0].scope;
    const auto engine = s.road.engine->for_work(key);
    const auto pending = VOK_MUST(vok_runtime::engine::pending_approval(
        engine, scope, "notes.write", vok_core::json::Value{{"text", "hi"}}));
    const vok_os::sync::CancelToken cancel;
    if (cancelled) s.road.notes->on_write = [cancel] { cancel.cancel(); };
    vok_runtime::approval::ApprovalGate gate(std::make_shared<StepTurnAllow>());
    const runs::RunGuard guard(s.road.core, admitted.id, true);

    const auto resumed = runs::resume_automation_actions(engine, scope, key, gate, guard, cancel);
    EXPECT_EQ(s.road.notes->calls(), std::vector<std::string>{"notes.write"});
    const auto calls = VOK_MUST(vok_runtime::engine::work_calls(*s.road.engine, scope, key));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].id, pending.id);
    EXPECT_EQ(calls[0].status, vok_core::InvocationStatus::Ok);
    if (cancelled) {
      ASSERT_FALSE(resumed);
      EXPECT_EQ(resumed.error().message(), "the execution was cancelled");
    } else {
      ASSERT_TRUE(resumed) << resumed.error().message();
      ASSERT_EQ(resumed->size(), 1u);
      EXPECT_EQ(resumed->front().status, vok_core::InvocationStatus::Ok);
    }
  }
}

// Two changes left awaiting approval: while the person is asked about the first, the second
// is run elsewhere, or begins to run. Each is read again before it is resumed, so it is never
// run twice nor run while it may be running.
TEST(StepTurn, EachChangeLeftAwaitingApprovalIsReadAgainBeforeItIsResumed) {
  struct Case {
    const char* name;
    vok_core::InvocationStatus meanwhile;
    RunPhase ended;
    std::optional<std::string> error;
    int model_calls;
  };
  const std::vector<Case> cases = {
      {"ran elsewhere", vok_core::InvocationStatus::Ok, RunPhase::completed, std::nullopt, 1},
      {"began to run", vok_core::InvocationStatus::Running, RunPhase::failed,
       "this action may already have run; review its result before continuing", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepRoad s(R"([{"content": "Done after the review."}])");
    s.save(thinking_draft("Write it down", "", {"notes.write"}));
    const RunRecord admitted = s.admitted_general();
    const std::string key = admitted.id + "/think";
    const std::string& scope = admitted.steps[0].scope;
    std::vector<vok_core::Invocation> pending;
    for (const char* text : {"one", "two"}) {
      vok_core::json::Value input = vok_core::json::Value::object();
      input["text"] = text;
      pending.push_back(VOK_MUST(vok_runtime::engine::pending_approval(
          s.road.engine->for_work(key), scope, "notes.write", input)));
    }
    s.execute(admitted.id);
    const RunRecord waiting = s.wait_question(admitted.id);
    const automation::RunQuestion q = waiting.questions.begin()->second;
    ASSERT_TRUE(q.action);
    // The question is asked with the action's own summary and grant class.
    EXPECT_EQ(q.action->summary, "Writes a note");
    EXPECT_EQ(q.action->grant_class, "notes.write");
    const auto asked = std::ranges::find(pending, q.action->invocation,
                                         [](const vok_core::Invocation& i) { return i.id.str(); });
    ASSERT_NE(asked, pending.end());
    vok_core::Invocation other = pending[asked == pending.begin() ? 1 : 0];
    other.status = c.meanwhile;
    ASSERT_TRUE(s.road.store->invocations().put(scope, other));
    ASSERT_TRUE(runs::answer_question(*s.road.core, admitted.id, q.id, q.digest,
                                      ApprovalDecision::AllowOnce));
    const RunRecord done = s.wait_phase(admitted.id, c.ended);
    EXPECT_EQ(done.error, c.error);
    // Only the change the person allowed ran here.
    EXPECT_EQ(s.road.notes->calls(), std::vector<std::string>{"notes.write"});
    EXPECT_EQ(s.road.model->calls(), c.model_calls);
    EXPECT_EQ(done.questions.size(), 1u);
  }
}

TEST(StepTurn, AChangeLeftRunningStopsTheStepBeforeItsTurn) {
  StepRoad s(kStepReads);
  s.save(thinking_draft());
  const RunRecord admitted = s.admitted_general();
  auto call = vok_core::Invocation::create("notes.write", vok_core::RiskTier::Mutate,
                                           vok_core::json::Value::object());
  call.status = vok_core::InvocationStatus::Running;  // and no process runs it
  call.work = admitted.id + "/think";
  ASSERT_TRUE(s.road.store->invocations().create(admitted.steps[0].scope, call));
  s.execute(admitted.id);
  const RunRecord done = s.wait_phase(admitted.id, RunPhase::failed);
  EXPECT_EQ(done.error, "an earlier action has no confirmed result; review it before continuing");
  EXPECT_EQ(s.road.model->calls(), 0);
}

// A resolver whose lanes answer with the road's model under another selection.
class RenamedLanes final : public Lanes {
 public:
  explicit RenamedLanes(std::shared_ptr<RoadModel> model) : model_(std::move(model)) {}
  Result<core::SharedModels> resolve(std::string_view, std::optional<std::string>,
                                     const vok_os::sync::CancelToken&) override {
    return lane_models(model_, "another-model");
  }

 private:
  std::shared_ptr<RoadModel> model_;
};

// A resolver whose lanes answer with a model that runs its tools itself.
class SelfRunningLanes final : public Lanes {
 public:
  Result<core::SharedModels> resolve(std::string_view, std::optional<std::string> spec,
                                     const vok_os::sync::CancelToken&) override {
    return std::make_shared<const core::AgentModels>(
        core::AgentModels{.account = "acct",
                          .model = spec.value_or(""),
                          .router = vok_runtime::router::ModelRouter(
                              std::make_shared<const core::elsewhere::Elsewhere>("its own tools")),
                          .capacity = {},
                          .session = nullptr});
  }
};

TEST(StepTurn, AStepWhoseFrozenModelCannotServeItFailsWithoutAModelCall) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<core::ModelResolver>(std::shared_ptr<RoadModel>)> lanes;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"another selection",
       [](std::shared_ptr<RoadModel> m) { return std::make_shared<RenamedLanes>(std::move(m)); },
       "the frozen model selection is unavailable"},
      {"tools run elsewhere",
       [](std::shared_ptr<RoadModel>) { return std::make_shared<SelfRunningLanes>(); },
       "the selected model cannot verify that all actions pass through this execution's "
       "approvals"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepRoad s(kStepReads, c.lanes);
    s.save(thinking_draft());
    const RunRecord admitted = s.admitted_general();
    s.execute(admitted.id);
    const RunRecord done = s.wait_phase(admitted.id, RunPhase::failed);
    EXPECT_EQ(done.error, c.error);
    // Refused before it began: the step never ran.
    EXPECT_EQ(done.steps[0].phase, StepPhase::pending);
    EXPECT_EQ(s.road.model->calls(), 0);
    EXPECT_EQ(s.conversation(done, 0).turn_count, 0u);
  }
}

// A resolver that cannot resolve an automation step's lane, and notes the lanes closed.
class RefusingLanes final : public Lanes {
 public:
  explicit RefusingLanes(std::shared_ptr<RoadModel> model) : model_(std::move(model)) {}
  Result<core::SharedModels> resolve(std::string_view lane, std::optional<std::string>,
                                     const vok_os::sync::CancelToken&) override {
    if (lane.find("/automation/") == std::string_view::npos) return lane_models(model_);
    return std::unexpected(OrchError::not_allowed("that model account is signed out"));
  }
  void close(std::string_view lane, const vok_os::sync::CancelToken&) override {
    std::lock_guard held(mutex_);
    closed_.emplace_back(lane);
  }
  std::vector<std::string> closed() {
    std::lock_guard held(mutex_);
    return closed_;
  }

 private:
  std::shared_ptr<RoadModel> model_;
  std::mutex mutex_;
  std::vector<std::string> closed_;
};

TEST(StepTurn, ALaneThatCannotBeResolvedIsClosedAndItsRefusalFailsTheStep) {
  std::shared_ptr<RefusingLanes> lanes;
  StepRoad s(kStepReads, [&](std::shared_ptr<RoadModel> model) {
    lanes = std::make_shared<RefusingLanes>(std::move(model));
    return lanes;
  });
  s.save(thinking_draft());
  const RunRecord admitted = s.admitted_general();
  s.execute(admitted.id);
  const RunRecord done = s.wait_phase(admitted.id, RunPhase::failed);
  EXPECT_EQ(done.error, "that model account is signed out");
  EXPECT_EQ(lanes->closed(), std::vector<std::string>{"p/automation/" + admitted.id + "/think"});
  EXPECT_EQ(s.road.model->calls(), 0);
}

// The result a stopped process retained for the step, before it recorded the turn.
void retain_step_result(StepRoad& s, const RunRecord& run, std::string input, std::string answer) {
  record::SavedResult kept;
  kept.conversation = run.steps[0].conversation;
  kept.input = std::move(input);
  kept.answer = std::move(answer);
  ASSERT_TRUE(s.in_tx([&](RecordTransaction& tx) -> Status {
    VOK_TRY(tx.insert_record(runs::kTurnResultKind, run.id + "/think",
                             VOK_MUST(vok_core::json::to_value(kept))));
    return {};
  }));
}

TEST(StepTurn, AResultRetainedBeforeARestartIsRecordedWithoutCallingTheModel) {
  StepRoad s(kStepReads);
  s.save(thinking_draft());
  const RunRecord admitted = s.admitted_general();
  retain_step_result(s, admitted, "Sum up the notes\n\nMind the dates", "Kept from before.");
  s.execute(admitted.id);
  const RunRecord done = s.wait_phase(admitted.id, RunPhase::completed);
  EXPECT_EQ(done.output.text, "Kept from before.");
  EXPECT_EQ(s.road.model->calls(), 0);
  EXPECT_TRUE(s.road.notes->calls().empty());
  EXPECT_EQ(s.conversation(done, 0).turn_count, 1u);
}

TEST(StepTurn, AResultRetainedForAnotherInputIsRefusedNotRunAgain) {
  StepRoad s(kStepReads);
  s.save(thinking_draft());
  const RunRecord admitted = s.admitted_general();
  retain_step_result(s, admitted, "Sum up the notes", "An answer to another prompt.");
  s.execute(admitted.id);
  const RunRecord done = s.wait_phase(admitted.id, RunPhase::failed);
  EXPECT_EQ(done.error, "the retained step result does not match its admitted input");
  EXPECT_EQ(s.road.model->calls(), 0);
  EXPECT_EQ(s.conversation(done, 0).turn_count, 0u);
}

TEST(StepTurn, CancellingTheRunDuringItsTurnStopsTheTurn) {
  StepRoad s(kStepReads);
  s.road.model->hold();
  s.save(thinking_draft());
  const RunRecord admitted = s.admitted_general();
  s.execute(admitted.id);
  s.road.model->wait_calls(1);
  ASSERT_TRUE(runs::cancel_run(*s.road.core, admitted.id));
  const RunRecord done = s.wait_phase(admitted.id, RunPhase::cancelled);
  EXPECT_EQ(done.steps[0].phase, StepPhase::cancelled);
  EXPECT_EQ(s.road.model->calls(), 1);
  // The turn stopped early: whatever it kept is not taken as the step's result.
  EXPECT_FALSE(done.steps[0].output);
}

// A run that its guard no longer lets go on while its turn runs (the frozen revision changed,
// the grant it names gone) has the turn cancelled: the guard keeps the refusal as its fault and
// the run fails with it. Nothing but that check would end the held model call; a run still
// going after a minute is cancelled so that the test ends, and fails.
TEST(StepTurn, ATurnWhoseRunIsNoLongerCurrentForItsGuardIsCancelled) {
  struct Case {
    const char* name;
    std::function<void(RunRecord&)> change;
    const char* refusal;
  };
  const Case cases[] = {
      {"the frozen revision changed", [](RunRecord& r) { r.revision.draft.name = "Changed"; },
       "the frozen revision changed"},
      {"the grant is gone", [](RunRecord& r) { r.activation = "ag-gone"; },
       "the activation grant is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepRoad s(kStepReads);
    s.road.model->hold();
    s.save(thinking_draft());
    const RunRecord admitted = s.admitted_general();
    s.execute(admitted.id);
    s.road.model->wait_calls(1);
    RunRecord changed = s.run(admitted.id);
    c.change(changed);
    ASSERT_TRUE(
        s.in_tx([&](RecordTransaction& tx) { return automation::save_run(tx, changed, kStart); }));
    const auto bound = vok_os::sync::Clock::now() + std::chrono::minutes(1);
    for (;;) {
      const RunRecord now = s.run(admitted.id);
      if (!automation::is_active(now.phase) && !now.owner) break;
      auto got = s.feed.recv_until(vok_os::sync::CancelToken::never(), bound);
      if (!got && got.error().reason == vok_os::sync::WaitError::timed_out) {
        ADD_FAILURE() << "the turn was not cancelled";
        ASSERT_TRUE(runs::cancel_run(*s.road.core, admitted.id));
        break;
      }
    }
    const RunRecord done = s.wait_end(admitted.id);
    EXPECT_EQ(done.phase, RunPhase::failed);
    EXPECT_EQ(done.error, c.refusal);
    EXPECT_EQ(done.steps[0].phase, StepPhase::failed);
    EXPECT_EQ(s.road.model->calls(), 1);
  }
}

// The program's stop during a step's model turn ends the driver's hold as any end does: nothing
// of the turn is retained or recorded, and the run is interrupted with no owner, for the person
// to execute again; its step left neither a result nor a call, so such a request's check keeps
// it interrupted for the person's review.
TEST(StepTurn, AStopOfTheProgramDuringAStepsTurnInterruptsTheRun) {
  StepRoad s(kStepReads);
  s.road.model->hold();
  s.save(thinking_draft());
  const RunRecord admitted = s.admitted_general();
  s.execute(admitted.id);
  s.road.model->wait_calls(1);
  vok_runtime::engine::stop_soon(*s.road.engine);
  s.road.core->run_drivers().wait_idle();
  const RunRecord left = s.run(admitted.id);
  EXPECT_EQ(left.phase, RunPhase::interrupted);
  EXPECT_EQ(left.error, runs::kStoppedUnconfirmed);
  EXPECT_FALSE(left.owner);
  EXPECT_EQ(left.steps[0].phase, StepPhase::running);
  EXPECT_FALSE(s.record(runs::kTurnResultKind, admitted.id + "/think"));
  EXPECT_EQ(s.conversation(left, 0).turn_count, 0u);
  // Not taken up by a start's recovery, which reads only the open runs.
  ASSERT_TRUE(runs::recover_runs(*s.road.core));
  EXPECT_EQ(s.run(admitted.id).phase, RunPhase::interrupted);
  // An explicit request's claim does not take the run: nothing of the step can be trusted.
  const auto claimed = runs::claim_run(*s.road.core, admitted.id);
  ASSERT_TRUE(claimed) << claimed.error().message();
  EXPECT_FALSE(claimed->taken);
  EXPECT_EQ(claimed->run.phase, RunPhase::interrupted);
  EXPECT_EQ(claimed->run.error, runs::kStepInterrupted);
  EXPECT_FALSE(claimed->run.owner);
}

// The program's stop while a step's change waits for the person's answer: the turn it cuts
// short leaves no result and no recorded turn, and the run goes on waiting, without owner, with
// its question and the change still pending. So the next start's turn completes the change with
// the answer (as a change left awaiting approval is) instead of ending the step on the half
// answer of the stopped turn.
TEST(StepTurn, AStopOfTheProgramWhileAChangeAwaitsItsAnswerLeavesTheStepToRunAgain) {
  StepRoad s(kStepWrites);
  s.save(thinking_draft("Write it down", "", {"notes.write"}));
  const RunRecord admitted = s.admitted_general();
  s.execute(admitted.id);
  const RunRecord waiting = s.wait_run(admitted.id, [](const RunRecord& r) {
    return r.phase == RunPhase::waiting_approval && !r.questions.empty();
  });
  vok_runtime::engine::stop_soon(*s.road.engine);
  s.road.core->run_drivers().wait_idle();
  const RunRecord left = s.run(admitted.id);
  EXPECT_EQ(left.phase, RunPhase::waiting_approval);
  EXPECT_FALSE(left.owner);
  EXPECT_EQ(left.steps[0].phase, StepPhase::running);
  EXPECT_EQ(left.questions, waiting.questions);
  EXPECT_FALSE(s.record(runs::kTurnResultKind, admitted.id + "/think"));
  EXPECT_EQ(s.conversation(left, 0).turn_count, 0u);
  EXPECT_TRUE(s.road.notes->calls().empty());
  const auto calls = VOK_MUST(vok_runtime::engine::work_calls(
      *s.road.engine, admitted.steps[0].scope, admitted.id + "/think"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].action, "notes.write");
  EXPECT_NE(calls[0].status, vok_core::InvocationStatus::Ok);
}

// Quiescing the orchestrator (the program's stop) while a one-step run's only step waits for
// its model: the run's hold ends, so it is interrupted, without owner, with the stop's error.
TEST(StepTurn, AQuiesceDuringAWaitingOneStepRunInterruptsIt) {
  StepRoad s(kStepReads);
  s.road.model->hold();
  automation::Draft one = thinking_draft();
  one.steps.pop_back();
  s.save(std::move(one));
  const RunRecord admitted = s.admitted_general();
  s.execute(admitted.id);
  s.road.model->wait_calls(1);
  {
    core::ProjectOrchestrator orchestrator(s.road.core, {});
    orchestrator.quiesce();
  }
  const RunRecord left = s.run(admitted.id);
  ASSERT_EQ(left.steps.size(), 1u);
  EXPECT_EQ(left.phase, RunPhase::interrupted);
  EXPECT_EQ(left.error, runs::kStoppedUnconfirmed);
  EXPECT_FALSE(left.owner);
}

// A step's turn runs by the orchestrator's step limit, never more than a step's own cap: a
// turn that reaches it keeps its result and fails the step as stopped early.
TEST(StepTurn, AStepsTurnTakesTheOrchestratorsStepLimitUpToItsOwnCap) {
  struct Case {
    std::uint64_t limit;
    std::size_t reads;
    std::size_t calls;
  };
  for (const Case c : {Case{1, 3, 1}, Case{40, runs::kStepTurnSteps + 2, runs::kStepTurnSteps}}) {
    std::string script = "[";
    for (std::size_t n = 0; n < c.reads; ++n)
      script += fmt::format(
          R"({{"tool_calls": [{{"name": "notes.read", "arguments": {{"path": "n{}"}}}}]}},)", n);
    script += R"({"content": "Read them all."}])";
    StepRoad s(script, {}, core::TurnLimits{.max_steps = c.limit});
    automation::Draft draft = thinking_draft();
    for (automation::AllowedAction& allowed : draft.authority.actions) allowed.per_run = 40;
    s.save(std::move(draft));
    const RunRecord admitted = s.admitted_general();
    s.execute(admitted.id);
    const RunRecord done = s.wait_phase(admitted.id, RunPhase::failed);
    EXPECT_EQ(s.road.notes->calls().size(), c.calls) << c.limit;
    ASSERT_TRUE(done.error) << c.limit;
    EXPECT_EQ(*done.error, "the step stopped before completion; its partial result is retained")
        << c.limit;
    EXPECT_TRUE(s.record(runs::kTurnResultKind, admitted.id + "/think")) << c.limit;
  }
}

// A step's turn retries its failed model calls as the orchestrator's settings for turns say.
TEST(StepTurn, AStepsTurnRetriesModelCallsByTheOrchestratorsPolicy) {
  struct Case {
    std::uint32_t retries;
    RunPhase phase;
    int calls;
  };
  for (const Case c : {Case{0, RunPhase::failed, 1}, Case{1, RunPhase::completed, 3}}) {
    SCOPED_TRACE(::testing::Message() << c.retries << " retries");
    const vok_model::resilience::RetryPolicy policy{.max_retries = c.retries,
                                                    .base_delay = std::chrono::nanoseconds(0),
                                                    .max_delay = std::chrono::nanoseconds(0),
                                                    .offline_window = std::chrono::nanoseconds(0)};
    StepRoad s(kStepReads, {}, core::TurnLimits{.retry = policy});
    s.road.model->fail_first(1, /*busy=*/true);
    s.save(thinking_draft());
    const RunRecord admitted = s.admitted_general();
    s.execute(admitted.id);
    (void)s.wait_phase(admitted.id, c.phase);
    EXPECT_EQ(s.road.model->calls(), c.calls);
  }
}

// A step's turn preloads actions and shows them as the orchestrator's settings for turns say.
TEST(StepTurn, AStepsTurnPreloadsAndListsActionsByTheOrchestratorsSettings) {
  struct Case {
    std::uint64_t preload;
    bool ready_list;
    bool offered;  // the notes' actions are offered from the first call
    bool listed;   // the model is told which actions are loaded
  };
  for (const Case c :
       {Case{2, true, true, true}, Case{2, false, true, false}, Case{0, true, false, false}}) {
    StepRoad s(kStepReads, {}, core::TurnLimits{.preload = c.preload, .ready_list = c.ready_list});
    s.save(thinking_draft());
    const RunRecord admitted = s.admitted_general();
    s.execute(admitted.id);
    (void)s.wait_phase(admitted.id, RunPhase::completed);
    const std::vector<std::string> tools = s.road.model->first_tools();
    const bool offered = std::ranges::any_of(
        tools, [](const std::string& name) { return name.starts_with("notes"); });
    EXPECT_EQ(offered, c.offered) << c.preload << " " << c.ready_list;
    EXPECT_EQ(s.road.model->first_text().contains(vok_runtime::harness::kReadyHeading), c.listed)
        << c.preload << " " << c.ready_list;
  }
}

}  // namespace
}  // namespace vok_orchestrate::testing
