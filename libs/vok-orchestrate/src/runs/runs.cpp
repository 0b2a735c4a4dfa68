// Run ownership, changes, reads, bindings and publication (see runs.hpp).
#include "vok_orchestrate/runs/runs.hpp"

#include <algorithm>
#include <limits>

#include "vok_core/invocation.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/record/saved_result.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/record/task_state.hpp"
#include "vok_orchestrate/runs/children.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_runtime/session/turn.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::runs {

namespace json = vok_core::json;
using automation::Output;
using automation::Run;
using automation::RunPhase;
using automation::StepExecution;
using automation::StepPhase;
using record::ArtifactRef;
using vok_store::records::RecordTransaction;

namespace {

// Guards who may drive a run and keeps its stored record in step with that. A driver claims a run,
// changes it through `change_run` and gives it up with `release_run`; the last two load the run
// again inside their transaction and test the owner's token there, so a driver that lost the run
// cannot write over its successor. Their events go out after the transaction, when listeners can
// read the new state. `bindings` and `bound_input` gather what a step receives from the run's
// inputs and earlier steps, and publication adds a step's outcome to the conversation once,
// remembered by a record under the step's key.
constexpr std::string_view kPublicationKind = "automation_publication";

OrchError runs_refused(std::string_view text) {
  return OrchError::not_allowed(std::string(text));
}

// A run without an owner is not ours either, so it must be claimed before it can be changed.
bool runs_owned_here(const core::Inner& core, const Run& run) {
  return run.owner && run.owner->is_ours(core.claimant().token);
}

// Whether the task is driven by a process that still runs.
bool runs_task_live(const record::TaskRecord& task) {
  // Both an owner and a pid are needed. The start value goes along with the pid because the system
  // may give the same pid to a later process.
  return task.execution_owner && task.pid &&
         vok_runtime::process::writer_alive(*task.pid, task.pid_start);
}

bool runs_task_open(record::TaskState state) {
  return !record::is_finished(state);
}

// Whether a running step's outcome can be trusted after its driver died (see runs.hpp).
Result<bool> runs_step_settled(RecordTransaction& tx, const Run& run, const StepExecution& step) {
  // The key the step's work is recorded under: its receipt if it has one, otherwise run and step,
  // as in "r1/s2".
  const std::string work = step.receipt ? *step.receipt : turn_key(run.id, step.id);
  if (step.receipt) {
    const auto stored = VOK_TRY(tx.get_record(record::kTaskKind, *step.receipt));
    if (!stored) return std::unexpected(unavailable());
    const auto task = VOK_TRY(json::from_value<record::TaskRecord>(*stored));
    // Liveness is tested before the state, so even a task marked Done is unsettled while its
    // driver still runs.
    if (runs_task_live(task)) return false;
    if (task.state == record::TaskState::Done) return true;
    // A saved result settles the step although its task never reached Done. Without one the
    // recorded calls below have to decide.
    if (VOK_TRY(tx.get_record(record::kSavedResultKind, *step.receipt))) return true;
  } else if (VOK_TRY(tx.get_record(kTurnResultKind, work))) {
    return true;
  }
  // Neither a retained result nor a recorded call: nothing tells what the step did before its
  // driver died, so it is left to the person's review.
  const auto calls = VOK_TRY(tx.executions().invocations(step.scope, work));
  if (calls.empty()) return false;
  // A change still awaiting its answer never ran: the step's resumption completes it with the
  // answer the run keeps for it.
  for (const vok_core::Invocation& call : calls) {
    // One doubtful call is enough to leave the step unsettled. A call still marked Running may
    // have done part of its work, and so may a failed one that changes things; a failed call of
    // another risk tier does not count against the step by itself.
    if (call.status == vok_core::InvocationStatus::Running) return false;
    if (call.risk == vok_core::RiskTier::Mutate &&
        call.status == vok_core::InvocationStatus::Failed)
      return false;
    // Tested whatever the call's status is, so a call that finished still blocks while its outside
    // effect is unconfirmed.
    if (call.effect && call.effect->state == vok_core::ExternalEffectState::Unconfirmed)
      return false;
  }
  // The query finds the tasks of the whole run; the loop narrows them to open ones of this step
  // that have a parent. One such task may still be at work, so the step is not settled.
  const auto tasks = VOK_TRY(tx.queries().matching(record::kTaskKind, "run", run.id));
  for (const json::Value& value : tasks) {
    const auto task = VOK_TRY(json::from_value<record::TaskRecord>(value));
    if (task.execution_step == step.id && task.parent && runs_task_open(task.state)) return false;
  }
  return true;
}

// Decides in this order: a run with a live owner or a final phase comes back unchanged, one with
// an unsettled running step is marked interrupted, and anything else becomes ours. `taken` is set
// to true only in the last case, so success alone does not mean that the caller may drive the run.
Result<Claimed> runs_claim(RecordTransaction& tx, const core::Inner& core, std::string_view id) {
  Run run = VOK_TRY(automation::load_run(tx, id));
  if (run.owner && run.owner->is_live()) return Claimed{.run = std::move(run)};
  if (automation::is_final(run.phase)) return Claimed{.run = std::move(run)};
  // Several steps may have been running when the driver died; the first unsettled one interrupts
  // the run, and it is taken only if all of them are settled.
  for (const StepExecution& step : run.steps) {
    if (step.phase != StepPhase::running) continue;
    if (VOK_TRY(runs_step_settled(tx, run, step))) continue;
    // This is returned as a value and not as an error, because the interrupted phase has to be
    // saved by the same transaction.
    run.phase = RunPhase::interrupted;
    run.error = std::string(kStepInterrupted);
    run.owner.reset();
    VOK_TRY(automation::save_run(tx, run, run_now(core)));
    return Claimed{.run = std::move(run)};
  }
  run.owner = automation::RunOwner::own(core.claimant().token);
  run.phase = RunPhase::running;
  // Drops the message of an earlier interruption, which no longer applies to a running run.
  run.error.reset();
  VOK_TRY(automation::save_run(tx, run, run_now(core)));
  return Claimed{.run = std::move(run), .taken = true};
}

// The scopes a file bound to the step at `index` may come from: the run's project, then the
// scopes of the steps before it (and the step's own when `own`).
std::vector<std::string> runs_scopes(const Run& run, std::size_t index, bool own) {
  std::vector<std::string> out{run.project};
  // With steps A, B, C and index 1 this gives the project and A, and B as well when `own` is set.
  for (std::size_t i = 0; i < run.steps.size() && (i < index || (own && i == index)); ++i)
    out.push_back(run.steps[i].scope);
  return out;
}

Result<std::optional<vok_core::Artifact>> runs_find_file(RecordTransaction& tx,
                                                         const std::vector<std::string>& scopes,
                                                         std::string_view id) {
  // The order of the scopes decides: an id present in several is taken from the first, which is
  // the project in lists made by `runs_scopes`.
  for (const std::string& scope : scopes)
    if (auto found = VOK_TRY(tx.executions().artifact(scope, id))) return found;
  return std::optional<vok_core::Artifact>();
}

void runs_add_text(std::string& text, std::string_view more) {
  // An empty piece adds no separator either: "a", "" and "b" become "a", a blank line and "b".
  if (more.empty()) return;
  if (!text.empty()) text += "\n\n";
  text += more;
}

void runs_add_file(std::vector<ArtifactRef>& files, ArtifactRef file) {
  // The first reference with an id stays, so order is kept and a file bound twice counts once
  // against the limit.
  if (std::ranges::none_of(files, [&](const ArtifactRef& f) { return f.id == file.id; }))
    files.push_back(std::move(file));
}

}  // namespace

const std::vector<std::string>& open_phases() {
  // These strings are compared with the stored "phase" field, so they must match the spelling the
  // run's codec writes.
  static const std::vector<std::string> phases{"pending", "running", "waiting_approval"};
  return phases;
}

OrchError unavailable() {
  return runs_refused(kUnavailable);
}

std::uint64_t run_now(const core::Inner& core) {
  // A clock before the epoch is held at 0; cast directly, -1 would become the largest 64-bit
  // number and make the run look newest.
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, core.schedule_table().calendar().now_ms));
}

std::string turn_key(std::string_view run, std::string_view step) {
  // Serves both as the key of a turn's result and as the key of its publication, which are kept
  // under different record kinds.
  return std::string(run) + "/" + std::string(step);
}

Result<Claimed> claim_run(core::Inner& core, std::string_view id) {
  // The claim's commit is synced once the store's lock is let go, before its driver starts or
  // anyone hears of it; that one sync also makes durable what its trigger committed unsynced
  // before it (a webhook delivery's admission and log entry).
  vok_store::records::CommitTicket durable;
  Claimed claimed = VOK_TRY(core.store().records().transact_unsynced(
      core.project(), durable, [&](RecordTransaction& tx) { return runs_claim(tx, core, id); }));
  // If the sync fails the caller gets an error instead of the claim, and so does not start a
  // driver on it.
  if (auto synced = core.store().records().sync(durable); !synced)
    return std::unexpected(OrchError(std::move(synced).error()));
  return claimed;
}

Result<Claimed> claim_run_in(RecordTransaction& tx, const core::Inner& core, std::string_view id) {
  // For a caller with a transaction of its own: the claim commits together with the caller's other
  // writes, and making it durable is left to the caller.
  return runs_claim(tx, core, id);
}

Result<Run> change_run(core::Inner& core, std::string_view id, const RunChange& change) {
  // Ownership is tested in the transaction that saves, so it cannot change hands between the two.
  // If `change` returns an error, neither the save nor the event below happens.
  Run saved = VOK_TRY(
      core.store().records().transact(core.project(), [&](RecordTransaction& tx) -> Result<Run> {
        Run run = VOK_TRY(automation::load_run(tx, id));
        if (!runs_owned_here(core, run)) return std::unexpected(runs_refused(kNotOwner));
        VOK_TRY(change(tx, run));
        VOK_TRY(automation::save_run(tx, run, run_now(core)));
        return run;
      }));
  core.events().emit(event::kind::Automation{.automation = saved.automation, .run = saved.id});
  return saved;
}

void release_run(core::Inner& core, std::string_view id) {
  auto released = core.store().records().transact(
      core.project(), [&](RecordTransaction& tx) -> Result<std::optional<Run>> {
        Run run = VOK_TRY(automation::load_run(tx, id));
        // Not ours is no error here: the empty value leaves the record untouched and later
        // suppresses the event.
        if (!runs_owned_here(core, run)) return std::optional<Run>();
        run.owner.reset();
        // Only pending and running runs become interrupted. One waiting for an approval keeps its
        // phase and loses just its owner, so it can be claimed again later; a final phase stays as
        // it is.
        if (run.phase == RunPhase::pending || run.phase == RunPhase::running) {
          run.phase = RunPhase::interrupted;
          run.error = std::string(kStoppedUnconfirmed);
        }
        VOK_TRY(automation::save_run(tx, run, run_now(core)));
        return std::optional(std::move(run));
      });
  if (!released)
    vok_os::log::error(kRunsTarget, "could not release automation execution ownership",
                       {{"run", std::string(id)}, {"error", released.error().message()}});
  // Nothing of the run goes on here once it is given up, whether or not it was ours to give
  // up and its release could be written.
  cancel_run_tasks(core, id);
  if (!released || !*released) return;
  core.events().emit(
      event::kind::Automation{.automation = (*released)->automation, .run = std::string(id)});
}

Result<std::vector<std::string>> projects_with_open_runs(const vok_store::Store& store) {
  const auto open = VOK_TRY(
      store.records().in_states(automation::kRunKind, "phase", open_phases(), "updated_ms", 0));
  std::vector<std::string> out;
  // One record that cannot be decoded fails the whole call instead of being left out.
  for (const json::Value& value : open)
    out.push_back(VOK_TRY(json::from_value<Run>(value)).project);
  // `unique` removes only equal neighbours, hence the sort: b, a, b becomes a, b, b and then a, b.
  std::ranges::sort(out);
  const auto [first, last] = std::ranges::unique(out);
  out.erase(first, last);
  return out;
}

Result<std::optional<Run>> stored_run(const core::Inner& core, std::string_view id) {
  const auto stored = VOK_TRY(core.store().records().get(automation::kRunKind, id));
  // A run that is not stored gives an empty value; errors are kept for failed reads and
  // undecodable records.
  if (!stored) return std::optional<Run>();
  return std::optional(VOK_TRY(json::from_value<Run>(*stored)));
}

Result<Output> bindings(const Run& run, const std::vector<automation::Binding>& bound) {
  Output out;
  for (const automation::Binding& b : bound) {
    if (const auto* literal = std::get_if<automation::binding::Literal>(&b)) {
      runs_add_text(out.text, literal->text);
    } else if (const auto* artifact = std::get_if<automation::binding::Artifact>(&b)) {
      // Only the id is known at this point; `bound_input` fills in the name and kind once it has
      // found the file.
      runs_add_file(out.files, ArtifactRef{.id = artifact->id, .name = {}, .kind = {}});
    } else if (const auto* input = std::get_if<automation::binding::Input>(&b)) {
      const auto found = run.inputs.find(input->name);
      // An input the run was not given is skipped, while a bound step without output is refused
      // below.
      if (found == run.inputs.end()) continue;
      if (const auto* text = std::get_if<automation::value::Text>(&found->second))
        runs_add_text(out.text, text->value);
      else
        for (const std::string& id : std::get<automation::value::Files>(found->second).ids)
          runs_add_file(out.files, ArtifactRef{.id = id, .name = {}, .kind = {}});
    } else {
      const auto& step = std::get<automation::binding::Step>(b);
      // Requires both the completed phase and an output, which is what makes reading
      // `done->output` below valid.
      const auto done = std::ranges::find_if(run.steps, [&](const StepExecution& s) {
        return s.id == step.step && s.phase == StepPhase::completed && s.output;
      });
      if (done == run.steps.end())
        return std::unexpected(runs_refused("a bound step has no completed output"));
      if (step.port == automation::Port::text)
        runs_add_text(out.text, done->output->text);
      else
        for (const ArtifactRef& f : done->output->files) runs_add_file(out.files, f);
    }
    // Checked after each binding, so an oversized input stops early. The text counts in bytes
    // including the blank lines between pieces, and reaching a limit exactly is still allowed.
    if (out.text.size() > kBoundTextBytes || out.files.size() > kBoundFiles)
      return std::unexpected(runs_refused("the bound step input exceeds the execution limit"));
  }
  return out;
}

Result<Output> bound_input(const core::Inner& core, const Run& run, std::size_t index,
                           const std::vector<automation::Binding>& bound) {
  Output out = VOK_TRY(bindings(run, bound));
  // Without files there is nothing to look up, so the transaction is spared.
  if (out.files.empty()) return out;
  // The step's own scope is left out: its input can come only from the project and the steps
  // before it.
  const std::vector<std::string> scopes = runs_scopes(run, index, false);
  return core.store().records().transact(
      core.project(), [&](RecordTransaction& tx) -> Result<Output> {
        for (ArtifactRef& file : out.files) {
          const auto found = VOK_TRY(runs_find_file(tx, scopes, file.id));
          if (!found)
            return std::unexpected(runs_refused("an explicitly bound file is unavailable"));
          file = ArtifactRef::of(*found);
        }
        return out;
      });
}

Status publish_step(core::Inner& core, std::string_view id, std::size_t index) {
  return core.store().records().transact(core.project(), [&](RecordTransaction& tx) -> Status {
    // Loaded in the transaction that publishes, so the owner check in `publish_step_in` sees the
    // current record.
    const Run run = VOK_TRY(automation::load_run(tx, id));
    return publish_step_in(tx, core, run, index);
  });
}

Status publish_step_in(RecordTransaction& tx, const core::Inner& core, const Run& run,
                       std::size_t index) {
  {
    if (!runs_owned_here(core, run)) return std::unexpected(runs_refused(kNotOwner));
    // The same index reads the execution state and the drawn step, so it must lie within both
    // lists.
    if (index >= run.steps.size() || index >= run.revision.draft.steps.size())
      return std::unexpected(unavailable());
    const StepExecution& step = run.steps[index];
    const std::string key = turn_key(run.id, step.id);
    // A step already published counts as success, which lets a caller repeat the call without
    // adding a second turn.
    if (VOK_TRY(tx.get_record(kPublicationKind, key))) return {};
    if (step.output) {
      // Unlike for bound input, the step's own scope is included, since its output may name files
      // it made itself.
      const std::vector<std::string> scopes = runs_scopes(run, index, true);
      for (const ArtifactRef& file : step.output->files) {
        const auto found = VOK_TRY(runs_find_file(tx, scopes, file.id));
        if (!found) return std::unexpected(runs_refused("a public output file is unavailable"));
        VOK_TRY(tx.put_artifact(*found));
      }
    }
    const auto stored = VOK_TRY(tx.get_session(run.conversation));
    if (!stored) return std::unexpected(unavailable());
    auto conversation = VOK_TRY(json::from_value<vok_runtime::session::SessionRecord>(*stored));
    const automation::Step& drawn = run.revision.draft.steps[index];
    std::string input;
    if (const auto* agent = std::get_if<automation::action::Agent>(&drawn.action)) {
      input = agent->prompt;
      // Only the text of the bindings goes into the turn's input; their files are not mentioned
      // there.
      runs_add_text(input, VOK_TRY(bindings(run, agent->inputs)).text);
    } else if (const auto* approval = std::get_if<automation::action::Approval>(&drawn.action)) {
      input = approval->title;
    } else {
      input = drawn.name;
    }
    // One more turn would wrap the 32-bit count round to 0, and later turns would reuse indexes
    // already taken.
    if (conversation.turn_count == std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(runs_refused("the conversation turn limit was reached"));
    vok_runtime::session::Turn turn;
    // The old count is the new turn's index: with 4 turns stored, this one gets index 4 and the
    // count becomes 5.
    turn.index = conversation.turn_count;
    turn.input = std::move(input);
    turn.answer = step.output ? step.output->text : std::string("Approved");
    turn.at = vok_core::time::DateTime::now();
    turn.execution_mode = vok_core::ExecutionMode::Manual;
    VOK_TRY(tx.put_session_turn(run.conversation, turn.index, VOK_TRY(json::to_value(turn))));
    ++conversation.turn_count;
    VOK_TRY(tx.put_session(run.conversation, VOK_TRY(json::to_value(conversation))));
    json::Value body = json::Value::object();
    body["index"] = turn.index;
    // Written in the same transaction as the turn and the new count, so the mark that stops a
    // second publication is stored together with what it stands for.
    VOK_TRY(tx.insert_record(kPublicationKind, key, body));
    return {};
  }
}

}  // namespace vok_orchestrate::runs
