// An agent step of a named agent (see step_agent.hpp).
#include "vok_orchestrate/runs/step_agent.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/admit/records.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/event/orch_event.hpp"
#include "vok_orchestrate/general/execute.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/record/work_failure.hpp"
#include "vok_orchestrate/runs/driver.hpp"
#include "vok_orchestrate/runs/run_guard.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_orchestrate/runs/step_slots.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::runs {

namespace {

namespace json = vok_core::json;
using automation::Output;
using automation::Run;
using automation::StepExecution;
using automation::StepPhase;
using record::TaskRecord;
using record::TaskState;
using vok_store::records::RecordTransaction;

OrchError agent_refused(std::string_view text) {
  return OrchError::not_allowed(std::string(text));
}

// The submission and queued task of the step, inserted unless the step was admitted before.
Status agent_admit(core::Inner& core, const Run& frozen, std::size_t index, const Output& input,
                   const std::string& request, const std::string& task) {
  // The checks and both inserts are made in one change of the run. The frozen copy gives only the
  // id; everything else comes from the run handed to the callback.
  VOK_TRY(change_run(core, frozen.id, [&](RecordTransaction& tx, Run& run) -> Status {
    // Tested before the earlier submission is looked for, so a cancelled run is refused even when
    // its step was already admitted.
    if (run.cancel_requested) return std::unexpected(agent_refused(kExecutionCancelled));
    // The request id is derived from run and step, so a step executed again finds its submission
    // here and inserts nothing.
    if (VOK_TRY(tx.get_record(admission::kSubmissionKind, request))) return {};
    if (index >= run.steps.size()) return std::unexpected(unavailable());
    StepExecution& step = run.steps[index];
    const auto& action =
        std::get<automation::action::Agent>(run.revision.draft.steps[index].action);
    // Relies on run_step_task having found a selection with an agent for this step, as neither
    // lookup here has a refusal of its own.
    const automation::FrozenSelection& selection = run.selections.at(step.id);
    const spec::AgentSpec& agent = *selection.agent;

    spec::TaskSpec spec(action.prompt);
    spec.context = input.text;
    for (const record::ArtifactRef& file : input.files) spec.artifacts.push_back(file.id);
    spec.item = run.work;
    // A single attempt, unless the legacy settings below give another number.
    spec.max_attempts = 1;
    // The bound files first, then the legacy tasks this one comes after.
    std::vector<std::string> scopes{run.project};
    // Only earlier steps are searched. For index 2 the order is the project, step 0, step 1, and
    // the first scope that holds the id supplies the file.
    for (std::size_t i = 0; i < index; ++i) scopes.push_back(run.steps[i].scope);
    std::vector<vok_core::Artifact> artifacts;
    std::vector<record::ArtifactRef> inputs;
    for (const record::ArtifactRef& file : input.files) {
      std::optional<vok_core::Artifact> hit;
      for (const std::string& scope : scopes)
        if ((hit = VOK_TRY(tx.executions().artifact(scope, file.id)))) break;
      // One file that cannot be found refuses the step before anything has been inserted.
      if (!hit) return std::unexpected(agent_refused("an explicitly bound file is unavailable"));
      // The reference is taken first, because the next line moves the artifact away.
      inputs.push_back(record::ArtifactRef::of(*hit));
      artifacts.push_back(std::move(*hit));
    }
    spec::Budget budget = agent.budget;
    // Legacy settings apply to the one step they name; the other steps keep the agent's budget and
    // the defaults above.
    if (const auto& legacy = run.revision.legacy; legacy && legacy->step == step.id) {
      // Each task this one comes after must already have a record, otherwise the admission fails
      // with the id that is unknown.
      for (const std::string& after : legacy->after)
        if (!VOK_TRY(tx.get_record(record::kTaskKind, after)))
          return std::unexpected(OrchError(OrchError::UnknownTask{after}));
      spec.after = legacy->after;
      spec.budget = legacy->budget;
      spec.rules = legacy->rules;
      spec.work = legacy->work;
      spec.max_attempts = legacy->max_attempts;
      spec.retry_delay_ms = legacy->retry_delay_ms;
      // The task spec keeps the legacy budget as written, while the task record gets it combined
      // with the agent's. Without a legacy budget the record keeps the agent's alone.
      if (legacy->budget) budget = legacy->budget->or_else(agent.budget);
    }

    TaskRecord made = TaskRecord::queued(task, core.project(), agent.name, spec,
                                         record::Origin::external(), budget, std::move(inputs));
    // Task and submission name each other: the task holds the request id here, and the receipt
    // below holds the task id.
    made.submission = request;
    made.run = run.id;
    made.execution_scope = step.scope;
    made.execution_step = step.id;
    made.conversation = step.conversation;
    made.item = run.work;
    made.report_to.reset();
    admission::Submission submission{.receipt = {.id = request,
                                                 .project = core.project(),
                                                 .origin = std::string(kStepOrigin),
                                                 .request = turn_key(run.id, step.id),
                                                 .digest = run.revision.digest,
                                                 .conversation = step.conversation,
                                                 .work = run.work,
                                                 .task = task,
                                                 .turn = std::nullopt,
                                                 .model = selection.model,
                                                 .created_ms = run_now(core),
                                                 .sequence = 0,
                                                 .parent = general::WorkRunRef::automation(run.id)},
                                     .target = action.target,
                                     .spec = spec,
                                     .artifacts = std::move(artifacts),
                                     .rules = spec.rules,
                                     .agent = agent,
                                     .images = {}};
    // The task, the submission and the step's receipt and phase belong to the same change. The
    // early return above depends on it, since it takes a stored submission as proof that the task
    // was inserted too.
    VOK_TRY(tx.insert_record(record::kTaskKind, task, VOK_TRY(json::to_value(made))));
    VOK_TRY(
        tx.insert_record(admission::kSubmissionKind, request, VOK_TRY(json::to_value(submission))));
    step.receipt = task;
    step.phase = StepPhase::running;
    return {};
  }));
  return {};
}

// Reads the stored record, not the in-memory task table, so it also finds a task that this process
// does not hold. A missing record is an error, never an empty result.
Result<TaskRecord> agent_task(const core::Inner& core, const std::string& task) {
  const auto stored = VOK_TRY(core.store().records().get(record::kTaskKind, task));
  if (!stored) return std::unexpected(OrchError(OrchError::UnknownTask{task}));
  return VOK_TRY(json::from_value<TaskRecord>(*stored));
}

// The run's cancellation reaches the step's task as the person's cancel of it would: checked
// for this runtime's control of it, refused for a task this core does not hold, and given to
// the task's whole tree.
Status agent_cancel(core::Inner& core, const std::string& task) {
  VOK_TRY(core.owners().require_execution_control(task));
  if (!core.tasks().task(task)) return std::unexpected(OrchError(OrchError::UnknownTask{task}));
  core.tasks().cancel_tree(task, core::stop::Cancel{});
  return {};
}

}  // namespace

// Deterministic on purpose of repetition: the same run and step give the same id in any process,
// which is what lets agent_admit recognise a step it has admitted before.
std::string step_request(std::string_view run, std::string_view step) {
  return "wr-" + vok_core::hash::blake3_hex(turn_key(run, step));
}

// Hashes the request id, so run and step together fix the task id as well, and a restarted step
// can find its task without having kept the id.
std::string step_task(std::string_view request) {
  return "t-" + vok_core::hash::blake3_hex(request);
}

// Admits the step's task, starts it if nobody is running it, then polls the store until it
// settles. Calling it again for the same run and step joins the task that exists instead of making
// a second one.
Result<Output> run_step_task(core::Inner& core, const Run& run, std::size_t index,
                             const Output& input) {
  const StepExecution& step = run.steps[index];
  const auto selection = run.selections.find(step.id);
  // Must come before the admission, which uses the selection and its agent without testing them.
  if (selection == run.selections.end() || !selection->second.agent)
    return std::unexpected(agent_refused("the step has no frozen agent"));
  const std::string request = step_request(run.id, step.id);
  const std::string task = step_task(request);
  const RunGuard guard(arc(core), run.id, false);
  // Checked before the admission, so a run this guard no longer finds current gets no new task.
  VOK_TRY(guard.ensure_current());
  VOK_TRY(agent_admit(core, run, index, input, request, task));
  // A task admitted before and still to run is started; one that settled, or that a live
  // process holds, is only waited for.
  if (const TaskRecord admitted = VOK_TRY(agent_task(core, task));
      record::is_unfinished(admitted.state) && !core.tasks().task(task) &&
      !(admitted.execution_owner && admitted.pid &&
        vok_runtime::process::writer_alive(*admitted.pid, admitted.pid_start)))
    VOK_TRY(general::execute_work(core, request));
  const vok_os::sync::CancelToken& stop = core.run_drivers().stopping();
  for (;;) {
    // The run is read afresh on each round, so that a cancellation recorded after this call began
    // is noticed.
    const auto now = VOK_TRY(stored_run(core, run.id));
    if (!now) return std::unexpected(unavailable());
    // Cancelling does not end the wait. The loop goes on until the task has settled and its owner
    // is gone, and the task's own error then becomes the step's.
    if (now->cancel_requested) VOK_TRY(agent_cancel(core, task));
    VOK_TRY(guard.ensure_current());
    const TaskRecord record = VOK_TRY(agent_task(core, task));
    // Read again until it has settled and its lease is given back.
    if (record::is_finished(record.state) && !record.execution_owner) {
      // Only Done yields an output, with empty text if the task left no result. Any other finished
      // state is a refusal carrying the task's error.
      if (record.state == TaskState::Done)
        return Output{.text = record.result.value_or(""), .files = record.outputs};
      return std::unexpected(
          agent_refused(record.error.value_or("the agent did not complete its step")));
    }
    // When the drivers are stopping, only the wait ends here; this path does not cancel the task,
    // so a later call can join it again.
    if (stop.sleep_for(kAgentPoll)) return std::unexpected(agent_refused(kExecutionCancelled));
  }
}

}  // namespace vok_orchestrate::runs
