// Delegated children of an automation run (see children.hpp).
#include "vok_orchestrate/runs/children.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "vok_core/hash.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/project.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_orchestrate/admit/records.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/record/agent_state.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/runs/run_guard.hpp"
#include "vok_orchestrate/text.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::runs {

namespace json = vok_core::json;
using automation::Run;
using automation::RunPhase;
using automation::StepExecution;
using automation::StepPhase;
using record::TaskRecord;
using vok_store::records::RecordTransaction;

namespace {

// Marks the receipts of delegated work, whose request field holds the invocation that delegated
// it.
constexpr std::string_view kChildOrigin = "automation-child";
constexpr std::size_t kChildTitleChars = 120;

// The stored form of a delegation. The record is kept under the child task's id, and its digest
// lets a repeated call be told from a different brief under the same invocation.
constexpr auto kChildTable = json::record<Child>(
    "struct Child", json::field("run", &Child::run), json::field("step", &Child::step),
    json::field("parent", &Child::parent), json::field("invocation", &Child::invocation),
    json::field("digest", &Child::digest), json::field("receipt", &Child::receipt),
    json::field("task", &Child::task));

OrchError child_refused(std::string_view text) {
  return OrchError::not_allowed(std::string(text));
}

// An empty value means no such run, which the caller turns into its own refusal; a failed read or
// decode is an error.
Result<std::optional<Run>> child_run(RecordTransaction& tx, std::string_view id) {
  const auto value = VOK_TRY(tx.get_record(automation::kRunKind, id));
  if (!value) return std::optional<Run>();
  return std::optional(VOK_TRY(json::from_value<Run>(*value)));
}

Result<std::optional<TaskRecord>> child_task(RecordTransaction& tx, std::string_view id) {
  const auto value = VOK_TRY(tx.get_record(record::kTaskKind, id));
  if (!value) return std::optional<TaskRecord>();
  return std::optional(VOK_TRY(json::from_value<TaskRecord>(*value)));
}

// Finds the scope the delegation works in, which is where its files are looked up. Straight from a
// step's turn it is the step's scope; from a delegated task it is that task's own scope, so a
// grandchild draws on its parent's files and not on the step's.
Result<std::string> child_scope_in(RecordTransaction& tx, std::string_view run_id,
                                   std::string_view step,
                                   const std::optional<std::string>& parent) {
  const auto run = VOK_TRY(child_run(tx, run_id));
  if (!run) return std::unexpected(child_refused("the execution is unavailable"));
  const auto at =
      std::ranges::find_if(run->steps, [&](const StepExecution& s) { return s.id == step; });
  if (at == run->steps.end())
    return std::unexpected(child_refused("the execution step is unavailable"));
  if (!parent) return at->scope;
  const auto task = VOK_TRY(child_task(tx, *parent));
  if (!task) return std::unexpected(OrchError(OrchError::UnknownTask{*parent}));
  // A task id alone proves nothing about where the task runs, so a parent of another run or step
  // is refused before its scope is given out.
  if (task->run != run_id || task->execution_step != step)
    return std::unexpected(child_refused("the parent belongs to another execution step"));
  if (!task->execution_scope)
    return std::unexpected(child_refused("the parent has no execution scope"));
  return *task->execution_scope;
}

// What a delegation asks, read from the call's input (the target checked apart).
struct Brief {
  // Required, and kept as written: trimming is used just to refuse a blank one.
  std::string objective;
  // Empty when the input has no context or one that is not a string.
  std::string context;
  // Artifact ids with their "art:" prefixes removed, in the order given.
  std::vector<std::string> files;
};

Result<Brief> child_brief(const json::Value& input) {
  Brief out;
  // Null for a missing key and also for input that is not an object, so such input ends at the
  // refusal for a missing objective and needs no test of its own.
  const auto field = [&](std::string_view key) -> const json::Value* {
    if (!input.is_object()) return nullptr;
    const auto it = input.find(key);
    return it == input.end() ? nullptr : &*it;
  };
  const json::Value* objective = field("objective");
  // The order matters: the type is tested before the string is read by reference. The size is
  // counted in bytes before trimming, so padding counts towards the limit.
  if (objective == nullptr || !objective->is_string() ||
      objective->get_ref<const std::string&>().size() > kMaxBriefBytes ||
      vok_core::text::trim_white_space(objective->get_ref<const std::string&>()).empty())
    return std::unexpected(child_refused("a delegation needs a brief of at most 8000 bytes"));
  out.objective = objective->get<std::string>();
  if (const json::Value* context = field("context"); context != nullptr && context->is_string()) {
    if (context->get_ref<const std::string&>().size() > kMaxChildContextBytes)
      return std::unexpected(child_refused("the delegation context is too long"));
    out.context = context->get<std::string>();
  }
  // Unlike the context, a file list of the wrong type is an error and is not ignored.
  if (const json::Value* files = field("artifacts"); files != nullptr) {
    out.files = VOK_TRY(json::from_value<std::vector<std::string>>(*files));
    if (out.files.size() > kMaxChildFiles)
      return std::unexpected(child_refused("delegate at most 32 explicit files"));
    for (std::string& id : out.files) {
      // `ref` looks into `id`, so a separate string is made before `id` is overwritten. Repeated
      // prefixes go too: "art:art:x" becomes "x".
      std::string_view ref = id;
      while (ref.starts_with("art:")) ref.remove_prefix(4);
      id = std::string(ref);
    }
  }
  return out;
}

// The checks of the delegating task (its record as stored).
Status child_parent_checks(RecordTransaction& tx, const core::Inner& core, const Run& run,
                           std::string_view step, std::string_view scope, const TaskRecord& task,
                           std::string_view target) {
  // The scope was read in an earlier transaction. Comparing it with the task as stored now catches
  // a parent that changed in between.
  if (task.run != run.id || task.execution_scope != scope || task.execution_step != step)
    return std::unexpected(child_refused("the delegation parent changed"));
  // The permission to delegate comes from the agent as frozen in the run, not from its present
  // record.
  const auto owner = run.agents.find(task.owner);
  if (owner == run.agents.end())
    return std::unexpected(child_refused("the parent agent was not approved"));
  if (!owner->second.may_delegate(target) || record::is_finished(task.state) ||
      task.execution_owner != core.claimant().token)
    return std::unexpected(child_refused("this parent cannot delegate to that agent"));
  // Counts the children already recorded: with a limit of 2 and two children the next is refused.
  // Without a limit the budget sets no bound here.
  if (const auto limit = task.budget.max_delegations; limit && task.children.size() >= *limit)
    return std::unexpected(child_refused("the parent's delegation budget was reached"));
  // The chain up from the delegating task: every task of this run and step, none of the
  // target's, and the child at most on the last level.
  std::optional<TaskRecord> at = task;
  // `examined` counts the tasks seen, starting with the delegating one, and the child would be one
  // level more. With the limit at eight, a chain of seven reaches its top and passes, making the
  // child the eighth; in a chain of eight the seventh task still has a parent, and 7 + 1 ends the
  // walk in refusal. The bound also ends a chain that loops.
  for (std::size_t examined = 1;; ++examined) {
    // The first pass looks at the delegating task itself, so an agent cannot delegate to itself
    // either.
    if (at->owner == target || at->run != run.id || at->execution_step != step) break;
    // The single way to success: the top of the chain was reached with each task on the way
    // accepted. An ancestor that is missing from the store leads to the refusal below.
    if (!at->parent) return {};
    if (examined + 1 >= kMaxChildLevels) break;
    const std::string up = *at->parent;
    at = VOK_TRY(child_task(tx, up));
    if (!at) break;
  }
  return std::unexpected(
      child_refused("delegation would repeat an ancestor or exceed eight levels"));
}

struct ChildMade {
  AdmittedChild admitted;
  std::optional<TaskRecord> parent;  // the delegating task as written
};

// Checks the delegation and writes the child through one transaction: its project, session, task,
// submission and child record, and the longer list of children on the delegating task. A call made
// before returns the ids it was given then and writes nothing.
Result<ChildMade> child_transaction(RecordTransaction& tx, core::Inner& core,
                                    std::string_view run_id, std::string_view step,
                                    const std::optional<std::string>& parent,
                                    std::string_view invocation, const json::Value& input,
                                    std::string_view scope, const std::string& digest,
                                    const std::string& task_id, const std::string& receipt_id,
                                    bool reserved) {
  // The run as its guard reads it: driven by this runtime, open and not asked to stop; for a
  // reserved call also the running delegation its guard reserved, inside the grant.
  const RunGuard guard(arc(core), std::string(run_id), !parent);
  const Run run = reserved ? VOK_TRY(guard.verify_child_call(tx, scope, invocation, input))
                           : VOK_TRY(guard.load_in(tx));
  const auto at =
      std::ranges::find_if(run.steps, [&](const StepExecution& s) { return s.id == step; });
  if (at == run.steps.end() || at->phase != StepPhase::running)
    return std::unexpected(child_refused("delegation is outside the current step"));
  // Waiting for approval is allowed as well, because a question about one action puts the whole
  // run in that phase while its step is still running.
  if (run.phase != RunPhase::running && run.phase != RunPhase::waiting_approval)
    return std::unexpected(child_refused("this execution is not running"));

  // The task id is derived from run and invocation, so a repeated call lands on the same record.
  // An equal digest returns the earlier ids; another digest is refused, since one invocation
  // cannot stand for two briefs. Coming before the target checks, this still answers when the
  // agent was suspended after the child was admitted.
  if (const auto earlier = VOK_TRY(tx.get_record(kChildKind, task_id))) {
    const Child child = VOK_TRY(json::from_value<Child>(*earlier));
    if (child.digest != digest)
      return std::unexpected(child_refused("this delegation identity names another brief"));
    // No parent is given back, which tells admit() that the live list of children needs no change.
    return ChildMade{.admitted = {.receipt = child.receipt, .task = child.task},
                     .parent = std::nullopt};
  }

  const auto to = input.is_object() ? input.find("to") : input.end();
  if (!input.is_object() || to == input.end() || !to->is_string())
    return std::unexpected(child_refused("choose an approved agent"));
  const std::string target = to->get<std::string>();
  // The run's frozen agents decide who may be chosen and with which spec. The agent's present
  // record, read next, is consulted for its state alone.
  const auto frozen = run.agents.find(target);
  if (frozen == run.agents.end())
    return std::unexpected(child_refused("the delegation target was not approved"));
  const auto agent_value = VOK_TRY(
      tx.get_record(record::kAgentKind, record::AgentRecord::record_id(core.project(), target)));
  if (!agent_value) return std::unexpected(OrchError(OrchError::UnknownAgent{target}));
  const auto agent = VOK_TRY(json::from_value<record::AgentRecord>(*agent_value));
  if (agent.state == record::AgentState::Suspended || agent.state == record::AgentState::Terminated)
    return std::unexpected(child_refused("the selected agent is unavailable"));

  std::optional<TaskRecord> delegating;
  // The delegating task is read in this transaction and kept, so the child is later added to the
  // list of children as it stands now.
  if (parent) {
    delegating = VOK_TRY(child_task(tx, *parent));
    if (!delegating) return std::unexpected(OrchError(OrchError::UnknownTask{*parent}));
    VOK_TRY(child_parent_checks(tx, core, run, step, scope, *delegating, target));
  }

  const Brief brief = VOK_TRY(child_brief(input));
  std::vector<vok_core::Artifact> files;
  // Each file must exist in the delegation's own scope; one missing file refuses the whole
  // delegation, before a project or session is created.
  for (const std::string& id : brief.files) {
    auto found = VOK_TRY(tx.executions().artifact(scope, id));
    if (!found)
      return std::unexpected(child_refused("an explicitly delegated file is unavailable"));
    files.push_back(std::move(*found));
  }
  std::vector<std::string> ids;
  std::vector<record::ArtifactRef> refs;
  // Ids and references are taken here, while `files` is intact; it is moved into the submission
  // further down.
  for (const vok_core::Artifact& a : files) {
    ids.push_back(a.id.str());
    refs.push_back(record::ArtifactRef::of(a));
  }
  spec::TaskSpec task_spec = spec::TaskSpec(brief.objective)
                                 .with_context(brief.context)
                                 .with_artifacts(std::move(ids))
                                 .with_item(run.work);
  // Set before the spec is copied into both the task and the submission, so the two agree on a
  // single attempt.
  task_spec.max_attempts = 1;

  // The child gets a project of its own under the core's project. Its id becomes the child's
  // execution scope, and so the place where the child's own delegations look for files.
  const auto place = vok_core::project::Project::create(brief.objective, "")
                         .with_parent(vok_core::ProjectId(core.project()));
  VOK_TRY(tx.executions().create_project(place));
  const spec::AgentSpec& target_spec = frozen->second;
  // The conversation lives in the child's new project and starts with the model of the frozen
  // spec. It carries the run's work item, as the task and the receipt do.
  auto conversation = vok_runtime::session::SessionRecord::empty(
      vok_core::SessionId::create(), place.id, vok_runtime::session::CarryPolicy{},
      target_spec.model);
  conversation.work_item = run.work;
  conversation.execution_managed = true;
  conversation.title = clip(brief.objective, kChildTitleChars);
  VOK_TRY(tx.executions().create_session(conversation.id.str(),
                                         VOK_TRY(json::to_value(conversation)),
                                         vok_store::SessionMark::automation_run));

  TaskRecord made = TaskRecord::queued(task_id, run.project, target, task_spec,
                                       record::Origin::external(), target_spec.budget, refs);
  // The receipt below dereferences the model, so this test has to come before it.
  if (!target_spec.model)
    return std::unexpected(child_refused("the child's frozen model is missing"));
  // These links are what other steps rely on: the parent for the walk up the chain, run and step
  // for finding the task's approvals, and the scope for its files. The submission field holds the
  // receipt id under which the submission is stored.
  made.parent = parent;
  made.run = run.id;
  made.execution_step = std::string(step);
  made.execution_scope = place.id.str();
  made.conversation = conversation.id.str();
  made.submission = receipt_id;
  made.item = run.work;

  const admission::WorkReceipt receipt{.id = receipt_id,
                                       .project = run.project,
                                       .origin = std::string(kChildOrigin),
                                       .request = std::string(invocation),
                                       .digest = digest,
                                       .conversation = conversation.id.str(),
                                       .work = run.work,
                                       .task = task_id,
                                       .turn = std::nullopt,
                                       .model = *target_spec.model,
                                       .created_ms = record::now_ms(),
                                       .sequence = 0,
                                       .parent = std::nullopt};
  const admission::Submission submission{.receipt = receipt,
                                         .target = admission::target::Agent{target},
                                         .spec = task_spec,
                                         .artifacts = std::move(files),
                                         .rules = {},
                                         .agent = target_spec,
                                         .images = {}};
  const Child child{.run = run.id,
                    .step = std::string(step),
                    .parent = parent,
                    .invocation = std::string(invocation),
                    .digest = digest,
                    .receipt = receipt_id,
                    .task = task_id};
  // New records are inserted, while the delegating task, which already exists, is put back in
  // changed form. Task and child record share one id under different kinds; the submission is kept
  // under the receipt id.
  VOK_TRY(tx.insert_record(record::kTaskKind, task_id, VOK_TRY(json::to_value(made))));
  VOK_TRY(tx.insert_record(admission::kSubmissionKind, receipt_id,
                           VOK_TRY(json::to_value(submission))));
  VOK_TRY(tx.insert_record(kChildKind, task_id, VOK_TRY(json::to_value(child))));
  if (delegating) {
    delegating->children.push_back(task_id);
    VOK_TRY(tx.put_record(record::kTaskKind, delegating->id, VOK_TRY(json::to_value(*delegating))));
  }
  return ChildMade{.admitted = {.receipt = receipt_id, .task = task_id},
                   .parent = std::move(delegating)};
}

}  // namespace

VOK_JSON_CODEC_FROM(Child, kChildTable)

std::string child_task_id(std::string_view run, std::string_view invocation) {
  // The same run and invocation give the same id: run "r1" and invocation "c7" hash the text
  // "r1/c7". A repeated call is recognised by this alone, so changing the text would make repeats
  // admit second children.
  std::string text(run);
  text += '/';
  text += invocation;
  return "t-" + vok_core::hash::blake3_hex(text);
}

// Identifies what was asked and from where. The parts form a JSON array such as
// ["r1","s1",null,{...}]; null keeps the parent's place when there is none, and the array keeps
// neighbouring parts from running together.
Result<std::string> delegation_digest(std::string_view run, std::string_view step,
                                      const std::optional<std::string>& parent,
                                      const json::Value& input) {
  json::Value parts = json::Value::array();
  parts.push_back(std::string(run));
  parts.push_back(std::string(step));
  parts.push_back(parent ? json::Value(*parent) : json::Value());
  parts.push_back(input);
  const std::string text = VOK_TRY(json::to_text(parts));
  return vok_core::hash::blake3_hex(text);
}

// Runs in a transaction of its own, so the scope can be out of date by the time it is used;
// child_parent_checks compares it again for a delegating task.
Result<std::string> parent_scope(core::Inner& core, std::string_view run, std::string_view step,
                                 const std::optional<std::string>& parent) {
  return core.store().records().transact(
      core.project(), [&](RecordTransaction& tx) { return child_scope_in(tx, run, step, parent); });
}

namespace {

// Works out the scope, digest and ids first, then admits the child in one transaction held inside
// a change of the live state. `reserved` chooses whether the run is read as part of a reserved
// call or by the plain load.
Result<AdmittedChild> admit(core::Inner& core, std::string_view run, std::string_view step,
                            const std::optional<std::string>& parent, std::string_view invocation,
                            const json::Value& input, bool reserved) {
  const std::string scope = VOK_TRY(parent_scope(core, run, step, parent));
  // The run's grant is still current, and no fault or unconfirmed change stands in its way.
  VOK_TRY(RunGuard(arc(core), std::string(run), !parent).ensure_current());
  const std::string digest = VOK_TRY(delegation_digest(run, step, parent, input));
  const std::string task_id = child_task_id(run, invocation);
  // Derived from the task id, which is itself derived from run and invocation, so a repeat
  // computes the same receipt id as well.
  const std::string receipt_id = "wr-" + vok_core::hash::blake3_hex(task_id);
  // The state is held across the transaction, also for a delegation straight from the step's
  // turn (which changes no live task): the state first, then the store, as every section takes
  // them.
  std::optional<ChildMade> made;
  // `made` is filled inside the change; a failure there returns from admit() at once, so it holds
  // a value when it is read at the end.
  VOK_TRY(core.live().commit([&](core::LiveTable::Mirror& mirror) -> Status {
    made = VOK_TRY(core.store().records().transact(core.project(), [&](RecordTransaction& tx) {
      return child_transaction(tx, core, run, step, parent, invocation, input, scope, digest,
                               task_id, receipt_id, reserved);
    }));
    // The live copy of the delegating task keeps its children as stored, and only them: the
    // rest of the copy written here was read from the store, behind a change the task's
    // driver made in memory and has yet to save (its outputs), which a whole replacement
    // would undo.
    if (made->parent) mirror.set_children(made->parent->id, made->parent->children);
    return {};
  }));
  return std::move(made->admitted);
}

}  // namespace

// Skips the proof of a reserved call: the run is loaded by its guard, and the other checks of the
// transaction still apply.
Result<AdmittedChild> admit_child_for_testing(core::Inner& core, std::string_view run,
                                              std::string_view step,
                                              const std::optional<std::string>& parent,
                                              std::string_view invocation,
                                              const json::Value& input) {
  return admit(core, run, step, parent, invocation, input, false);
}

// The invocation must be the running delegation reserved by the run's guard, with this same input
// and scope.
Result<AdmittedChild> admit_reserved_child(core::Inner& core, std::string_view run,
                                           std::string_view step,
                                           const std::optional<std::string>& parent,
                                           std::string_view invocation, const json::Value& input) {
  return admit(core, run, step, parent, invocation, input, true);
}

// Adapts two action descriptors for use inside a run and returns others unchanged. The descriptor
// is taken by value and handed back.
vok_core::ActionDescriptor run_descriptor(vok_core::ActionDescriptor descriptor) {
  if (descriptor.name == "agents.wait") {
    descriptor.summary = "read results from tasks delegated by this execution";
  } else if (descriptor.name == "agents.delegate") {
    // The schema admits just `true` for "wait" and gives it as the default, so a delegation inside
    // a run is described as one that waits for its result.
    json::Value wait = json::Value::object();
    wait["type"] = "boolean";
    wait["const"] = true;
    wait["default"] = true;
    wait["description"] = "wait for the delegated task's result";
    if (json::Value& schema = *descriptor.input_schema; schema.is_object())
      schema["properties"]["wait"] = std::move(wait);
  }
  return descriptor;
}

void cancel_run_tasks(core::Inner& core, std::string_view run) {
  // The ids are gathered first, so no task is cancelled during the walk over the tasks. A parent
  // and its child can both be listed, in which case the child's cancel may follow one that already
  // went down the parent's tree.
  std::vector<std::string> open;
  for (const TaskRecord& task : core.tasks().all())
    if (task.run == run && !record::is_finished(task.state)) open.push_back(task.id);
  for (const std::string& id : open) core.tasks().cancel_tree(id, core::stop::Cancel{});
}

}  // namespace vok_orchestrate::runs
