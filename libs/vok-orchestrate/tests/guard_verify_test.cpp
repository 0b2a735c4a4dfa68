// The run guard's proofs for the two actions automation execution finishes itself: a
// delegation must be the running call the guard reserved and still inside the grant, and the
// answer to a pending approval must still name the pending call of the run's running step,
// recorded under the frozen descriptor.
#include <gtest/gtest.h>

#include "guard_fixture.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/runs/approver.hpp"
#include "vok_runtime/approval/request.hpp"

namespace vok_orchestrate::testing {
namespace {

namespace json = vok_core::json;
using automation::Authority;
using vok_core::Invocation;
using vok_core::InvocationStatus;
using vok_core::RiskTier;
using vok_runtime::approval::ApprovalRequest;
using RunRecord = automation::Run;

struct VerifyGuard : Guarded, ::testing::Test {
  vok_core::ActionDescriptor delegate = descriptor_of("agents.delegate", RiskTier::Read);
  vok_core::ActionDescriptor write = descriptor_of("notes.write", RiskTier::Mutate);

  RunRecord delegating(bool activated) {
    Authority a;
    a.actions = {allow("agents.delegate"), allow("notes.write")};
    a.actions[0].inputs = {{"objective", automation::Bound(automation::bound::Free{})},
                           {"to", automation::Bound(automation::bound::Free{})}};
    RunRecord run =
        make_run("ar-1", a, {{delegate.name, delegate}, {write.name, write}}, activated);
    run.agents = {{"writer", spec::AgentSpec("writer")}};
    store_run(run);
    return run;
  }

  std::string verify_child(const Invocation& c, const json::Value& input) {
    const auto got = in_tx([&](vok_store::records::RecordTransaction& tx) -> Status {
      VOK_TRY(guard()->verify_child_call(tx, scope, c.id.str(), input));
      return {};
    });
    return got ? "" : got.error().message();
  }
  // A write of the running step's that waits for approval (its input {"i":1}), and the
  // request that asks for it.
  ApprovalRequest pending_write() {
    Invocation pending = call(write, json::Value{{"i", 1}});
    pending.status = InvocationStatus::PendingApproval;
    EXPECT_TRUE(folder.store->invocations().create(scope, pending));
    ApprovalRequest request;
    request.project = scope;
    request.invocation = pending.id.str();
    request.action = "notes.write";
    request.risk = RiskTier::Mutate;
    request.input = json::Value{{"i", 1}};
    return request;
  }
  std::string verify_approval(const ApprovalRequest& request) {
    const auto got = in_tx([&](vok_store::records::RecordTransaction& tx) -> Status {
      const RunRecord run = VOK_TRY(automation::load_run(tx, "ar-1"));
      return guard()->verify_pending_approval(tx, run, request);
    });
    return got ? "" : got.error().message();
  }
};

TEST_F(VerifyGuard, ADelegationIsTheRunningCallItsGuardReserved) {
  delegating(false);
  const auto g = guard();
  const json::Value input{{"to", "writer"}, {"objective", "draft it"}};
  const Invocation c = call(delegate, input);
  EXPECT_EQ(verify_child(c, input), "the delegation has no execution reservation");
  ASSERT_TRUE(g->prepare(scope, c));
  EXPECT_EQ(verify_child(c, input), "the delegation invocation is unavailable");
  ASSERT_TRUE(folder.store->invocations().create(scope, c));
  // Prepared, not started: the engine has not reported the call running.
  EXPECT_EQ(verify_child(c, input), "the delegation does not match its running invocation");
  ASSERT_TRUE(g->started(scope, c));
  EXPECT_EQ(verify_child(c, input), "");
  EXPECT_EQ(verify_child(c, json::Value{{"to", "writer"}, {"objective", "another"}}),
            "the delegation does not match its running invocation");
  // The target is tested against the run's frozen agents again.
  RunRecord run = VOK_MUST(in_tx(
      [&](vok_store::records::RecordTransaction& tx) { return automation::load_run(tx, "ar-1"); }));
  run.agents.clear();
  store_run(run);
  EXPECT_EQ(verify_child(c, input), "the delegation target was not approved for this execution");
}

TEST_F(VerifyGuard, AnAnswerNeedsThePendingCallOfTheRunningStep) {
  delegating(true);
  ApprovalRequest request = pending_write();
  EXPECT_EQ(verify_approval(request), "");

  struct Case {
    std::string_view name;
    std::function<void(ApprovalRequest&)> change;
    std::string_view refusal;
  };
  const Case cases[] = {
      {"no project", [](ApprovalRequest& r) { r.project.reset(); },
       "the approval has no execution context"},
      {"no invocation", [](ApprovalRequest& r) { r.invocation.reset(); },
       "the approval has no stored action"},
      {"unknown call", [](ApprovalRequest& r) { r.invocation = "i-none"; },
       "the approval's action is unavailable"},
      {"other input",
       [](ApprovalRequest& r) {
         r.input = json::Value{{"i", 2}};
       },
       "the approval no longer matches its pending action"},
      {"other risk", [](ApprovalRequest& r) { r.risk = RiskTier::Read; },
       "the approval no longer matches its pending action"},
      {"other task", [](ApprovalRequest& r) { r.task = "t-other"; },
       "the approval belongs to another work item"},
      {"another scope", [](ApprovalRequest& r) { r.project = "x-elsewhere"; },
       "this action belongs to a step that is no longer running"},
  };
  for (const Case& c : cases) {
    ApprovalRequest changed = request;
    c.change(changed);
    EXPECT_EQ(verify_approval(changed), c.refusal) << c.name;
  }

  // Recorded under another descriptor than the frozen one.
  Invocation other = call(write, json::Value{{"i", 3}});
  other.status = InvocationStatus::PendingApproval;
  other.descriptor = descriptor_of("notes.write", RiskTier::Observe).fingerprint();
  ASSERT_TRUE(folder.store->invocations().create(scope, other));
  ApprovalRequest redefined = request;
  redefined.invocation = other.id.str();
  redefined.input = json::Value{{"i", 3}};
  EXPECT_EQ(verify_approval(redefined), "the approval's action definition changed");

  // Once the step's work went to a task, a request without that task is outside the step.
  RunRecord run = VOK_MUST(in_tx(
      [&](vok_store::records::RecordTransaction& tx) { return automation::load_run(tx, "ar-1"); }));
  run.steps[0].receipt = "t-step";
  store_run(run);
  auto task = record::TaskRecord::queued("t-step", "p", "writer", spec::TaskSpec("write"),
                                         record::Origin::external(), spec::Budget{}, {});
  task.run = "ar-1";
  task.execution_step = "s1";
  task.execution_scope = scope;
  task.execution_owner = core->claimant().token;
  put(record::kTaskKind, task.id, VOK_MUST(json::to_value(task)));
  EXPECT_EQ(verify_approval(request), "the approval is outside its running step");
}

// The run's approver retains a question only for a request its guard finds to be the pending
// action of the running step: a request that no longer matches it asks nobody, is declined and
// is the run's fault.
TEST_F(VerifyGuard, AQuestionIsRetainedOnlyForTheRequestOfThePendingAction) {
  delegating(false);
  ApprovalRequest request = pending_write();
  request.input = json::Value{{"i", 2}};  // not what the pending action holds
  const auto approver_guard = guard();
  runs::RunApprover approver(core, "ar-1", std::nullopt, approver_guard, 0);
  vok_os::sync::CancelToken gone;
  gone.cancel();  // never wait for an answer here
  EXPECT_EQ(approver.decide(request, gone), vok_runtime::approval::ApprovalDecision::Deny);
  const RunRecord run = VOK_MUST(in_tx(
      [&](vok_store::records::RecordTransaction& tx) { return automation::load_run(tx, "ar-1"); }));
  EXPECT_TRUE(run.questions.empty());
  EXPECT_EQ(approver_guard->fault(),
            std::optional<std::string>("could not retain automation approval: the approval no "
                                       "longer matches its pending action"));
}

// A run keeps at most 1000 action questions: one more is refused and is the run's fault, while
// the request of an action already asked finds its question again, whatever their number.
TEST_F(VerifyGuard, ARunAsksAtMostAThousandQuestionsAndFindsAnAskedOneAgain) {
  RunRecord run = delegating(false);
  ApprovalRequest request = pending_write();
  for (std::size_t i = 0; i + 1 < automation::kMaxRunQuestions; ++i) {
    ApprovalRequest other = request;
    other.invocation = "other-" + std::to_string(i);
    automation::RunQuestion q =
        VOK_MUST(automation::RunQuestion::for_action(run.revision.digest, run.steps[0].id, other));
    run.questions.emplace(q.id, std::move(q));
  }
  const auto decide = [&](const std::shared_ptr<runs::RunGuard>& g) {
    runs::RunApprover approver(core, "ar-1", std::nullopt, g, 0);
    vok_os::sync::CancelToken gone;
    gone.cancel();  // never wait for an answer here
    return approver.decide(request, gone);
  };
  const auto stored = [&] {
    return VOK_MUST(in_tx([&](vok_store::records::RecordTransaction& tx) {
      return automation::load_run(tx, "ar-1");
    }));
  };
  // The thousandth is the request's own: it is found again, not refused.
  automation::RunQuestion own =
      VOK_MUST(automation::RunQuestion::for_action(run.revision.digest, run.steps[0].id, request));
  run.questions.emplace(own.id, own);
  store_run(run);
  const auto g = guard();
  EXPECT_NE(decide(g), vok_runtime::approval::ApprovalDecision::Deny);
  EXPECT_FALSE(g->fault()) << *g->fault();
  RunRecord asked = stored();
  EXPECT_EQ(asked.questions.size(), automation::kMaxRunQuestions);
  EXPECT_TRUE(asked.questions.contains(own.id));
  EXPECT_EQ(asked.phase, automation::RunPhase::waiting_approval);

  // The thousandth is another action's: the request is one too many, and the run's fault.
  run.questions.erase(own.id);
  ApprovalRequest last = request;
  last.invocation = "other-last";
  automation::RunQuestion extra =
      VOK_MUST(automation::RunQuestion::for_action(run.revision.digest, run.steps[0].id, last));
  run.questions.emplace(extra.id, extra);
  store_run(run);
  EXPECT_EQ(decide(g), vok_runtime::approval::ApprovalDecision::Deny);
  EXPECT_EQ(g->fault(), std::optional<std::string>("could not retain automation approval: "
                                                   "this execution's approval limit was "
                                                   "reached"));
  asked = stored();
  EXPECT_EQ(asked.questions.size(), automation::kMaxRunQuestions);
  EXPECT_FALSE(asked.questions.contains(own.id));
}

}  // namespace
}  // namespace vok_orchestrate::testing
