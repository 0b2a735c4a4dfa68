// Retaining, publishing and restoring the answer of conversation work; see results.hpp.
#include "vok_orchestrate/general/results.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "transact.hpp"
#include "vok_core/artifact.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/record/saved_result.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/record/tool_call.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/records/transaction.hpp"

namespace vok_orchestrate::general {

namespace json = vok_core::json;
using vok_store::records::RecordTransaction;

namespace {

// Reads the task inside the caller's transaction. An absent task is an UnknownTask error here,
// whereas task_failure() takes it to mean that there is no failure.
Result<record::TaskRecord> results_task(RecordTransaction& tx, std::string_view task) {
  const auto stored = VOK_TRY(tx.get_record(record::kTaskKind, task));
  if (!stored) return std::unexpected(OrchError(OrchError::UnknownTask{std::string(task)}));
  return VOK_TRY(json::from_value<record::TaskRecord>(*stored));
}

// Gives the run the answer as its output text when one of its steps carries `task` (the step's
// `receipt`); a run that has no step of the task is left as it is.
Status results_run_output(RecordTransaction& tx, const std::string& run_id, const std::string& task,
                          const std::string& answer) {
  const auto stored = VOK_TRY(tx.get_record(automation::kRunKind, run_id));
  if (!stored) return std::unexpected(OrchError::not_allowed("the execution is unavailable"));
  automation::Run run = VOK_TRY(json::from_value<automation::Run>(*stored));
  // Tested after the run has been read, so a missing or unreadable run is an error even for an
  // empty answer. An empty answer never replaces text that the run already has.
  if (answer.empty()) return {};
  if (std::none_of(run.steps.begin(), run.steps.end(),
                   [&](const automation::StepExecution& s) { return s.receipt == task; }))
    return {};
  run.output.text = answer;
  VOK_TRY(tx.put_record(automation::kRunKind, run_id, VOK_TRY(json::to_value(run))));
  return {};
}

// A turn that is not an object, lacks the key or holds something other than a string there does
// not match, so a malformed turn is treated as a conflict and not as the saved one.
bool results_same_text(const json::Value& turn, std::string_view key, const std::string& want) {
  if (!turn.is_object()) return false;
  const auto it = turn.find(key);
  return it != turn.end() && it->is_string() && it->get<std::string>() == want;
}

// The steps a restart may have left undone: the outputs, and the turn recorded once (or
// checked when it is there).
Status results_complete(core::Inner& core, std::string_view task,
                        const record::SavedResult& saved) {
  // Can be repeated without harm to the outputs, because publishing skips artifact ids that the
  // task already lists. It therefore runs without first asking how far the earlier attempt got.
  VOK_TRY(publish_work_outputs(core, task));
  const auto& engine = *core.engine();
  auto opened = VOK_TRY(vok_runtime::session::open_for_execution(engine, saved.conversation));
  if (!opened) return std::unexpected(OrchError::not_allowed("the work conversation was deleted"));
  vok_runtime::session::Session& conversation = *opened;
  // The project the conversation must belong to: the task's own execution scope, or the core's
  // project when the task has none. The same transaction confirms that the session record still
  // exists.
  const std::string expected =
      VOK_TRY(detail::transact(core, [&](RecordTransaction& tx) -> Result<std::string> {
        const record::TaskRecord t = VOK_TRY(results_task(tx, task));
        if (!VOK_TRY(tx.executions().session(saved.conversation)))
          return std::unexpected(OrchError::not_allowed("the saved conversation is unavailable"));
        return t.execution_scope.value_or(core.project());
      }));
  const auto project = VOK_TRY(conversation.execution_project(engine));
  if (project.str() != expected)
    return std::unexpected(
        OrchError::not_allowed("the work conversation belongs to another project"));
  // Turns are indexed from zero, so a count equal to the saved index means that this turn was
  // never recorded. With index 3 and turns 0 to 2 present the count is 3 and the turn is added
  // now; on a later call the count is 4 and the stored turn is compared instead, so it is not
  // added twice.
  if (conversation.record.turn_count == saved.index) {
    VOK_TRY(conversation.record_turn(engine, saved.input, saved.outcome()));
    return {};
  }
  const auto turn = VOK_TRY(
      detail::transact(core, [&](RecordTransaction& tx) -> Result<std::optional<json::Value>> {
        return VOK_TRY(tx.executions().turn(saved.conversation, saved.index));
      }));
  if (!turn) return std::unexpected(OrchError::not_allowed("the saved work turn is missing"));
  // The place is taken, so the turn there must be the saved one. A different input or answer means
  // that something else was recorded at this index, and it is refused rather than overwritten.
  if (conversation.record.turn_count <= saved.index ||
      !results_same_text(*turn, "input", saved.input) ||
      !results_same_text(*turn, "answer", saved.answer))
    return std::unexpected(
        OrchError::not_allowed("the saved result conflicts with this conversation"));
  return {};
}

}  // namespace

// Keeps the answer in steps whose order matters: the saved result first, then the outputs, the
// hook and the conversation turn. Once the saved result is stored, restore_work_result() can
// complete the outputs and the turn if this call stops partway.
Status save_work_result(core::Inner& core, std::string_view task,
                        vok_runtime::session::Session& conversation, std::string_view input,
                        const vok_runtime::harness::HarnessOutcome& outcome,
                        const RetainedHook& retained) {
  const record::SavedResult saved = record::SavedResult::capture(conversation, input, outcome);
  const json::Value value = VOK_TRY(json::to_value(saved));
  VOK_TRY(detail::transact(core, [&](RecordTransaction& tx) -> Status {
    const record::TaskRecord t = VOK_TRY(results_task(tx, task));
    // Only the runtime whose token is recorded as the task's execution owner may save, and only
    // for the conversation the task names. A runtime that has lost the task to another cannot
    // store its late answer.
    if (t.execution_owner != core.claimant().token || t.conversation != saved.conversation)
      return std::unexpected(OrchError::not_allowed("this runtime does not own the work result"));
    const auto stored = VOK_TRY(tx.get_record(record::kSavedResultKind, task));
    if (!stored) {
      VOK_TRY(tx.insert_record(record::kSavedResultKind, task, value));
    } else {
      // Saving the same result again passes, which lets a caller repeat the call. A different
      // result, or a stored one that cannot be read, is refused, so the first saved answer stands.
      const auto earlier = json::from_value<record::SavedResult>(*stored);
      if (!earlier || *earlier != saved)
        return std::unexpected(
            OrchError::not_allowed("this task already has another saved result"));
    }
    if (t.run) VOK_TRY(results_run_output(tx, *t.run, t.id, saved.answer));
    return {};
  }));
  VOK_TRY(publish_work_outputs(core, task));
  // The hook is optional. It runs once the result and its outputs are stored but before the turn
  // is recorded, so it has already run if recording the turn then fails.
  if (retained) retained();
  VOK_TRY(conversation.record_turn(*core.engine(), input, outcome));
  return {};
}

// Collects the files produced by the task's tool calls, adds references to them to the task's
// outputs, and then brings the runtime's copy of the task in line.
Status publish_work_outputs(core::Inner& core, std::string_view task) {
  // Under the state mutex across the transaction: no holder sees half the outputs.
  return core.live().commit([&](core::LiveTable::Mirror& mirror) -> Status {
    const record::TaskRecord published =
        VOK_TRY(detail::transact(core, [&](RecordTransaction& tx) -> Result<record::TaskRecord> {
          record::TaskRecord t = VOK_TRY(results_task(tx, task));
          std::string scope;
          if (t.execution_scope) {
            scope = *t.execution_scope;
          } else {
            // Without a scope of its own the task uses that of its owning agent, whose record id
            // is project and owner joined by a slash: project "p" and owner "a" give "p/a".
            const auto agent =
                VOK_TRY(tx.get_record(record::kAgentKind, core.project() + "/" + t.owner));
            if (!agent) return std::unexpected(OrchError(OrchError::UnknownAgent{t.owner}));
            scope = VOK_TRY(json::from_value<record::AgentRecord>(*agent)).scope;
          }
          for (const auto& call : VOK_TRY(tx.executions().invocations(scope, t.id))) {
            for (const auto& produced : call.produced) {
              const auto artifact = VOK_TRY(tx.executions().artifact(scope, produced.str()));
              if (!artifact)
                return std::unexpected(
                    OrchError::not_allowed("a produced work file is unavailable"));
              const vok_core::json::Value& meta = *artifact->meta;
              // For meta that is not an object both sides are end(), so the test fails and the
              // file is published like one without a "before" mark.
              if (const auto before = meta.is_object() ? meta.find("before") : meta.end();
                  before != meta.end() && before->is_boolean() && before->get<bool>())
                continue;  // the copy kept before a change stays with the work
              // A task outside a run also has the artifact itself put in the store; a task within
              // a run only gains the reference below.
              if (!t.run) VOK_TRY(tx.put_artifact(*artifact));
              record::ArtifactRef ref = record::ArtifactRef::of(*artifact);
              // An id that is already listed is skipped, whether it comes from an earlier call or
              // from two tool calls that produced the same file.
              if (std::none_of(t.outputs.begin(), t.outputs.end(),
                               [&](const record::ArtifactRef& o) { return o.id == ref.id; }))
                t.outputs.push_back(std::move(ref));
            }
          }
          VOK_TRY(tx.put_record(record::kTaskKind, t.id, VOK_TRY(json::to_value(t))));
          return t;
        }));
    // The runtime's copy takes the outputs and is saved in the save order: a copy of it taken
    // before (without them) and saved late is then older than this one and never written over
    // it, and a change saved meanwhile that the transaction did not read is written again.
    if (const auto copy = mirror.set_outputs(task, published.outputs))
      VOK_TRY(core.tasks().save_task(copy->first, copy->second));
    return {};
  });
}

// Gives nothing when no result was saved for the task. Otherwise it finishes the steps left undone
// and says how the task ended, without running the work again.
Result<std::optional<core::Final>> restore_work_result(core::Inner& core, std::string_view task) {
  const auto found = VOK_TRY(record::saved_result(core.store(), task));
  if (!found) return std::nullopt;
  const record::SavedResult& saved = *found;
  // A failure to complete is not returned as an error but as a Failed ending that still carries
  // the answer, so the user does not lose the text when only the conversation could not be saved.
  if (auto done = results_complete(core, task, saved); !done)
    return core::Final{
        .result = saved.answer,
        .error = fmt::format("the answer is retained but its conversation could not be saved: {}",
                             done.error().message()),
        .state = record::TaskState::Failed};
  // Tested after completion, so a cancelled result also has its outputs published and its turn
  // recorded before it is reported as cancelled.
  if (saved.cancelled) return core::Final::cancelled("cancelled");
  return core::Final{.result = saved.answer, .state = record::TaskState::Done};
}

// Drops the saved result once the task record itself holds it: the state must be Done and the
// result equal to the saved answer. In any other state, such as the Failed ending from
// restore_work_result(), the copy stays and a later restore can use it.
Status settle_work_result(core::Inner& core, std::string_view task) {
  return detail::transact(core, [&](RecordTransaction& tx) -> Status {
    const auto stored = VOK_TRY(tx.get_record(record::kSavedResultKind, task));
    if (!stored) return {};
    const auto saved = VOK_TRY(json::from_value<record::SavedResult>(*stored));
    const record::TaskRecord t = VOK_TRY(results_task(tx, task));
    if (t.state == record::TaskState::Done && t.result == saved.answer)
      (void)VOK_TRY(tx.delete_record(record::kSavedResultKind, task));
    return {};
  });
}

}  // namespace vok_orchestrate::general
