// The approvals of an automation run's turns. Nobody sits at a chat window inside a run, so
// every action of a step that needs approval becomes a question retained on the run: the run
// goes to "waiting_approval", the question joins what waits for the person, and the action
// waits until an answer is stored, from any process that shares the store, also after a
// restart.
//
// `RunApprover` is the run's approver (the gate it sits in has no session grants and no
// lasting store, so nothing short-cuts a run's approval). Deciding a request:
//   1. retains its question in one change of the run by its owner: with a task, the task must
//      still serve this run's step in this runtime ("the approval task changed execution
//      ownership") in the request's project ("the approval belongs to another task context"),
//      and the request is stamped with the task's agent and id; a cancelled run is "the
//      execution was cancelled"; the request needs its project ("the approval has no execution
//      context") and its recorded call ("the approval has no stored action"). A question of
//      the same call is found again (its context and digest unchanged: "the retained approval
//      belongs to another execution context", "the retained approval changed") and keeps its
//      answer; otherwise a new one is retained with its index record, at most 1000 a run
//      ("this execution's approval limit was reached"). The run waits for approval.
//   2. waits `kRunPoll` (100 ms, run_news.hpp), whichever process answers, then checks the
//      guard is current and reads the run: cancelled or finished answers "deny"; the question
//      answered settles the run (back to "running" once no question of it is open) and
//      answers what the person chose, once every question of the run has its answer. An allowed
//      action is proved in that settlement's transaction to be still the pending call of the run's
//      running step inside its grant
//      (`RunGuard::verify_pending_approval`); a refusal there answers "deny" as a failure.
// Every failure answers "deny" and is recorded as the guard's fault ("could not retain
// automation approval: …", "could not read automation approval: …", "could not retain
// automation approval settlement: …", each also logged), so the step stops rather than going
// on without the action. A cancelled wait (the turn went) answers none.
//
// `automation_approvals` builds the gate (and the run's guard) of an orchestrated task's turn that
// works for a step of a run: the step whose receipt is the task, or which the task names as its
// execution step
// ("the task is not this execution's current step").
//
// `resume_automation_actions` runs before a step's turn, and before the turn of a task that
// works for a step (the task's id is its work key): the calls recorded under its work key
// that wait for approval are completed through the turn's gate (so an answer stored meanwhile
// is used, not asked again; "deny" is "the reviewed action was declined"; cancelled while the
// gate asks or while the action runs: "the execution was cancelled"); a call left running is "an
// earlier action has no confirmed result; review it before continuing"; the others stay as they
// are. Answers the calls recorded under the work key, which the turn is told were done before it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/invocation.hpp"
#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/runs/run_guard.hpp"
#include "vok_runtime/approval/approver.hpp"

namespace vok_runtime::approval {
class ApprovalGate;
}  // namespace vok_runtime::approval

namespace vok_runtime::engine {
class Engine;
}  // namespace vok_runtime::engine

namespace vok_orchestrate::runs {

class RunApprover final : public vok_runtime::approval::Approver {
 public:
  RunApprover(std::shared_ptr<core::Inner> core, std::string run, std::optional<std::string> task,
              std::shared_ptr<RunGuard> guard, std::size_t step);

  std::optional<vok_runtime::approval::ApprovalDecision> decide(
      const vok_runtime::approval::ApprovalRequest& request,
      const vok_os::sync::CancelToken& cancel) override;

 private:
  Result<std::string> retain(const vok_runtime::approval::ApprovalRequest& request);
  vok_runtime::approval::ApprovalDecision refuse(std::string_view what, const OrchError& error);

  std::shared_ptr<core::Inner> core_;
  std::string run_;
  std::optional<std::string> task_;
  std::shared_ptr<RunGuard> guard_;
  std::size_t step_;
};

// A fresh gate around a run's approver: no session grants, no lasting store.
std::shared_ptr<vok_runtime::approval::ApprovalGate> run_gate(
    std::shared_ptr<RunApprover> approver);

// What a task's turn for a step of a run asks through and its calls pass.
struct RunApprovals {
  std::shared_ptr<vok_runtime::approval::ApprovalGate> gate;
  std::shared_ptr<RunGuard> guard;
};
// The gate and guard of task `task`'s turn for its run `run` (see above).
Result<RunApprovals> automation_approvals(core::Inner& core, std::string_view run,
                                          std::string_view task);

// Completes the reviewed calls of a step's turn (see above).
Result<std::vector<vok_core::Invocation>> resume_automation_actions(
    const vok_runtime::engine::Engine& engine, std::string_view scope, std::string_view work,
    vok_runtime::approval::ApprovalGate& gate, const RunGuard& guard,
    const vok_os::sync::CancelToken& cancel);

}  // namespace vok_orchestrate::runs
