// Executing admitted work and the recovery check of submitted work (see execute.hpp).
#include "vok_orchestrate/general/execute.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "transact.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/general/state.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/queries.hpp"
#include "vok_store/records/transaction.hpp"

namespace vok_orchestrate::general {

namespace json = vok_core::json;
using vok_store::records::RecordTransaction;

namespace {

// Whether the automation run is this process's, live, not asked to stop, and at a running step
// of `task`: the step its receipt names, or the step the task names as its own.
bool execute_step_current(const automation::Run& run, std::string_view token,
                          const record::TaskRecord& task) {
  if (!run.owner || !run.owner->is_ours(token) || run.cancel_requested) return false;
  // A run that waits for an approval still counts as live; any other phase besides running ends
  // the check.
  if (run.phase != automation::RunPhase::running &&
      run.phase != automation::RunPhase::waiting_approval)
    return false;
  return std::ranges::any_of(run.steps, [&](const automation::StepExecution& step) {
    // The step itself must be running, so a step that has ended doesn't match even if its receipt
    // names this task.
    return step.phase == automation::StepPhase::running &&
           (step.receipt == task.id || (task.execution_step && step.id == *task.execution_step));
  });
}

}  // namespace

// Starts the agent task behind a receipt. Submission, task, agent and run are read and checked in
// one transaction, so the checks see one state of the store; the live objects are touched only
// after all of them have passed. The receipt returned is the stored one.
Result<admission::WorkReceipt> execute_work(core::Inner& core, std::string_view receipt) {
  struct Found {
    admission::WorkReceipt receipt;
    record::TaskRecord task;
    record::AgentRecord agent;
  };
  const Found found = VOK_TRY(detail::transact(core, [&](RecordTransaction& tx) -> Result<Found> {
    auto submission = VOK_TRY(read_submission(tx, receipt));
    if (!submission)
      return std::unexpected(OrchError::not_allowed("no work submission with that identity"));
    const admission::WorkReceipt& r = submission->receipt;
    // A receipt without a task is General work, which begin_general_work starts instead.
    if (!r.task) return std::unexpected(OrchError::not_allowed("General runs in its conversation"));
    const auto stored_task = VOK_TRY(tx.get_record(record::kTaskKind, *r.task));
    if (!stored_task) return std::unexpected(OrchError(OrchError::UnknownTask{*r.task}));
    auto task = VOK_TRY(json::from_value<record::TaskRecord>(*stored_task));
    // Agent records are keyed by project and name, so owner "ann" in project "p" is looked up as
    // "p/ann".
    const auto stored_agent =
        VOK_TRY(tx.get_record(record::kAgentKind, core.project() + "/" + task.owner));
    if (!stored_agent) return std::unexpected(OrchError(OrchError::UnknownAgent{task.owner}));
    auto agent = VOK_TRY(json::from_value<record::AgentRecord>(*stored_agent));
    // Suspended and Terminated are refused with different errors, so a caller can tell a paused
    // agent from one that has ended.
    if (agent.state == record::AgentState::Suspended)
      return std::unexpected(OrchError::not_allowed("the selected agent is paused"));
    if (agent.state == record::AgentState::Terminated)
      return std::unexpected(OrchError(OrchError::Terminated{agent.name}));
    // Only a task that belongs to an automation run is held to the run's current step. The
    // claimant token ties the run to this process, so a run owned by another one is refused.
    if (task.run) {
      const auto stored_run = VOK_TRY(tx.get_record(automation::kRunKind, *task.run));
      if (!stored_run)
        return std::unexpected(OrchError::not_allowed("the execution is unavailable"));
      const auto run = VOK_TRY(json::from_value<automation::Run>(*stored_run));
      if (!execute_step_current(run, core.claimant().token, task))
        return std::unexpected(
            OrchError::not_allowed("this task is outside the current automation step"));
    }
    // The link has to hold in both directions: the receipt names the task, and the task must name
    // this receipt and the same conversation. A task without a conversation is refused too.
    if (task.submission != r.id || !task.conversation || task.conversation != r.conversation)
      return std::unexpected(OrchError::not_allowed("the task no longer matches this submission"));
    return Found{r, std::move(task), std::move(agent)};
  }));

  // start() is given only the task's id, so the agent and the task are handed to the live core
  // before it is called. If it fails, both stay registered.
  core.live().adopt_agent(found.agent);
  core.tasks().add_task(found.task);  // an entry already there stays
  VOK_TRY(core.runs().start(found.task.id));
  return found.receipt;
}

// Decides whether submitted work may be continued without risking that an action happens twice. It
// works from the live task and agent entries and asks the engine for the calls made under the
// task's id.
Status check_work_recovery(core::Inner& core, std::string_view task) {
  std::string scope;
  record::TaskRecord record;
  {
    auto t = core.tasks().task(task);
    if (!t) return std::unexpected(OrchError(OrchError::UnknownTask{std::string(task)}));
    record = std::move(*t);
    const auto a = core.agents().agent(record.owner);
    if (!a) return std::unexpected(OrchError(OrchError::UnknownAgent{record.owner}));
    // The task's own execution scope wins over the agent's, and the calls are looked up under that
    // scope.
    scope = record.execution_scope.value_or(a->scope);
  }
  // Work that came from no submission, or that was never attempted, passes without asking the
  // engine.
  if (!record.submission || record.attempts == 0) return {};
  const auto calls = VOK_TRY(vok_runtime::engine::work_calls(*core.engine(), scope, record.id));
  for (const auto& call : calls) {
    // Calls of other risk tiers are passed over, whatever their outcome.
    if (call.risk != vok_core::RiskTier::Mutate) continue;
    // The outcome is unknown when a call is still recorded as running or ended as interrupted. A
    // mutating call "send" left in Running blocks the work; one that failed with a different error
    // has a known outcome and doesn't.
    const bool unknown = call.status == vok_core::InvocationStatus::Running ||
                         (call.error && *call.error == vok_core::invocation::kInterrupted);
    if (unknown)
      return std::unexpected(OrchError::not_allowed(
          fmt::format("{} may already have happened; check its result before continuing this work",
                      call.action)));
  }
  return {};
}

}  // namespace vok_orchestrate::general
