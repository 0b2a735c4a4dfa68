// The approvals of a run's turns (see approver.hpp).
#include "vok_orchestrate/runs/approver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_orchestrate/automation/run_question.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/runs/driver.hpp"
#include "vok_orchestrate/runs/run_news.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_orchestrate/runs/step_slots.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/approval/grant_class.hpp"
#include "vok_runtime/approval/preview.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/inputs.hpp"
#include "vok_runtime/engine/pending.hpp"
#include "vok_runtime/engine/queries.hpp"
#include "vok_runtime/engine/run.hpp"
#include "vok_runtime/engine/tools.hpp"
#include "vok_store/invocations.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::runs {

namespace {

namespace json = vok_core::json;
using automation::Run;
using automation::RunPhase;
using automation::RunQuestion;
using vok_core::InvocationStatus;
using vok_runtime::approval::ApprovalDecision;
using vok_runtime::approval::ApprovalGate;
using vok_runtime::approval::ApprovalRequest;
using vok_store::records::RecordTransaction;

OrchError approver_refused(std::string_view text) {
  return OrchError::not_allowed(std::string(text));
}

// Reads through the caller's transaction, so the task checked is the one that stands while the run
// is changed. A missing record comes back as an UnknownTask error, not as an empty value, and a
// record that does not decode is an error too.
Result<record::TaskRecord> approver_task(RecordTransaction& tx, std::string_view id) {
  const auto stored = VOK_TRY(tx.get_record(record::kTaskKind, id));
  if (!stored) return std::unexpected(OrchError(OrchError::UnknownTask{std::string(id)}));
  return VOK_TRY(json::from_value<record::TaskRecord>(*stored));
}

// Whether any question of the run waits for its answer.
bool approver_open(const Run& run) {
  // A run keeps questions in two places: action questions in its own map, and at most one question
  // on a step. Both have to be looked at, or the run would be set running again while a step still
  // waits for its answer.
  for (const auto& [id, question] : run.questions)
    if (!question.decision) return true;
  return std::ranges::any_of(run.steps, [](const automation::StepExecution& s) {
    return s.question && !s.question->decision;
  });
}

// Settles the run once every question has its answer; true when none is open. An allowed
// action is first proved, in the same transaction, to be still the pending call of the run's
// running step inside its grant (`RunGuard::verify_pending_approval`).
Result<bool> approver_settle(core::Inner& core, std::string_view run, const RunGuard& guard,
                             const ApprovalRequest* allowed) {
  // Set by reference from inside the change. If the change fails, VOK_TRY returns its error before
  // this value is read, so false means "answered, but others are open" and not "failed".
  bool settled = false;
  VOK_TRY(change_run(core, run, [&](RecordTransaction& tx, Run& r) -> Status {
    // A null `allowed` stands for a denial and skips the proof, so a denied question can settle
    // even when its call is no longer pending.
    if (allowed != nullptr) VOK_TRY(guard.verify_pending_approval(tx, r, *allowed));
    // With questions A and B and just A answered, B keeps the run open: the phase stays as it was
    // and false is returned. Once B has its answer too, the next caller sets the phase to running
    // and gets true.
    settled = !approver_open(r);
    if (settled) r.phase = RunPhase::running;
    return {};
  }));
  return settled;
}

}  // namespace

// `step` is an index into the run's steps, not a step id. Without a `task`, requests are kept as
// they came; with one, they are checked against that task's record and stamped with it.
RunApprover::RunApprover(std::shared_ptr<core::Inner> core, std::string run,
                         std::optional<std::string> task, std::shared_ptr<RunGuard> guard,
                         std::size_t step)
    : core_(std::move(core)),
      run_(std::move(run)),
      task_(std::move(task)),
      guard_(std::move(guard)),
      step_(step) {}

// Keeps the request in the run's record as a question, or finds the one already kept for the same
// invocation, and returns the question's id for decide() to poll. The checks and the write share
// one change of the run, so ownership, cancellation and the question limit are judged on the same
// stored state that is written.
Result<std::string> RunApprover::retain(const ApprovalRequest& request) {
  std::string id;
  VOK_TRY(change_run(*core_, run_, [&](RecordTransaction& tx, Run& run) -> Status {
    if (step_ >= run.steps.size()) return std::unexpected(unavailable());
    const automation::StepExecution& step = run.steps[step_];
    // The stamping below works on a copy; the caller's request stays untouched. What is kept in
    // the run, and later proved at settlement, is this copy.
    ApprovalRequest copy = request;
    if (task_) {
      // The task must name this run and this step, and its execution owner must be this runtime's
      // claimant token. A task taken over by another owner is refused here, before anything is
      // kept.
      const record::TaskRecord task = VOK_TRY(approver_task(tx, *task_));
      if (task.run != run.id || task.execution_step != step.id ||
          task.execution_owner != core_->claimant().token)
        return std::unexpected(approver_refused("the approval task changed execution ownership"));
      // The request's project is compared with the task's execution scope, not with the run's own
      // project. Agent and task are then overwritten from the stored record, so whatever the
      // request carried in those two fields does not count.
      if (copy.project != task.execution_scope)
        return std::unexpected(approver_refused("the approval belongs to another task context"));
      copy.agent = task.owner;
      copy.task = task.id;
    }
    // Tested before the search for a kept question, so a run asked to stop refuses a repeated
    // request as well as a new one.
    if (run.cancel_requested) return std::unexpected(approver_refused(kExecutionCancelled));
    // Only the request of the action that waits for it is asked (or found asked) at all.
    VOK_TRY(guard_->verify_pending_approval(tx, run, copy));
    // Asking again for the same invocation, as a resumed action does, must not add a second
    // question. Step questions and other entries without an action are passed over, and a match is
    // found by invocation, not by map key.
    for (const auto& [key, question] : run.questions) {
      if (!question.action || question.action->invocation != copy.invocation) continue;
      const ApprovalRequest& kept = *question.action;
      // The kept request is verified as well as the new one, because decide() later hands the kept
      // one to settlement as the action that was allowed.
      VOK_TRY(guard_->verify_pending_approval(tx, run, kept));
      if (kept.project != copy.project || kept.task != copy.task || kept.agent != copy.agent)
        return std::unexpected(
            approver_refused("the retained approval belongs to another execution context"));
      // The digest is computed afresh from the run's revision, the step id and the question
      // itself. If it differs from the stored one, an answer would apply to something other than
      // what was asked, so the question is refused and not reused.
      if (VOK_TRY(question.computed_digest(run.revision.digest, step.id)) != question.digest)
        return std::unexpected(approver_refused("the retained approval changed"));
      // This holds for a question that already has its answer too: the phase goes back to waiting,
      // and decide() finds the stored decision on its first read and settles it.
      run.phase = RunPhase::waiting_approval;
      id = question.id;
      return {};
    }
    // The limit is on the size of the map, so answered questions still in it count. A repeated
    // request has returned above and is not held to it.
    if (run.questions.size() >= automation::kMaxRunQuestions)
      return std::unexpected(approver_refused("this execution's approval limit was reached"));
    RunQuestion question = VOK_TRY(RunQuestion::for_action(run.revision.digest, step.id, copy));
    // The question is retained, and its id copied, before it is moved into the map; after the move
    // neither could be read from it.
    VOK_TRY(retain_question(tx, run, question));
    id = question.id;
    run.questions.emplace(id, std::move(question));
    run.phase = RunPhase::waiting_approval;
    return {};
  }));
  return id;
}

// Turns a failure into a denial, so an action does not run on an approval that could not be kept
// or read. The guard is given the same text as a fault, which tells this denial apart from one a
// person chose.
ApprovalDecision RunApprover::refuse(std::string_view what, const OrchError& error) {
  const std::string text = error.message();
  guard_->fail(fmt::format("{}: {}", what, text));
  vok_os::log::error(kRunsTarget, std::string(what), {{"run", run_}, {"error", text}});
  return ApprovalDecision::Deny;
}

// Keeps the request, then polls the stored run until its question is answered and the whole run
// can settle. An empty result means the wait was ended through `cancel`; a failure, a stale guard
// or a stopped run gives Deny.
std::optional<ApprovalDecision> RunApprover::decide(const ApprovalRequest& request,
                                                    const vok_os::sync::CancelToken& cancel) {
  auto retained = retain(request);
  if (!retained) return refuse("could not retain automation approval", retained.error());
  for (;;) {
    // The wait opens each pass, so both ways round the loop, no answer yet and an answer while
    // another question is open, go through it and its cancellation test. Moving it to the end
    // would let `continue` skip it.
    if (!wait_run_poll(cancel)) return std::nullopt;
    // The grant can lapse while a person thinks. The guard's own message is recorded as the fault,
    // without the log line that refuse() writes.
    if (auto current = guard_->ensure_current(); !current) {
      guard_->fail(current.error().message());
      return ApprovalDecision::Deny;
    }
    auto read = stored_run(*core_, run_);
    // A read that succeeded but found no run is turned into an error, so both cases take one path
    // and the double dereference below has a value.
    if (read && !*read) read = std::unexpected(unavailable());
    if (!read) return refuse("could not read automation approval", read.error());
    const Run& run = **read;
    // A stopped or finished run is an ordinary end: it denies without recording a fault on the
    // guard.
    if (run.cancel_requested || !automation::is_active(run.phase)) return ApprovalDecision::Deny;
    const auto found = run.questions.find(*retained);
    if (found == run.questions.end() || !found->second.decision) continue;
    const ApprovalDecision decision = *found->second.decision;
    // The request as retained (stamped with its task), or as it came.
    const ApprovalRequest& asked = found->second.action ? *found->second.action : request;
    // An allowed action is proved again in the settling transaction, because the call may have
    // changed since the question was asked. A denial passes null and needs no such proof.
    auto settled = approver_settle(*core_, run_, *guard_,
                                   decision == ApprovalDecision::Deny ? nullptr : &asked);
    if (!settled) return refuse("could not retain automation approval settlement", settled.error());
    // An answer alone does not release the caller. If A is answered while B is open, the thread
    // asking for A gets false here and polls on until B is answered as well, then returns A's
    // decision.
    if (*settled) return decision;
  }
}

std::shared_ptr<ApprovalGate> run_gate(std::shared_ptr<RunApprover> approver) {
  return std::make_shared<ApprovalGate>(std::move(approver));
}

// Builds the gate for one task's turn from the stored run. The approver and the returned value
// share one guard, so a fault recorded while an approval is awaited is seen by whoever holds the
// returned guard.
Result<RunApprovals> automation_approvals(core::Inner& core, std::string_view run,
                                          std::string_view task) {
  // Carries the run and the index out of the transaction together, since the index has meaning
  // just for that run's steps.
  struct Served {
    Run run;
    std::size_t step = 0;
  };
  const Served served = VOK_TRY(
      core.store().records().transact(core.project(), [&](RecordTransaction& tx) -> Result<Served> {
        Run loaded = VOK_TRY(automation::load_run(tx, run));
        const record::TaskRecord record = VOK_TRY(approver_task(tx, task));
        // A step fits when its receipt is the task's id, or when the task names this run and that
        // step. Delegated children match the second way: child_transaction writes both fields on
        // them.
        const auto at = std::ranges::find_if(loaded.steps, [&](const automation::StepExecution& s) {
          return s.receipt == record.id ||
                 (record.run == loaded.id && record.execution_step == s.id);
        });
        if (at == loaded.steps.end())
          return std::unexpected(approver_refused("the task is not this execution's current step"));
        // Worked out before the run is moved away, while the iterator and `begin()` still belong
        // to the same vector.
        const auto step = static_cast<std::size_t>(at - loaded.steps.begin());
        return Served{.run = std::move(loaded), .step = step};
      }));
  auto guard = std::make_shared<RunGuard>(arc(core), served.run.id, false);
  auto gate = run_gate(std::make_shared<RunApprover>(arc(core), served.run.id, std::string(task),
                                                     guard, served.step));
  return RunApprovals{.gate = std::move(gate), .guard = std::move(guard)};
}

namespace {

// The stored invocation `id`, or `gone` refused when there is none.
Result<vok_core::Invocation> approver_reread(const vok_runtime::engine::Engine& engine,
                                             std::string_view scope, std::string_view id,
                                             std::string_view gone) {
  // Two layers to unpack: the outer one is a failed read, passed on as its own error; the inner
  // one is a successful read that found nothing, refused with the caller's text.
  auto stored = engine.store()->invocations().get(scope, id);
  if (!stored) return std::unexpected(OrchError(std::move(stored).error()));
  if (!*stored) return std::unexpected(approver_refused(gone));
  return std::move(**stored);
}

// One reviewed action resumed: read again by its id, still this work's, not yet run, offered
// as it was reviewed and let through by the run's guard, asked of the gate again; then denied
// (the denied call, as read back) or run. A call finished meanwhile comes back as it is.
Result<vok_core::Invocation> resume_pending(const vok_runtime::engine::Engine& engine,
                                            std::string_view scope,
                                            const vok_core::Invocation& listed, ApprovalGate& gate,
                                            const vok_os::sync::CancelToken& cancel) {
  // The listed call supplies just its id. Earlier actions of the same list may have run, and waits
  // may have passed, since the list was read, so the decisions below rest on this fresh copy.
  const vok_core::Invocation call =
      VOK_TRY(approver_reread(engine, scope, listed.id.str(), "the pending action is unavailable"));
  if (call.work != engine.scope().work)
    return std::unexpected(approver_refused("the pending action belongs to another work item"));
  // Only a pending call goes on. A finished one is handed back for the caller to judge, and a
  // running one is refused because running it again could carry out its effect twice.
  switch (call.status) {
    case InvocationStatus::Ok:
    case InvocationStatus::Failed:
    case InvocationStatus::Denied:
      return call;
    case InvocationStatus::Running:
      return std::unexpected(approver_refused(
          "this action may already have run; review its result before continuing"));
    case InvocationStatus::PendingApproval:
      break;
  }
  const auto descriptor = vok_runtime::engine::tools(engine).descriptor(call.action);
  if (!descriptor)
    return std::unexpected(
        OrchError(vok_runtime::AgentError(vok_runtime::AgentError::UnknownAction{call.action})));
  // The fingerprint of the action as the engine offers it now must equal the one stored with the
  // call. A changed descriptor would mean the person reviewed something other than what would run.
  const auto fingerprint = vok_runtime::engine::descriptor_fingerprint(*descriptor);
  if (!fingerprint) return std::unexpected(OrchError(fingerprint.error()));
  if (call.descriptor != *fingerprint)
    return std::unexpected(approver_refused("the pending action changed since it was reviewed"));
  const vok_core::json::Value& input = *call.input;
  // The scope's guard is optional. It is asked before the gate, so an action it denies is refused
  // without troubling anyone for an approval, and the call stays pending.
  if (const auto& call_guard = engine.scope().guard) {
    const auto verdict = call_guard->check(call.action, input, &*descriptor);
    if (verdict.kind == vok_runtime::guard::Verdict::Kind::Deny)
      return std::unexpected(approver_refused(verdict.reason));
  }
  // Built from the call as read back, with risk and input as stored, while grant class and preview
  // are worked out anew. Agent and task are left unset; an approver that serves a task fills them
  // in when it keeps the request.
  ApprovalRequest request;
  request.invocation = call.id.str();
  request.project = std::string(scope);
  request.action = call.action;
  request.risk = call.risk;
  request.input = input;
  request.grant_class = vok_runtime::approval::grant_class_for(*descriptor, input);
  request.preview = vok_runtime::approval::preview_call(call.action, input);
  request.summary = descriptor->summary;
  request.ask_each_time = true;
  const auto answer = gate.check(request, cancel);
  // Cancellation is tested before the answer. A Deny that arrives together with a cancellation is
  // thus not written as a denial, and the call keeps its stored state.
  if (!answer || cancel.cancelled()) return std::unexpected(approver_refused(kExecutionCancelled));
  if (*answer == ApprovalDecision::Deny) {
    // `call` still says pending after this, so the record is read once more. The caller recognises
    // a declined action by the Denied status of what is returned.
    if (auto denied = vok_runtime::engine::deny_pending(engine, scope, call); !denied)
      return std::unexpected(OrchError(denied.error()));
    return approver_reread(engine, scope, call.id.str(), "the declined action is unavailable");
  }
  // Action, input and pending call come from the one copy the gate was asked about, so what runs
  // is what was approved.
  auto ran = vok_runtime::engine::run_action(engine,
                                             vok_runtime::engine::RunRequest{.project = scope,
                                                                             .action = call.action,
                                                                             .input = input,
                                                                             .gated = true,
                                                                             .approved = true,
                                                                             .pending = call},
                                             cancel);
  // A cancellation that came while the action ran decides as one that came while the gate
  // waited: the engine keeps the call's record as it finished, the turn does not go on.
  if (cancel.cancelled()) return std::unexpected(approver_refused(kExecutionCancelled));
  if (!ran) return std::unexpected(OrchError(ran.error()));
  return std::move(*ran);
}

}  // namespace

// Takes the work's pending calls one at a time in listed order and stops at the first refusal or
// error, leaving the later ones as they are. A resumed action that failed does not stop the walk;
// one that was declined does.
Result<std::vector<vok_core::Invocation>> resume_automation_actions(
    const vok_runtime::engine::Engine& engine, std::string_view scope, std::string_view work,
    ApprovalGate& gate, const RunGuard& guard, const vok_os::sync::CancelToken& cancel) {
  VOK_TRY(guard.ensure_current());
  const auto calls = vok_runtime::engine::work_calls(engine, scope, work);
  if (!calls) return std::unexpected(OrchError(calls.error()));
  for (const vok_core::Invocation& call : *calls) {
    if (call.status == InvocationStatus::Running)
      return std::unexpected(approver_refused(
          "an earlier action has no confirmed result; review it before continuing"));
    if (call.status != InvocationStatus::PendingApproval) continue;
    const vok_core::Invocation resumed = VOK_TRY(resume_pending(engine, scope, call, gate, cancel));
    if (resumed.status == InvocationStatus::Denied)
      return std::unexpected(approver_refused("the reviewed action was declined"));
    // Checked again after each resumed action, since the wait for an answer may have been long and
    // the grant may have changed before the next action is asked.
    VOK_TRY(guard.ensure_current());
  }
  // The first list was read before the actions ran and still shows them pending, so the results
  // are taken from a second read.
  const auto again = vok_runtime::engine::work_calls(engine, scope, work);
  if (!again) return std::unexpected(OrchError(again.error()));
  return *again;
}

}  // namespace vok_orchestrate::runs
