// One attempt at a task (see run_attempt.hpp).
#include "vok_orchestrate/drive/run_attempt.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/worker_turn.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_orchestrate/admit/admit.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/brief.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/on_behalf.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/turns.hpp"
#include "vok_orchestrate/drive/turn_tools.hpp"
#include "vok_orchestrate/record/mail.hpp"
#include "vok_orchestrate/runs/approver.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/queries.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::core {

namespace {

using record::AgentRecord;
using record::TaskRecord;
using vok_runtime::session::Session;

// What the attempt copies out of the state at its start.
struct AttemptSnapshot {
  TaskRecord task;
  AgentRecord agent;
  std::optional<board::WorkItem> item{};
  std::vector<TaskRecord> after{};
  std::vector<TaskRecord> children{};
  std::optional<std::string> thread{};  // the turn's thread, none for the main conversation
  std::vector<record::Mail> mails{};    // meant for this turn, still in the inbox
};

std::optional<AttemptSnapshot> attempt_snapshot(Inner& core, std::string_view task,
                                                std::string_view agent) {
  auto state = core.live().lock();
  auto t = state->tasks.find(std::string(task));
  auto a = state->agents.find(std::string(agent));
  if (t == state->tasks.end() || a == state->agents.end()) return std::nullopt;
  AttemptSnapshot s{.task = t->second.record, .agent = a->second.record};
  if (s.task.item)
    if (const auto w = state->items.by_id().find(*s.task.item); w != state->items.by_id().end())
      s.item = w->second;
  for (const std::string& id : s.task.after)
    if (auto it = state->tasks.find(id); it != state->tasks.end())
      s.after.push_back(it->second.record);
  for (const std::string& id : s.task.children)
    if (auto it = state->tasks.find(id); it != state->tasks.end())
      s.children.push_back(it->second.record);
  if (!s.task.conversation && !s.task.run && !s.task.submission && s.task.thread &&
      s.task.thread != s.agent.session)
    s.thread = s.task.thread;
  // A turn in the agent's own conversations takes their mail; a task with a conversation of its
  // own (admitted work, an automation's step) leaves the inbox as it is.
  if (!s.task.conversation) {
    std::vector<record::Mail> inbox = s.agent.inbox;
    s.mails = record::take_mail(inbox, s.thread, s.agent.session);
  }
  return s;
}

// Admitted work runs with its agent as admitted: the agent must still be stored and available,
// and the AgentSpec frozen with the submission (its artifacts stored and rule sets bound again in
// the scope) replaces the agent's current one. Answers the outcome when the work cannot run.
std::optional<Attempt> attempt_submission(Inner& core, AttemptSnapshot& s,
                                          const std::string& scope) {
  auto stored = core.store().records().get(record::kAgentKind,
                                           AgentRecord::record_id(core.project(), s.agent.name));
  if (!stored) return Attempt::failed(OrchError(std::move(stored).error()).message());
  if (!*stored) return Attempt::failed("the selected agent is missing");
  auto selected = vok_core::json::from_value<AgentRecord>(**stored);
  if (!selected) return Attempt::failed(OrchError(std::move(selected).error()).message());
  if (selected->state == record::AgentState::Suspended ||
      selected->state == record::AgentState::Terminated)
    return Attempt::failed("the selected agent is unavailable");
  auto frozen = admission::prepare_submission(core, s.task, scope);
  if (!frozen) return Attempt::failed(frozen.error().message());
  if (*frozen) s.agent.spec = std::move(**frozen);
  return std::nullopt;
}

// The turn's input as the conversation records it.
std::string attempt_input(const TaskRecord& task, const std::string& brief) {
  if (task.continues) return {};
  if (!task.conversation) return brief;
  if (vok_core::text::trim_white_space(task.context).empty()) return task.objective;
  return fmt::format("{}\n\n{}", task.objective, task.context);
}

// The conversation the turn runs in, or the attempt's outcome.
std::expected<Session, Attempt> attempt_conversation(Inner& core, const AttemptSnapshot& s,
                                                     const std::string& scope) {
  const auto& engine = *core.engine();
  if (s.task.conversation) {
    auto opened = s.task.run
                      ? vok_runtime::session::open_for_execution(engine, *s.task.conversation)
                      : vok_runtime::session::open(engine, *s.task.conversation);
    if (!opened) return std::unexpected(Attempt::failed(opened.error().message()));
    if (!*opened) return std::unexpected(Attempt::failed("the work conversation was deleted"));
    const std::string project = (*opened)->record.project.str();
    const bool ours = project == core.project() || (!s.task.execution_scope && project.empty()) ||
                      (s.task.execution_scope && project == *s.task.execution_scope);
    if (!ours)
      return std::unexpected(Attempt::failed("the work conversation belongs to another project"));
    return std::move(**opened);
  }
  if (s.thread) {
    auto opened = vok_runtime::session::open(engine, *s.thread);
    if (!opened) return std::unexpected(Attempt::retry(opened.error().message()));
    if (!*opened) return std::unexpected(Attempt::failed("the conversation was deleted"));
    return std::move(**opened);
  }
  if (s.agent.session) {
    // An open error counts as no conversation: a new one is started.
    if (auto opened = vok_runtime::session::open(engine, *s.agent.session); opened && *opened)
      return std::move(**opened);
  }
  auto started = vok_runtime::session::start(engine, vok_core::ProjectId(scope));
  if (!started) return std::unexpected(Attempt::retry(started.error().message()));
  return std::move(*started);
}

// The calls an interrupted attempt made, which the turn continuing its work is handed so that a
// change already made is answered from its record instead of being made again: the project's
// calls since the task started that no other task of its agent holds, or for admitted work the
// calls made for the task's work. None when the attempt does not continue interrupted work.
std::expected<std::vector<vok_core::Invocation>, Attempt> attempt_recalled(Inner& core,
                                                                           const TaskRecord& task,
                                                                           const std::string& scope,
                                                                           bool recovering) {
  if (!recovering) return {};
  if (!task.submission) return core.turns().done_before(task.id, scope);
  auto calls = vok_runtime::engine::work_calls(*core.engine(), scope, task.id);
  if (!calls) return std::unexpected(Attempt::failed(calls.error().message()));
  return std::move(*calls);
}

// The calls of a run's task after the changes it left awaiting review were completed through
// the run's gate (runs::resume_automation_actions), or the attempt's outcome: stopped when its
// task was stopped meanwhile, failed otherwise.
std::expected<std::vector<vok_core::Invocation>, Attempt> attempt_reviewed(
    Inner& core, const vok_runtime::engine::Engine& engine, const std::string& scope,
    const std::string& task, vok_runtime::approval::ApprovalGate& gate, const runs::RunGuard& guard,
    const vok_runtime::cancel::CancelToken& cancel) {
  auto resumed = runs::resume_automation_actions(engine, scope, task, gate, guard, cancel.sync());
  if (resumed) return std::move(*resumed);
  if (cancel.sync().cancelled())
    return std::unexpected(
        Attempt(attempt::Stopped{core.tasks().stop_reason(task).value_or(stop::Cancel{})}));
  return std::unexpected(Attempt::failed(resumed.error().message()));
}

// The brief's line of each change among `calls` that went through: its action and its input.
std::vector<std::string> attempt_done_lines(const std::vector<vok_core::Invocation>& calls) {
  std::vector<std::string> lines;
  for (const vok_core::Invocation& call : calls)
    if (call.status == vok_core::InvocationStatus::Ok &&
        call.risk == vok_core::action::RiskTier::Mutate)
      lines.push_back(fmt::format("{} ({})", call.action,
                                  record::clip(vok_core::json::dump(*call.input), 160)));
  return lines;
}

// Stops the task for its time limit unless the turn ends first.
class AttemptTimer {
 public:
  AttemptTimer(Inner& core, std::string task, std::uint64_t secs) {
    thread_ = std::thread([&core, task = std::move(task), secs, stop = stop_] {
      if (!stop.sleep_for(std::chrono::seconds(secs)))
        core.tasks().limit(task, fmt::format("time: {}s", secs));
    });
  }
  AttemptTimer(const AttemptTimer&) = delete;
  AttemptTimer& operator=(const AttemptTimer&) = delete;
  ~AttemptTimer() {
    stop_.cancel();
    thread_.join();
  }
  // Cancelled, it turns the limit off: a stop the limit has not made yet never comes.
  const vok_os::sync::CancelToken& off_switch() const { return stop_; }

 private:
  vok_os::sync::CancelToken stop_;
  std::thread thread_;
};

// The program an agent on an external program has its turn run by (the catalog's worker), none
// for a turn recorded here (an agent that runs here, or a task with its own conversation), or
// the attempt's outcome.
std::expected<std::shared_ptr<worker::Worker>, Attempt> attempt_program(Inner& core,
                                                                        const TaskRecord& task,
                                                                        const AgentRecord& agent) {
  // Work given with a conversation of its own runs its turn here, recorded in that
  // conversation, whatever the agent runs on now.
  if (task.conversation || !agent.on_program()) return nullptr;
  auto found = core.owners().worker_for(agent.spec.model);
  if (!found) return std::unexpected(Attempt::failed(found.error().message()));
  if (!*found) return std::unexpected(Attempt::failed(no_program(agent.spec.model.value_or(""))));
  return std::move(*found);
}

// The agent as admitted (for admitted work), the thread the task names and the profile its
// agent names; answers the outcome when one of them does not let the attempt run.
std::optional<Attempt> attempt_refused(Inner& core, AttemptSnapshot& s, const std::string& scope) {
  if (s.task.submission)
    if (auto refused = attempt_submission(core, s, scope)) return refused;
  if (s.thread)
    if (auto checked = check_thread(core, s.agent, *s.thread); !checked)
      return Attempt::failed(checked.error().message());
  if (const auto& name = s.agent.spec.profile_name)
    if (std::ranges::none_of(core.agents().profiles(),
                             [&](const NamedProfile& p) { return p.name == *name; }))
      return Attempt::failed("the agent profile is unavailable");
  return std::nullopt;
}

// Admitted work runs only in the private context its admission made for it.
std::optional<Attempt> attempt_outside_context(Inner& core, const TaskRecord& task,
                                               const Session& conversation,
                                               const std::string& scope) {
  if (!task.submission) return std::nullopt;
  auto execution = conversation.execution_project(*core.engine());
  if (!execution) return Attempt::failed(execution.error().message());
  if (execution->str() != scope || conversation.record.work_item != task.item)
    return Attempt::failed("the work conversation does not match its private context");
  return std::nullopt;
}

// Where the questions of the turn go, and the guard its calls pass.
struct AttemptRoute {
  std::shared_ptr<vok_runtime::approval::ApprovalGate> approvals{};
  std::shared_ptr<runs::RunGuard> run_guard{};
};

// The approval route: every question of the turn goes through the orchestrator's gate; a task
// of an automation run's step asks through the run, and its calls pass the run's guard (the
// turn's engine is guarded by it).
std::expected<AttemptRoute, Attempt> attempt_route(Inner& core, const TaskRecord& record,
                                                   const std::string& agent, TurnTools& tools) {
  AttemptRoute route;
  if (record.run) {
    auto gate = runs::automation_approvals(core, *record.run, record.id);
    if (!gate) return std::unexpected(Attempt::failed(gate.error().message()));
    route.approvals = std::move(gate->gate);
    route.run_guard = std::move(gate->guard);
    tools.engine = tools.engine.guarded(route.run_guard);
  } else if (core.turns().approval_gate()) {
    route.approvals = std::make_shared<vok_runtime::approval::ApprovalGate>(
        std::make_shared<OnBehalf>(agent, record.id, arc(core), core.turns().approval_gate()));
  }
  return route;
}

// The brief the model is given: the results it waits on, its children, its mails, the changes
// an earlier attempt made and its work item.
std::string attempt_brief(const AttemptSnapshot& s, const std::vector<std::string>& done,
                          bool recovering) {
  std::vector<std::reference_wrapper<const TaskRecord>> after(s.after.begin(), s.after.end());
  std::vector<std::reference_wrapper<const TaskRecord>> children(s.children.begin(),
                                                                 s.children.end());
  return Brief{.results = std::move(after),
               .children = std::move(children),
               .record = s.task,
               .messages = s.mails,
               .done = done,
               .item = s.item ? &*s.item : nullptr,
               .interrupted = recovering}
      .render();
}

// The task's pictures, read again and checked unchanged since they were sent.
std::expected<std::vector<vok_model::Picture>, Attempt> attempt_pictures(Inner& core,
                                                                         const TaskRecord& task,
                                                                         const std::string& scope,
                                                                         const std::string& agent) {
  if (task.images.empty()) return {};
  auto folder = vok_runtime::workspace::workspace_dir(core.store(), scope);
  if (!folder) return std::unexpected(Attempt::failed(folder.error().message()));
  auto read = record::read_admitted(*folder, task.images, fmt::format("{}'s folder", agent));
  if (!read) return std::unexpected(Attempt::failed(read.error().message()));
  return std::move(*read);
}

// What the harness's settings are made of, besides the snapshot.
struct AttemptSettings {
  const Session& conversation;
  const TurnTools& tools;
  std::vector<vok_model::Picture> pictures;
  std::vector<vok_core::Invocation> done_before;
  bool expects_work = true;
  std::shared_ptr<runs::RunGuard> guard;
};

// The harness's settings.
vok_runtime::harness::TurnSettings attempt_settings(Inner& core, const AttemptSnapshot& s,
                                                    AttemptSettings in) {
  const TurnLimits& limits = core.turns().limits();
  std::uint64_t steps = limits.max_steps;
  if (s.task.schedule || s.task.run) steps = std::min(steps, kScheduledSteps);
  if (s.task.budget.max_steps) steps = *s.task.budget.max_steps;
  return vok_runtime::harness::TurnSettings{
      .chat = (!s.task.conversation && !s.thread) ? s.task.id : in.conversation.record.id.str(),
      .pictures = std::move(in.pictures),
      .rules = in.tools.rules,
      .skills = in.tools.catalog,
      .done_before = std::move(in.done_before),
      .max_steps = steps,
      .context_budget = limits.context_budget,
      .preload = limits.preload,
      .ready_list = limits.ready_list,
      .retry = limits.retry,
      .planner = s.agent.spec.planner.value_or(limits.planner),
      .critic = s.agent.spec.critic.value_or(limits.critic),
      .allow_mutate = in.tools.acts_alone,
      // A turn whose earlier attempt made its changes may close the work with a short reply.
      .expects_work = in.expects_work,
      .mode = task_mode(core, s.task, s.agent, in.conversation.record.execution_mode),
      .guard = std::move(in.guard),
      .stopping = core.engine()->stopping()->token()};
}

// What the start of the turn records, besides the snapshot.
struct AttemptStart {
  const SharedModels& models;
  std::uint32_t brief_tokens = 0;
  const TurnTools& tools;
  std::string conversation;  // the id of the turn's conversation
  vok_runtime::steer::Steering steering;
};

// The start of the turn: the task's live entry takes the lane's selection and the turn's
// steering, its record is running another attempt, and its agent runs it with this turn's
// mails out of its inbox. Answers the started record, none when the task is gone.
std::optional<TaskRecord> mark_started(Inner& core, const AttemptSnapshot& s,
                                       const AttemptStart& start) {
  const std::string& task = s.task.id;
  const std::string& agent = s.agent.name;
  const SharedModels& models = start.models;
  const std::string selection =
      core.agents().models() ? core.agents().models()->selection_spec(*models) : models->model;
  {
    auto state = core.live().lock();
    if (auto it = state->tasks.find(task); it != state->tasks.end()) {
      it->second.selection = selection;
      it->second.taken.clear();  // what earlier attempts delegated can be taken up again
    }
  }
  std::optional<TaskRecord> started = core.tasks().update_task(task, [&](TaskRecord& r) {
    r.state = record::TaskState::Running;
    r.waiting_on.reset();
    r.attempts += 1;
    if (!r.started_ms) r.started_ms = record::now_ms();
    r.pid = static_cast<std::uint32_t>(::getpid());
    r.pid_start = vok_runtime::process::own_start();
    r.model = models->model;
    r.brief_tokens = start.brief_tokens;
    if (start.tools.rules) {
      r.rules = start.tools.rules->refs;
      r.rules_held_back = start.tools.rules->omitted;
    }
  });
  if (!started) return std::nullopt;
  {
    auto state = core.live().lock();
    if (auto it = state->tasks.find(task); it != state->tasks.end())
      it->second.steering = start.steering;
  }
  (void)core.agents().update_agent(agent, [&](AgentRecord& a) {
    // The mails of this turn leave the inbox now that the turn has them.
    for (const record::Mail& mail : s.mails)
      if (auto it = std::ranges::find(a.inbox, mail); it != a.inbox.end()) a.inbox.erase(it);
    a.start_running(task);
    if (!s.task.conversation && !s.task.thread) a.session = start.conversation;
  });
  core.agents().settle_agent_state(agent, false);
  return started;
}

// The events of the start: the task started, and the rules it applied or held back.
void announce_started(Inner& core, const TaskRecord& started, const std::string& agent,
                      const AttemptStart& start) {
  core.events().emit(event::kind::TaskStarted{.task = started.id,
                                              .agent = agent,
                                              .attempt = started.attempts,
                                              .model = start.models->model,
                                              .brief_tokens = start.brief_tokens});
  const auto& rules = start.tools.rules;
  if (rules && (!rules->refs.empty() || rules->omitted > 0))
    core.events().emit(event::kind::RulesApplied{
        .task = started.id, .applied = rules->refs, .held_back = rules->omitted});
}

}  // namespace

std::string no_program(std::string_view model) {
  std::string_view name = model.substr(std::min<std::size_t>(model.size(), 6));
  name = name.substr(0, name.find(':'));
  return fmt::format("`agent:{}` names nothing this app can run", name);
}

Attempt run_attempt(Inner& core, std::string_view task_id, std::string_view agent_name,
                    const SharedModels& models, bool recovering, const AttemptOptions& options) {
  const std::string task(task_id);
  const std::string agent(agent_name);

  // The task, its agent, the records the brief names, the mails of this turn.
  auto snapshot = attempt_snapshot(core, task, agent);
  if (!snapshot) return Attempt::failed(fmt::format("no task `{}`", task));
  AttemptSnapshot& s = *snapshot;
  auto program = attempt_program(core, s.task, s.agent);
  if (!program) return std::move(program).error();
  const std::string scope = s.task.execution_scope.value_or(s.agent.scope);
  if (auto refused = attempt_refused(core, s, scope)) return std::move(*refused);

  // The tools, rules and skills of the turn.
  TurnFor turn = TurnFor::of(s.task, s.agent, scope);
  turn.models = models;
  auto tools = turn_tools(core, turn);
  if (!tools) return std::move(tools).error();

  // What the interrupted attempt already did: the brief's lines. They are listed before a run's
  // reviewed changes are completed below, so a change completed there is not told as done.
  auto recalled = attempt_recalled(core, s.task, scope, recovering);
  if (!recalled) return std::move(recalled).error();
  const std::vector<std::string> done = attempt_done_lines(*recalled);

  // The conversation.
  auto conversation = attempt_conversation(core, s, scope);
  if (!conversation) return std::move(conversation).error();

  // The turn's token, a child of the task's: none once the task's token is cancelled, and the
  // attempt ends as the task's stop says, without a turn.
  std::optional<vok_runtime::cancel::CancelToken> child;
  {
    auto state = core.live().lock();
    if (auto it = state->tasks.find(task); it != state->tasks.end())
      child = it->second.cancel.child();
  }
  if (!child) return attempt::Stopped{core.tasks().stop_reason(task).value_or(stop::Cancel{})};
  const vok_runtime::cancel::CancelToken turn_token = std::move(*child);
  if (auto refused = attempt_outside_context(core, s.task, *conversation, scope))
    return std::move(*refused);

  auto route = attempt_route(core, s.task, agent, *tools);
  if (!route) return std::move(route).error();

  // A task of a run first completes, through the run, the changes it left awaiting review (an
  // answer given meanwhile is used, not asked again); the calls of its work are then what its
  // turn was done before (a repeat of one is answered with its result).
  if (s.task.run) {
    recalled = attempt_reviewed(core, tools->engine, scope, task, *route->approvals,
                                *route->run_guard, turn_token);
    if (!recalled) return std::move(recalled).error();
  }
  const bool expects_work = attempt_done_lines(*recalled).empty();

  // The brief and the turn's input.
  const std::string brief = attempt_brief(s, done, recovering);
  const std::uint32_t brief_tokens = vok_model::estimate_tokens(brief);
  std::string input = attempt_input(s.task, brief);

  auto pictures = attempt_pictures(core, s.task, scope, agent);
  if (!pictures) return std::move(pictures).error();
  vok_runtime::harness::TurnSettings settings =
      attempt_settings(core, s,
                       AttemptSettings{.conversation = *conversation,
                                       .tools = *tools,
                                       .pictures = std::move(*pictures),
                                       .done_before = std::move(*recalled),
                                       .expects_work = expects_work,
                                       .guard = route->run_guard});
  vok_runtime::steer::Steering steering;

  // The start of the turn.
  const AttemptStart start{.models = models,
                           .brief_tokens = brief_tokens,
                           .tools = *tools,
                           .conversation = conversation->record.id.str(),
                           .steering = steering};
  const std::optional<TaskRecord> started = mark_started(core, s, start);
  if (!started) return Attempt::failed(fmt::format("no task `{}`", task));
  announce_started(core, *started, agent, start);
  std::optional<AttemptTimer> timer;
  if (s.task.budget.timeout_secs) timer.emplace(core, task, *s.task.budget.timeout_secs);

  // The turn: on the agent's program, or through the recorded turn.
  if (*program)
    return run_worker_turn(core, WorkerTurn{.task = task,
                                            .agent = agent,
                                            .worker = std::move(*program),
                                            .label = s.agent.spec.model.value_or(""),
                                            .scope = scope,
                                            .brief = brief,
                                            .cancel = turn_token.sync(),
                                            .steering = steering,
                                            .thread = s.task.thread,
                                            .acts_alone = tools->acts_alone});
  std::vector<std::string> images;
  for (const auto& image : s.task.images) images.push_back(image.path);
  auto profile =
      std::make_shared<const vok_runtime::profile::AgentProfile>(std::move(tools->profile));
  auto engine = std::make_shared<const vok_runtime::engine::Engine>(std::move(tools->engine));
  return run_task_turn(core,
                       TaskTurn{.task = task,
                                .agent = agent,
                                .scope = scope,
                                .thread = s.task.thread,
                                .conversation = std::move(*conversation),
                                .input = std::move(input),
                                .brief = brief,
                                .images = std::move(images),
                                .engine = std::move(engine),
                                .profile = std::move(profile),
                                .models = models,
                                .settings = std::move(settings),
                                .approvals = std::move(route->approvals),
                                .cancel = turn_token,
                                .steering = steering,
                                .commit_pause = options.commit_pause,
                                .commit_most_pause = options.commit_most_pause,
                                .timer = timer ? timer->off_switch() : vok_os::sync::CancelToken(),
                                .submission = s.task.submission.has_value(),
                                .own_conversation = s.task.conversation.has_value()});
}

}  // namespace vok_orchestrate::core
