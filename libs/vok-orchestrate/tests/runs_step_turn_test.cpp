// An agent step of the general agent: one turn on the frozen model with the run's guard and
// approvals, its retained result, the reconciliation after a restart, and its cancellation.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runs_step_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/record/saved_result.hpp"

namespace vok_orchestrate::testing {
namespace {

using vok_runtime::approval::ApprovalDecision;
using vok_store::records::RecordTransaction;

constexpr const char* kReadThenAnswer = R"([
  {"tool_calls": [{"name": "notes.read", "arguments": {}}]},
  {"content": "All calm."}
])";

constexpr const char* kWriteThenAnswer = R"([
  {"tool_calls": [{"name": "notes.write", "arguments": {"text": "hi"}}]},
  {"content": "Written."}
])";

TEST(StepTurn, AGeneralStepIsOneTurnOnItsFrozenModelWhoseResultIsRetainedAndPassedOn) {
  StepRoad s(kReadThenAnswer);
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
  const auto calls =
      VOK_MUST(s.road.engine->work_calls(admitted.steps[0].scope, admitted.id + "/think"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].action, "notes.read");
}

TEST(StepTurn, ACallOutsideTheRunsAuthorityIsDeniedAndTheTurnGoesOn) {
  StepRoad s(kWriteThenAnswer);
  s.save(thinking_draft("Write it down", "", {"notes.read"}));
  const RunRecord admitted = s.admitted_general();
  s.execute(admitted.id);
  const RunRecord done = s.wait_phase(admitted.id, RunPhase::completed);
  EXPECT_TRUE(s.road.notes->calls().empty());
  EXPECT_TRUE(done.questions.empty());
  EXPECT_EQ(done.output.text, "Written.");
}

TEST(StepTurn, AChangeBecomesARunQuestionAndRunsOnceThePersonAllowsIt) {
  StepRoad s(kWriteThenAnswer);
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
  StepRoad s(kWriteThenAnswer);
  s.save(thinking_draft("Write it down", "", {"notes.write"}));
  const RunRecord admitted = s.admitted_general();
  s.execute(admitted.id);
  const RunRecord waiting = s.wait_run(
      admitted.id, [](const RunRecord& r) { return !r.questions.empty() && r.phase == RunPhase::waiting_approval; });
  const automation::RunQuestion q = waiting.questions.begin()->second;
  ASSERT_TRUE(
      runs::answer_question(*s.road.core, admitted.id, q.id, q.digest, ApprovalDecision::Deny));
  const RunRecord done = s.wait_end(admitted.id);
  EXPECT_EQ(done.phase, RunPhase::completed);
  EXPECT_TRUE(s.road.notes->calls().empty());
  const auto calls =
      VOK_MUST(s.road.engine->work_calls(admitted.steps[0].scope, admitted.id + "/think"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].status, vok_core::InvocationStatus::Denied);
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
    return std::make_shared<const core::AgentModels>(core::AgentModels{
        .account = "acct",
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
    StepRoad s(kReadThenAnswer, c.lanes);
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

// The result a stopped process retained for the step, before it recorded the turn.
void retain(StepRoad& s, const RunRecord& run, std::string input, std::string answer) {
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
  StepRoad s(kReadThenAnswer);
  s.save(thinking_draft());
  const RunRecord admitted = s.admitted_general();
  retain(s, admitted, "Sum up the notes\n\nMind the dates", "Kept from before.");
  s.execute(admitted.id);
  const RunRecord done = s.wait_phase(admitted.id, RunPhase::completed);
  EXPECT_EQ(done.output.text, "Kept from before.");
  EXPECT_EQ(s.road.model->calls(), 0);
  EXPECT_TRUE(s.road.notes->calls().empty());
  EXPECT_EQ(s.conversation(done, 0).turn_count, 1u);
}

TEST(StepTurn, AResultRetainedForAnotherInputIsRefusedNotRunAgain) {
  StepRoad s(kReadThenAnswer);
  s.save(thinking_draft());
  const RunRecord admitted = s.admitted_general();
  retain(s, admitted, "Sum up the notes", "An answer to another prompt.");
  s.execute(admitted.id);
  const RunRecord done = s.wait_phase(admitted.id, RunPhase::failed);
  EXPECT_EQ(done.error, "the retained step result does not match its admitted input");
  EXPECT_EQ(s.road.model->calls(), 0);
  EXPECT_EQ(s.conversation(done, 0).turn_count, 0u);
}

TEST(StepTurn, CancellingTheRunDuringItsTurnStopsTheTurn) {
  StepRoad s(kReadThenAnswer);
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

}  // namespace
}  // namespace vok_orchestrate::testing
