// Work admission on a core: the entry, its preparation and what a fresh admission mirrors;
// one-shot submissions; receipts; a task's frozen submission; pictures; see admit.hpp.
#include "vok_orchestrate/admit/admit.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_orchestrate/admit/transaction.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/result_chat.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/record/task_pictures.hpp"
#include "vok_orchestrate/record/tool_call.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/rules/rule_book.hpp"
#include "vok_runtime/session/attachments.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/projects.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::admission {

namespace json = vok_core::json;
using record::TaskRecord;
using vok_os::sync::CancelToken;

namespace {

OrchError admit_refused(std::string text) {
  return OrchError::not_allowed(std::move(text));
}

// An absent record comes back as an empty optional, apart from a store or decode error, so a
// caller can tell a key never admitted from one that could not be read.
Result<std::optional<Submission>> admit_read_submission(const core::Inner& core,
                                                        std::string_view key) {
  const auto value = VOK_TRY(core.store().records().get(kSubmissionKind, key));
  if (!value) return std::optional<Submission>();
  return VOK_TRY(json::from_value<Submission>(*value));
}

// The artifacts a request hands on: the task spec's own, then each "art:" reference of its
// objective and context not listed already, each resolved in the core's project.
Result<std::vector<vok_core::Artifact>> admit_artifacts(const core::Inner& core,
                                                        const spec::TaskSpec& spec) {
  // The listed artifacts keep their order and come first. A reference is compared by its text:
  // with `x` listed and `x`, `y` found, the result is `x`, `y`. Entries repeated in the spec's own
  // list stay repeated.
  std::vector<std::string> wanted = spec.artifacts;
  // The newline keeps the end of the objective and the start of the context from running together
  // into one reference.
  const auto found =
      VOK_TRY(vok_runtime::session::artifact_references(spec.objective + "\n" + spec.context));
  for (const std::string& ref : found)
    if (std::ranges::find(wanted, ref) == wanted.end()) wanted.push_back(ref);
  std::vector<vok_core::Artifact> out;
  out.reserve(wanted.size());
  for (const std::string& entry : wanted) {
    auto artifact = VOK_TRY(core.store().projects().resolve_artifact(core.project(), entry));
    // One entry that resolves to nothing refuses the whole request instead of being left out; this
    // runs before the admission transaction, so no record of the work exists yet.
    if (!artifact)
      return std::unexpected(admit_refused(fmt::format("no artifact `{}` to pass on", entry)));
    out.push_back(std::move(*artifact));
  }
  return out;
}

// The task spec's rule bindings, each pinned to the version of the stored set found now.
Result<std::vector<vok_core::rules::RuleBinding>> admit_rules(const core::Inner& core,
                                                              const spec::TaskSpec& spec) {
  const vok_runtime::rules::RuleBook book(core.engine()->store());
  std::vector<vok_core::rules::RuleBinding> out;
  out.reserve(spec.rules.size());
  for (const auto& binding : spec.rules) {
    const auto set = VOK_TRY(book.get(binding.ruleset, binding.version));
    if (!set)
      return std::unexpected(admit_refused(fmt::format("no rule set `{}`", binding.ruleset)));
    // Name and version are copied from the set that was read, not from the request, so the
    // submission keeps what was found at this moment. The scope stays the requested one here;
    // `prepare_submission` replaces it with the task's.
    out.push_back({.ruleset = set->name, .version = set->version, .scope = binding.scope});
  }
  return out;
}

// What a fresh admission made goes into the core's state and is announced, under the work
// table's commit order and the state mutex the transaction ran under; a task
// inserted claimed keeps its lease in its entry for the start that follows.
void admit_mirror(core::Inner& core, core::LiveTable::Mirror& live, const Admitted& made,
                  bool claimed) {
  // The board goes in before the item placed on it, and the task last, so state and events meet
  // each record after the one it refers to. `board` is filled when the transaction had to make the
  // project's first board.
  if (made.board) {
    live.put_board(*made.board);
    core.events().emit(event::kind::Board{*made.board, "user"});
  }
  if (made.item) {
    live.put_item(*made.item);
    core.events().emit(event::kind::Work{*made.item, "user"});
  }
  if (made.task) {
    // Without a claim the entry gets no lease. With one, the lease names this core's claimant,
    // matching the claim the transaction stamped into the stored task.
    live.replace_task(*made.task,
                      claimed ? std::optional(core::claimed_lease(core.claimant(), made.task->id))
                              : std::nullopt);
    core.events().emit(
        event::kind::TaskCreated{made.task->id, made.task->owner, made.task->origin, std::nullopt,
                                 record::clip(made.task->objective, 300), made.task->after});
  }
}

// Decides whether a repeated one-shot request carries the message its task was made from: owner,
// objective, context, thread, and the picture paths in order. Policies such as the budget or the
// tasks to wait for are not compared.
bool admit_same_message(const TaskRecord& task, std::string_view agent,
                        const spec::TaskSpec& spec) {
  if (task.owner != agent || task.objective != spec.objective || task.context != spec.context ||
      task.thread != spec.thread || task.images.size() != spec.images.size())
    return false;
  // The counts were found equal above, so one index is valid in both lists.
  for (std::size_t i = 0; i < task.images.size(); ++i)
    if (task.images[i].path != spec.images[i]) return false;
  return true;
}

}  // namespace

namespace {

// Carries each admission in this file: it derives the key, answers a repeat from the store,
// resolves agent, pictures, model, artifacts and rules without the state mutex, then runs the
// transaction under it. An empty optional with no error means busy. `start` asks for the task to
// be inserted already claimed by this core; `counted` receives the schedule whose run was counted.
Result<std::optional<WorkReceipt>> admit_prepared(
    core::Inner& core, const WorkTarget& target, const spec::TaskSpec& spec,
    std::string_view origin, std::string_view request, const std::optional<std::string>& selected,
    const CancelToken& cancel, const std::optional<ScheduleOccurrence>& occurrence,
    bool start = false, std::optional<schedule::ScheduleRecord>* counted = nullptr) {
  // The key and the digest do different jobs: the key says which request this is, from project,
  // origin and request; the digest says what it asks, from target, spec and selected execution.
  Prepared in{.key = VOK_TRY(identity(core.project(), origin, request)),
              .project = core.project(),
              .digest = VOK_TRY(request_digest(target, spec, selected)),
              .spec = spec,
              .selected = selected,
              .target = target,
              .origin = std::string(origin),
              .request = std::string(request),
              .occurrence = occurrence,
              .claim = start ? std::optional(core.claimant()) : std::nullopt};
  // A request admitted before: one read, nothing else. An occurrence's key names its slot,
  // whatever the schedule asks since: its stored receipt is the answer.
  if (auto stored = VOK_TRY(admit_read_submission(core, in.key))) {
    // For other requests, the stored project and digest must match, so a key used again with
    // different content is refused instead of being answered with the earlier receipt.
    if (!occurrence) VOK_TRY(check(*stored, in.project, in.digest));
    return std::move(stored->receipt);
  }
  // Whitespace alone counts as empty. The check stands after the stored read, so a repeat is
  // answered without being judged again.
  if (vok_core::text::trim_white_space(spec.objective).empty())
    return std::unexpected(admit_refused("a task needs an objective"));
  if (occurrence && !spec.images.empty())
    return std::unexpected(admit_refused("a schedule cannot carry pictures"));
  std::optional<std::string> model;
  std::string workspace = core.project();
  // A named agent supplies both the model and the workspace its pictures are read for. General
  // takes the model from the target and keeps the project as workspace.
  if (const auto* named = target.as_agent()) {
    // This read happens outside the transaction, so the agent can still change afterwards.
    // `admission_check_inputs` reads it again and refuses if it is gone, terminated or has another
    // spec; `in.agent` is the copy it compares with.
    const auto value = VOK_TRY(core.store().records().get(
        record::kAgentKind, record::AgentRecord::record_id(core.project(), named->name)));
    if (!value) return std::unexpected(OrchError(OrchError::UnknownAgent{named->name}));
    auto agent = VOK_TRY(json::from_value<record::AgentRecord>(*value));
    if (agent.state == record::AgentState::Terminated)
      return std::unexpected(OrchError(OrchError::Terminated{named->name}));
    // A program this app does not know is refused as such; one it runs cannot take the work.
    if (VOK_TRY(core.owners().worker_for(agent.spec.model)))
      return std::unexpected(
          admit_refused("this agent program cannot yet open an isolated work conversation"));
    model = agent.spec.model;
    workspace = agent.scope;
    in.agent = std::move(agent);
  } else {
    model = std::get<target::General>(target).model;
  }
  in.images = VOK_TRY(admit_images(core, spec, record::Origin::external(), workspace));
  // General work gets a conversation turn and no task record, so there would be nothing to carry
  // dependencies, rules, a budget, retries or an item. They are refused rather than silently
  // dropped.
  if (target.is_general() && (!spec.after.empty() || !spec.rules.empty() || spec.budget ||
                              spec.max_attempts || spec.retry_delay_ms || spec.work))
    return std::unexpected(
        admit_refused("General accepts conversation messages; task policies require an agent"));
  // The lane is named after the submission key, which keeps the model resolution of different
  // requests apart.
  if (const auto& resolver = core.agents().models()) {
    const std::string lane = core.project() + "/work/" + in.key;
    auto models = resolver->resolve(lane, model, cancel);
    if (models) in.model = resolver->selection_spec(**models);
    // The lane is closed before the result is tested, so a failed resolution closes it too.
    resolver->close(lane, cancel);
    if (!models) return std::unexpected(std::move(models).error());
  } else {
    // Without a resolver the model name is taken as given, and is empty when neither agent nor
    // target names one.
    in.model = model.value_or("");
  }
  // Artifacts and rules are resolved here and stored with the submission, so `prepare_submission`
  // later works from this answer and not from a new lookup.
  in.artifacts = VOK_TRY(admit_artifacts(core, spec));
  in.rules = VOK_TRY(admit_rules(core, spec));
  // The conversation a schedule's run reports to, before the state mutex is taken.
  if (occurrence && occurrence->report_to)
    VOK_TRY(core::check_result_chat(core, *occurrence->report_to));

  // Declared outside the callbacks because they report success or failure alone: the receipt is
  // handed out through this variable, and leaving it empty is how busy is told.
  std::optional<WorkReceipt> receipt;
  // The work table's commit order first, then the state: the lock order has the order before
  // the state mutex, and the boards and items this admission makes go into the state it holds.
  VOK_TRY(core.work().in_order([&]() -> Status {
    return core.live().commit([&](core::LiveTable::Mirror& live) -> Status {
      // Taken under the state mutex, so the activity that picks the board cannot change in this
      // state before the transaction uses it. A spec that names its item needs no board chosen.
      if (!spec.item) in.activity = live.activity();  // a new item's board is chosen by it
      // An occurrence's lateness is judged again at admission, on the orchestrator's clock.
      if (in.occurrence) in.occurrence->admitted = core.schedule_table().calendar().now_ms;
      // The transaction looks for the key again, since another caller may have admitted the same
      // request after the first read. State and events are touched after it returns, so a refused
      // or failed transaction announces nothing.
      Admitted made = VOK_TRY(core.store().records().transact(
          core.project(), [&](vok_store::records::RecordTransaction& tx) -> Result<Admitted> {
            return admit_in_transaction(tx, in);
          }));
      // Busy is decided before the transaction's first write, so there is nothing to mirror.
      // Returning success leaves `receipt` empty.
      if (made.busy()) return {};
      // `fresh` is false when the transaction found the submission already stored; its receipt is
      // still returned, but board, item and task are not announced a second time.
      if (made.fresh) admit_mirror(core, live, made, in.claim.has_value());
      // The schedule that counted the run is the state's with its task: whoever reads them
      // next sees the run counted on it.
      if (made.schedule) (void)live.put_schedule(*made.schedule, true);
      // Moved after the state has taken its copy. For an occurrence admitted earlier nothing is
      // counted again, so the caller gets an empty schedule with the stored receipt.
      if (counted) *counted = std::move(made.schedule);
      receipt = std::move(made.submission->receipt);
      return {};
    });
  }));
  return receipt;
}

}  // namespace

// Admits without a schedule and without a claim, so an agent's task is written queued. The caller
// must handle the empty optional, which means the item or its conversation is occupied.
Result<std::optional<WorkReceipt>> try_admit_work_context(
    core::Inner& core, const WorkTarget& target, const spec::TaskSpec& spec,
    std::string_view origin, std::string_view request, const std::optional<std::string>& selected,
    const CancelToken& cancel) {
  return admit_prepared(core, target, spec, origin, request, selected, cancel, std::nullopt);
}

// The origin is fixed to "schedule", so `request` alone must tell one occurrence of a project from
// another. The task is inserted claimed by this core, and `out.schedule` is set when this call
// counted the run.
Result<OccurrenceAdmission> try_admit_occurrence(core::Inner& core, const WorkTarget& target,
                                                 const spec::TaskSpec& spec,
                                                 std::string_view request,
                                                 const ScheduleOccurrence& occurrence) {
  OccurrenceAdmission out;
  // The token that is never cancelled means a model resolution begun here is not cut short by a
  // caller.
  out.receipt = VOK_TRY(admit_prepared(core, target, spec, "schedule", request, std::nullopt,
                                       CancelToken::never(), occurrence, true, &out.schedule));
  return out;
}

Result<WorkReceipt> admit_work_context(core::Inner& core, const WorkTarget& target,
                                       const spec::TaskSpec& spec, std::string_view origin,
                                       std::string_view request,
                                       const std::optional<std::string>& selected,
                                       const CancelToken& cancel) {
  auto receipt =
      VOK_TRY(try_admit_work_context(core, target, spec, origin, request, selected, cancel));
  // Turns the busy answer into a refusal for callers that have no use for an empty receipt. A busy
  // request stored nothing, so the same key can be submitted again later.
  if (!receipt) return std::unexpected(admit_refused("this work is busy; wait for its answer"));
  return std::move(*receipt);
}

Result<WorkReceipt> admit_work(core::Inner& core, const WorkTarget& target,
                               const spec::TaskSpec& spec, std::string_view origin,
                               std::string_view request, const CancelToken& cancel) {
  // With no selected execution the work continues the item's own conversation, or opens one if the
  // item has none.
  return admit_work_context(core, target, spec, origin, request, std::nullopt, cancel);
}

// Differs from `admit_work` in the claim: the task is stored and mirrored as held by this core,
// and the start itself is left to the caller. General work has no task, so the claim has no effect
// there.
Result<WorkReceipt> admit_work_to_start(core::Inner& core, const WorkTarget& target,
                                        const spec::TaskSpec& spec, std::string_view origin,
                                        std::string_view request, const CancelToken& cancel) {
  auto receipt = VOK_TRY(admit_prepared(core, target, spec, origin, request, std::nullopt, cancel,
                                        std::nullopt, true));
  if (!receipt) return std::unexpected(admit_refused("this work is busy; wait for its answer"));
  return std::move(*receipt);
}

Result<WorkReceipt> admit_work_followup(core::Inner& core, const WorkTarget& target,
                                        const spec::TaskSpec& spec, std::string_view origin,
                                        std::string_view request, std::string_view execution,
                                        const CancelToken& cancel) {
  // `execution` is the submission key of earlier work, whose conversation is continued. The
  // transaction refuses it when it belongs to another item or target. It is also part of the
  // digest, so the same request pointed at another execution does not pass as a repeat.
  return admit_work_context(core, target, spec, origin, request, std::string(execution), cancel);
}

// ---- one-shot submissions ----

std::string handoff_key(std::string_view project, std::string_view agent,
                        std::string_view request) {
  // Project `p`, agent `a` and request `r` give `client:p/a/r`. The agent is part of the key, so
  // one request key sent to two agents names two tasks.
  return fmt::format("client:{}/{}/{}", project, agent, request);
}

std::string handoff_task_id(std::string_view key) {
  // Keeps the first 32 hex digits, 128 bits, of the key's hash. The same key gives the same id,
  // which is how a repeat finds its task by a single read.
  return "t-" + vok_core::hash::blake3_hex(key).substr(0, 32);
}

Result<std::string> submit_once(core::Inner& core, std::string_view agent, spec::TaskSpec spec,
                                std::string_view request) {
  // Held until the function returns, so two submissions on this core cannot both look, find no
  // task and create one.
  auto held = core.owners().creation_lock().lock(CancelToken::never());
  if (!held) return std::unexpected(admit_refused("the submission was cancelled"));
  // The request key comes from a client: bounded as an admission's is, before it names a task.
  if (request.empty() || request.size() > kMaxRequest || !vok_core::text::valid_utf8(request))
    return std::unexpected(admit_refused("a submission needs an origin and a bounded request key"));
  const std::string key = handoff_key(core.project(), agent, request);
  const std::string id = handoff_task_id(key);
  const auto earlier = [&]() -> Result<std::optional<std::string>> {
    const auto value = VOK_TRY(core.store().records().get(record::kTaskKind, id));
    if (!value) return std::optional<std::string>();
    const TaskRecord task = VOK_TRY(json::from_value<TaskRecord>(*value));
    // The id holds part of a hash, so the full key is compared as well. A task under this id with
    // another project, key or message is refused instead of being returned as the answer.
    if (task.project != core.project() || task.handoff_key != key ||
        !admit_same_message(task, agent, spec))
      return std::unexpected(admit_refused("the request already names another message"));
    return std::optional<std::string>(task.id);
  };
  // A repeat gets the id of the task made the first time, and no second run is created.
  if (auto found = VOK_TRY(earlier())) return std::move(*found);
  auto made = core.runs().create_run(agent, std::move(spec), record::Origin::external(),
                                     std::nullopt, key, id);
  if (!made) {
    // Another process made it in between: its insert won, and the store refused this one.
    if (auto found = earlier(); found && *found) return std::move(**found);
    return std::unexpected(std::move(made).error());
  }
  // The run has to be stored before it can be started; a failed start is returned as the error in
  // place of the id.
  VOK_TRY(core.runs().start(*made));
  return std::move(*made);
}

// ---- receipts and a task's frozen submission ----

Result<std::optional<WorkReceipt>> work_receipt(const core::Inner& core, std::string_view origin,
                                                std::string_view request) {
  // Uses the same derivation as an admission, so an empty or oversized origin or request is an
  // error here, while a well-formed pair that was not admitted gives an empty optional.
  return work_receipt_by_id(core, VOK_TRY(identity(core.project(), origin, request)));
}

Result<std::optional<WorkReceipt>> work_receipt_by_id(const core::Inner& core,
                                                      std::string_view key) {
  // The transaction is opened on the core's project, which makes this a read within that project.
  // Just the receipt leaves it; the spec and agent stored beside it stay behind.
  return core.store().records().transact(
      core.project(),
      [&](vok_store::records::RecordTransaction& tx) -> Result<std::optional<WorkReceipt>> {
        const auto value = VOK_TRY(tx.get_record(kSubmissionKind, key));
        if (!value) return std::optional<WorkReceipt>();
        return VOK_TRY(json::from_value<Submission>(*value)).receipt;
      });
}

Result<std::optional<Submission>> task_submission(const core::Inner& core, const TaskRecord& task) {
  // A task that was not made by an admission names no submission. That is a normal answer, unlike
  // a named submission that cannot be found, which is refused below.
  if (!task.submission) return std::optional<Submission>();
  auto stored = VOK_TRY(admit_read_submission(core, *task.submission));
  if (!stored) return std::unexpected(admit_refused("the work submission is missing"));
  const WorkReceipt& r = stored->receipt;
  // Task and submission must point at each other: same project, task, conversation and owner. A
  // General submission stores no agent and so matches no task.
  if (r.project != core.project() || r.task != task.id || task.conversation != r.conversation ||
      !stored->agent || stored->agent->name != task.owner)
    return std::unexpected(admit_refused("the work submission does not match this task"));
  return stored;
}

// Puts an admitted task's frozen inputs in place: artifacts into `project`, rules bound to the
// task, and the agent's spec returned as it was at admission. An empty optional means the task has
// no submission and nothing was done.
Result<std::optional<spec::AgentSpec>> prepare_submission(const core::Inner& core,
                                                          const TaskRecord& task,
                                                          std::string_view project) {
  auto submission = VOK_TRY(task_submission(core, task));
  if (!submission) return std::optional<spec::AgentSpec>();
  // One transaction writes the whole list, so a failure part way leaves none of it behind; an
  // empty list opens no transaction.
  if (!submission->artifacts.empty())
    VOK_TRY(core.store().records().transact(
        project, [&](vok_store::records::RecordTransaction& tx) -> Status {
          for (const vok_core::Artifact& a : submission->artifacts) VOK_TRY(tx.put_artifact(a));
          return {};
        }));
  // Each binding replaces the task's earlier binding of its set: a repeat after a failure
  // binds the same sets again and changes nothing more.
  const vok_runtime::rules::RuleBook book(core.engine()->store());
  for (vok_core::rules::RuleBinding binding : submission->rules) {
    // The requested scope is replaced by this task's, so the binding governs this task alone, at
    // the version pinned on admission.
    binding.scope = vok_core::rules::RuleScope::task(task.id);
    VOK_TRY(book.bind(binding));
  }
  return std::move(submission->agent);
}

Result<std::vector<record::TaskImage>> admit_images(const core::Inner& core,
                                                    const spec::TaskSpec& spec,
                                                    const record::Origin& origin,
                                                    std::string_view project) {
  return record::task_pictures(core.store(), spec, origin, project);
}

}  // namespace vok_orchestrate::admission
