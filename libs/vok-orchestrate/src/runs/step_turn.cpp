// An agent step of the general agent (see step_turn.hpp).
#include "vok_orchestrate/runs/step_turn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/chats.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/selection.hpp"
#include "vok_orchestrate/core/turns.hpp"
#include "vok_orchestrate/record/saved_result.hpp"
#include "vok_orchestrate/runs/approver.hpp"
#include "vok_orchestrate/runs/children.hpp"
#include "vok_orchestrate/runs/run_news.hpp"
#include "vok_orchestrate/runs/run_tools.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_orchestrate/runs/step_slots.hpp"
#include "vok_runtime/agent/per_agent.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/queries.hpp"
#include "vok_runtime/engine/tools.hpp"
#include "vok_sdk/prepared.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/turn.hpp"

namespace vok_orchestrate::runs {

namespace {

namespace json = vok_core::json;
using automation::Output;
using automation::Run;
using automation::StepExecution;
using automation::StepPhase;
using record::ArtifactRef;
using record::SavedResult;
using vok_runtime::harness::HarnessOutcome;
using vok_runtime::session::Session;
using vok_store::records::RecordTransaction;

// Given when the conversation holds a turn but no result was retained for it. Running the step
// again could then repeat work already done.
constexpr std::string_view kNoReceipt = "the step already has a turn without its execution receipt";
constexpr std::string_view kRetainedMismatch =
    "the retained step result does not match its admitted input";
constexpr std::string_view kRetainedConflict =
    "the retained step result conflicts with its conversation";

OrchError step_refused(std::string_view text) {
  return OrchError::not_allowed(std::string(text));
}

// Any of the three means the answer is not the step's result, even if the outcome carries some
// text.
bool step_stopped_early(const HarnessOutcome& outcome) {
  return outcome.cancelled || outcome.interrupted || outcome.ran_out;
}

// The prompt of the step with its bound files, each copied into the step's scope.
Result<std::string> step_prompt(core::Inner& core, const Run& run, std::size_t index,
                                std::string_view prompt, const Output& input) {
  std::string out(prompt);
  if (!input.text.empty()) out += fmt::format("\n\n{}", input.text);
  // Without files the prompt is complete, and neither transaction below is opened.
  if (input.files.empty()) return out;
  const StepExecution& step = run.steps[index];
  std::vector<std::string> scopes{run.project};
  // The project comes first, then the steps before this one in order. A later step's files cannot
  // be bound.
  for (std::size_t i = 0; i < index; ++i) scopes.push_back(run.steps[i].scope);
  std::vector<vok_core::Artifact> found;
  // Everything is looked up before anything is copied, so a missing file leaves the step's scope
  // untouched. The copy needs its own transaction because it is made in the step's scope, not the
  // project's.
  VOK_TRY(core.store().records().transact(core.project(), [&](RecordTransaction& tx) -> Status {
    for (const ArtifactRef& file : input.files) {
      std::optional<vok_core::Artifact> hit;
      for (const std::string& scope : scopes)
        if ((hit = VOK_TRY(tx.executions().artifact(scope, file.id)))) break;
      if (!hit) return std::unexpected(step_refused("an explicitly bound file is unavailable"));
      found.push_back(std::move(*hit));
    }
    return {};
  }));
  VOK_TRY(core.store().records().transact(step.scope, [&](RecordTransaction& tx) -> Status {
    for (const vok_core::Artifact& artifact : found) VOK_TRY(tx.put_artifact(artifact));
    return {};
  }));
  for (const vok_core::Artifact& artifact : found) {
    const ArtifactRef ref = ArtifactRef::of(artifact);
    // A file with id 7, name notes and kind text adds the line "art:7 notes (text)".
    // step_reconcile compares the whole prompt with the retained input, so a change to this format
    // makes results retained under the old one fail to match.
    out += fmt::format("\nart:{} {} ({})", ref.id, ref.name, ref.kind);
  }
  return out;
}

// An empty optional means that no result was retained for this key; a failed read or an
// undecodable record is an error, so the two are not confused.
Result<std::optional<SavedResult>> step_retained(const core::Inner& core, std::string_view key) {
  const auto stored = VOK_TRY(core.store().records().get(kTurnResultKind, key));
  if (!stored) return std::optional<SavedResult>();
  return std::optional(VOK_TRY(json::from_value<SavedResult>(*stored)));
}

// The step's output from a retained result, the conversation checked against it first.
Result<Output> step_reconcile(core::Inner& core, const StepExecution& step, std::string_view key,
                              Session& conversation, const std::string& prompt,
                              const SavedResult& kept) {
  // A step has a single turn, hence index 0. The prompt must be equal to the character, since a
  // result for other input does not answer this one.
  if (kept.conversation != step.conversation || kept.index != 0 || kept.input != prompt)
    return std::unexpected(step_refused(kRetainedMismatch));
  const HarnessOutcome outcome = kept.outcome();
  // No turn yet means the process ended between retaining the result and recording it. The turn is
  // recorded now from what was kept, and the model is not asked again.
  if (conversation.record.turn_count == 0) {
    if (auto recorded = conversation.record_turn(*core.engine(), kept.input, outcome); !recorded)
      return std::unexpected(OrchError(recorded.error()));
  } else {
    const auto turn =
        VOK_TRY(core.store().records().transact(core.project(), [&](RecordTransaction& tx) {
          return tx.executions().turn(step.conversation, kept.index);
        }));
    if (!turn) return std::unexpected(unavailable());
    // A field that is missing or not a string reads as empty text, so a turn without an answer
    // still agrees with a retained empty answer.
    const auto text = [&](const char* name) -> std::string {
      if (!turn->is_object() || !turn->contains(name) || !(*turn)[name].is_string()) return {};
      return (*turn)[name].get<std::string>();
    };
    // The conversation must hold exactly this one turn, with the same input and answer; a further
    // turn means something else has used it.
    if (conversation.record.turn_count != 1 || text("input") != kept.input ||
        text("answer") != kept.answer)
      return std::unexpected(step_refused(kRetainedConflict));
  }
  // A stopped outcome is retained like a finished one, so executing the step again reports the
  // stop instead of starting over.
  if (step_stopped_early(outcome)) return std::unexpected(step_refused(kStepStopped));
  return step_turn_output(core, step.scope, key, outcome);
}

// Cancels the turn once the run may not go on (see step_turn.hpp); ends with the turn.
class StepWatcher {
 public:
  // The thread uses this object and the core by reference, so both must outlive it; the destructor
  // sees to that for the object by joining. The guard is shared with the turn, which is how a
  // fault found here reaches step_lane_turn.
  StepWatcher(core::Inner& core, std::shared_ptr<RunGuard> guard,
              vok_runtime::cancel::CancelToken turn) {
    thread_ = std::thread([this, &core, guard = std::move(guard), turn = std::move(turn)] {
      // The run drivers' stop (the program's) ends the turn too, and leaves the run as it is.
      const vok_os::sync::CancelToken& stopping = core.run_drivers().stopping();
      // Either token ends the wait: stop_ when the turn is over, stopping when the program is
      // closing.
      const auto until = vok_os::sync::CancelToken::any_of({stop_, stopping});
      while (wait_run_poll(until)) {
        // The guard's whole check: a fault recorded, the run no longer driven here, its frozen
        // revision or its grant changed, a change of it left unconfirmed.
        if (Status current = guard->ensure_current(); !current) {
          // The fault is recorded before the turn is cancelled. In the other order the turn could
          // end first and be reported as merely stopped, without the reason.
          guard->fail(current.error().message());
          cancel_run_tasks(core, guard->run());
          turn.cancel();
          return;
        }
        const auto read = stored_run(core, guard->run());
        // A run that cannot be read, or no longer exists, is treated like a cancelled one: its
        // tasks and the turn are cancelled.
        if (!read || !*read || (*read)->cancel_requested ||
            !automation::is_active((*read)->phase)) {
          cancel_run_tasks(core, guard->run());
          turn.cancel();
          return;
        }
      }
      // With stop_ set the turn has already ended, so only the program's stop has anything left to
      // cancel.
      if (stopping.cancelled() && !stop_.cancelled()) turn.cancel();
    });
  }
  // The running thread holds the address of this object, so it can be neither copied nor moved.
  StepWatcher(const StepWatcher&) = delete;
  StepWatcher& operator=(const StepWatcher&) = delete;
  // The stop must be given before the join, or the join would wait for a thread that is still
  // polling.
  ~StepWatcher() {
    stop_.cancel();
    thread_.join();
  }

 private:
  vok_os::sync::CancelToken stop_;
  std::thread thread_;
};

// The tools of the step's turn (see step_turn.hpp), the per-agent distillers into `profile`.
vok_tools::Registry step_registry(core::Inner& core, const Run& run, const StepExecution& step,
                                  const core::AgentModels& models, const StepSlots& slots,
                                  vok_runtime::profile::AgentProfile& profile) {
  // Starts from the engine's tools for the step's scope and drops each action whose name begins
  // with "agents.": "agents.x" goes, "agent.x" stays.
  vok_tools::Registry registry =
      vok_runtime::engine::tools_for(*core.engine(), step.scope)
          .filtered([](std::string_view action) { return !action.starts_with("agents."); });
  // The run's own tools share the turn's capacity with it.
  registry.register_adapter(
      std::make_shared<RunTools>(arc(core), run, step.id, std::nullopt, slots));
  // Project, run and step together make the owner, so two steps of one run do not share an owner
  // id.
  const vok_runtime::agent::Owner owner{
      .id = fmt::format("{}/{}/{}", core.project(), run.id, step.id),
      .provider = models.router.fast()};
  // A service may give an adapter, a distiller, both or neither, so each is tested on its own.
  for (const auto& service : core.chats().per_agent()) {
    if (auto adapter = service->for_owner(owner)) registry.register_adapter(adapter);
    if (auto distiller = service->distiller()) profile.distillers.push(std::move(distiller));
  }
  return registry;
}

// The step's lane turn with its resolved models.
Result<Output> step_lane_turn(core::Inner& core, const std::shared_ptr<RunGuard>& guard,
                              const vok_runtime::cancel::CancelToken& cancel, const Run& run,
                              const core::AgentModels& models, Session& conversation,
                              std::string_view prompt, std::size_t index) {
  // Tested before capacity is taken, so models that fail it never wait for a slot.
  VOK_TRY(core::require_host_tools(models));
  const StepExecution step = run.steps[index];
  const std::string key = turn_key(run.id, step.id);
  // Taken before the step is marked running: a step cancelled while waiting for capacity returns
  // without having changed its phase. The slots are shared with the run's tools, so both use the
  // same permits.
  const StepSlots slots = VOK_TRY(take_step_slots(core, models.account, cancel.sync()));

  record::AgentRecord general;
  general.spec = spec::AgentSpec("automation");
  vok_runtime::profile::AgentProfile profile =
      core.turns().agent_profile(general, {}, std::nullopt);
  // Must come before the profile is moved into the prepared turn, because it adds the distillers
  // to it.
  vok_tools::Registry registry = step_registry(core, run, step, models, slots, profile);
  // Calls are kept under this key and scope. step_turn_output asks for them with the same pair to
  // find the files produced, so the two places must agree.
  auto engine = std::make_shared<const vok_runtime::engine::Engine>(
      core.engine()->for_work(key).scoped_for(std::move(registry), step.scope).guarded(guard));
  auto approvals =
      run_gate(std::make_shared<RunApprover>(arc(core), run.id, std::nullopt, guard, index));

  // Cancellation is tested in the same change that sets the phase, so a cancellation recorded
  // earlier cannot be followed by a step marked running.
  VOK_TRY(change_run(core, run.id, [&](RecordTransaction&, Run& r) -> Status {
    if (r.cancel_requested) return std::unexpected(step_refused(kExecutionCancelled));
    if (index >= r.steps.size()) return std::unexpected(unavailable());
    r.steps[index].phase = StepPhase::running;
    return {};
  }));
  // Actions of an earlier attempt are dealt with before the new turn starts, and what comes back
  // is handed to it as done_before.
  std::vector<vok_core::Invocation> done = VOK_TRY(
      resume_automation_actions(*engine, step.scope, key, *approvals, *guard, cancel.sync()));

  // The result is retained before the turn is recorded, so a process stopped in between
  // records the turn from it instead of running it again.
  std::optional<SavedResult> kept;
  // The record callback can only report text, so the full error is put aside here and returned
  // once the turn has ended.
  std::optional<OrchError> unkept;
  // The orchestrator's settings for turns, its step limit capped for a step.
  const core::TurnLimits& limits = core.turns().limits();
  vok_sdk::PreparedTurn prepared{
      .engine = engine,
      .profile = std::make_shared<const vok_runtime::profile::AgentProfile>(std::move(profile)),
      .router = models.router,
      .settings = {.chat = run.id,
                   .done_before = std::move(done),
                   .max_steps = std::min(limits.max_steps, kStepTurnSteps),
                   .context_budget = limits.context_budget,
                   .preload = limits.preload,
                   .ready_list = limits.ready_list,
                   .retry = limits.retry,
                   .planner = limits.planner,
                   .critic = limits.critic,
                   // A step's one-line answer is its result, never a note to send back.
                   .expects_work = false,
                   .guard = guard,
                   .stopping = core.engine()->stopping()->token()},
      .project = vok_core::ProjectId(step.scope),
      .input = std::string(prompt)};
  bool left = false;  // cut short by the program's stop: nothing retained or recorded
  // Holds references to locals of this function, which is sound because the turn is run to its end
  // before the function returns. The order inside is: leave on a program stop, retain the result,
  // then record the turn.
  prepared.record = [&](Session& session, std::string_view input,
                        const HarnessOutcome& outcome) -> std::expected<void, std::string> {
    // The program's stop is not the person's: the step is left begun, with no result, and the
    // run's hold ends interrupted, so that executing the run again runs the step again.
    if (outcome.interrupted || (step_stopped_early(outcome) && core.stopping())) {
      // A turn cancelled while the program is stopping ends here with nothing kept. The same
      // cancelled outcome with the program running on is retained below as a stopped result.
      left = true;
      return std::unexpected(std::string(kStepLeft));
    }
    kept = SavedResult::capture(session, input, outcome);
    // The result and the run's output text change together. An empty answer leaves the text
    // already there, so a silent step does not erase what an earlier one wrote.
    auto retained = change_run(core, run.id, [&](RecordTransaction& tx, Run& r) -> Status {
      VOK_TRY(tx.insert_record(kTurnResultKind, key, VOK_TRY(json::to_value(*kept))));
      if (!outcome.answer.empty()) r.output.text = outcome.answer;
      return {};
    });
    if (!retained) {
      unkept = retained.error();
      return std::unexpected(retained.error().message());
    }
    // If this fails the result is already retained, and the next execution records the turn
    // through step_reconcile.
    if (auto recorded = session.record_turn(*core.engine(), input, outcome); !recorded)
      return std::unexpected(recorded.error().message());
    return {};
  };
  vok_turn::TurnSetup setup;
  setup.approvals = approvals;
  vok_turn::TurnControl control;
  control.cancel = cancel;
  // The step's turn tells nobody of its events: the run's conversation shows its outcome.
  const vok_turn::TurnEnd end = vok_turn::run_prepared_turn(
      std::move(prepared), conversation, prompt, std::move(setup), control,
      [](const vok_runtime::events::HarnessEvent&,
         const std::optional<vok_turn::activity::Activity>&) {});
  // The order of these checks picks the error. A program stop comes first, as it leaves nothing
  // kept and would otherwise read as a stopped step; then the failure to retain, with its original
  // error.
  if (left) return std::unexpected(step_refused(kStepLeft));
  if (unkept) return std::unexpected(std::move(*unkept));
  if (end.unfinished) return std::unexpected(step_refused(fmt::format("io: {}", *end.unfinished)));
  if (const auto* failed = end.failed()) {
    // Failed before any result was retained: the turn's own message is all there is. When a result
    // was kept, the guard's fault below goes first.
    if (!kept) return std::unexpected(step_refused(failed->message()));
  }
  if (!kept) return std::unexpected(step_refused(kStepStopped));
  // A fault outranks the kept outcome, so a turn the watcher cancelled is refused with the
  // watcher's reason and not as simply stopped.
  if (auto fault = guard->fault()) return std::unexpected(step_refused(*fault));
  if (end.failed()) return std::unexpected(step_refused(end.failed()->message()));
  const HarnessOutcome outcome = kept->outcome();
  if (step_stopped_early(outcome)) return std::unexpected(step_refused(kStepStopped));
  return step_turn_output(core, step.scope, key, outcome);
}

}  // namespace

// Project p, run r1 and step s2 give "p/automation/r1/s2", a lane that no other step of the run
// shares.
std::string step_lane(const core::Inner& core, std::string_view run, std::string_view step) {
  return fmt::format("{}/automation/{}/{}", core.project(), run, step);
}

// Resolves the frozen model on the step's own lane, runs the turn with it and closes the lane
// again, whether the turn succeeded or not.
Result<Output> step_turn(core::Inner& core, const std::shared_ptr<RunGuard>& guard,
                         const vok_runtime::cancel::CancelToken& cancel, const Run& run,
                         const automation::FrozenSelection& selection, Session& conversation,
                         std::string_view prompt, std::size_t index) {
  const std::string lane = step_lane(core, run.id, run.steps[index].id);
  const std::shared_ptr<core::ModelResolver>& resolver = core.agents().models();
  if (resolver == nullptr)
    return std::unexpected(step_refused("the frozen model selection is unavailable"));
  // Wrapped in a lambda so that an early return inside leaves only the lambda and the lane is
  // still closed. The resolved models are local to it and are let go before the close.
  Result<Output> out = [&]() -> Result<Output> {
    const core::SharedModels models =
        VOK_TRY(resolver->resolve(lane, selection.model, cancel.sync()));
    // What was resolved must be exactly the selection frozen with the run; a different model is
    // refused, not used as a substitute.
    if (resolver->selection_spec(*models) != selection.model)
      return std::unexpected(step_refused("the frozen model selection is unavailable"));
    return step_lane_turn(core, guard, cancel, run, *models, conversation, prompt, index);
  }();
  // Uses a token that never cancels, because the turn's own may already be cancelled and the lane
  // has to be closed then too.
  resolver->close(lane, vok_os::sync::CancelToken::never());
  return out;
}

// Runs the step's turn at most once to a retained result. A retained result is reconciled and
// returned, a turn without one is refused, and only an untouched conversation gets a new turn.
Result<Output> run_step_turn(core::Inner& core, const std::shared_ptr<RunGuard>& guard,
                             const Run& run, std::size_t index, const Output& input) {
  const StepExecution& step = run.steps[index];
  const auto* action =
      std::get_if<automation::action::Agent>(&run.revision.draft.steps[index].action);
  if (action == nullptr) return std::unexpected(unavailable());
  const auto selection = run.selections.find(step.id);
  if (selection == run.selections.end())
    return std::unexpected(step_refused("the step's frozen model is missing"));
  auto opened = vok_runtime::session::open_for_execution(*core.engine(), step.conversation);
  if (!opened) return std::unexpected(OrchError(opened.error()));
  // Opening can succeed and still find no conversation, which is a separate case from the error
  // above.
  if (!*opened) return std::unexpected(unavailable());
  Session conversation = std::move(**opened);
  // Files and calls of the step are kept under its scope, so a conversation belonging to another
  // project would not match them.
  if (conversation.record.project.str() != step.scope)
    return std::unexpected(step_refused("the step conversation changed projects"));
  // Built before the retained result is looked up, since reconciling needs the prompt to compare
  // with.
  const std::string prompt = VOK_TRY(step_prompt(core, run, index, action->prompt, input));
  const std::string key = turn_key(run.id, step.id);
  // Must precede the turn count check below: a step that finished normally has one recorded turn
  // and would be refused there.
  if (const auto kept = VOK_TRY(step_retained(core, key)))
    return step_reconcile(core, step, key, conversation, prompt, *kept);
  if (conversation.record.turn_count > 0) return std::unexpected(step_refused(kNoReceipt));
  const vok_runtime::cancel::CancelToken cancel;
  // Needs a name: a temporary would be destroyed at once and stop watching before the turn began.
  // On return it is joined, after the turn has ended and its lane is closed.
  const StepWatcher watcher(core, guard, cancel);
  return step_turn(core, guard, cancel, run, selection->second, conversation, prompt, index);
}

// Joins the answer with the files that calls under this work key produced. Both a fresh turn and a
// reconciled one come through here, so a repeated execution collects its files in the same way.
Result<Output> step_turn_output(const core::Inner& core, std::string_view scope,
                                std::string_view work, const HarnessOutcome& outcome) {
  Output out{.text = outcome.answer, .files = {}};
  const auto calls = vok_runtime::engine::work_calls(*core.engine(), scope, work);
  if (!calls) return std::unexpected(OrchError(calls.error()));
  // Also true when there are no calls at all; the answer is then returned without opening a
  // transaction.
  if (std::ranges::all_of(*calls, [](const vok_core::Invocation& c) { return c.produced.empty(); }))
    return out;
  VOK_TRY(core.store().records().transact(scope, [&](RecordTransaction& tx) -> Status {
    for (const vok_core::Invocation& call : *calls)
      for (const auto& id : call.produced) {
        const auto found = VOK_TRY(tx.get_artifact(id.str()));
        // A recorded id without its artifact fails the whole output, so a step never passes on an
        // incomplete list of files.
        if (!found) return std::unexpected(step_refused("a produced file is missing"));
        const json::Value& meta = *found->meta;
        // Only a boolean true under "before" leaves the file out. A missing field, false or a
        // string such as "true" keeps it in the output.
        if (meta.is_object() && meta.contains("before") && meta["before"].is_boolean() &&
            meta["before"].get<bool>())
          continue;
        ArtifactRef ref = ArtifactRef::of(*found);
        // A file produced by several calls is listed once, at the place of its first appearance.
        if (std::ranges::none_of(out.files, [&](const ArtifactRef& f) { return f.id == ref.id; }))
          out.files.push_back(std::move(ref));
      }
    return {};
  }));
  return out;
}

}  // namespace vok_orchestrate::runs
