// The orchestrator of one project, its builder, start-up and factory; see
// project_orchestrator.hpp.
#include "vok_orchestrate/project/project_orchestrator.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "vok_core/ids.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/admit/admit.hpp"
#include "vok_orchestrate/automation/webhook.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/chat_wait.hpp"
#include "vok_orchestrate/core/chats.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/graph_build.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/result_chat.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/turns.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/drive/control.hpp"
#include "vok_orchestrate/drive/loading.hpp"
#include "vok_orchestrate/drive/runner.hpp"
#include "vok_orchestrate/drive/steps.hpp"
#include "vok_orchestrate/event/event_log.hpp"
#include "vok_orchestrate/general/chat.hpp"
#include "vok_orchestrate/general/execute.hpp"
#include "vok_orchestrate/general/lifecycle.hpp"
#include "vok_orchestrate/general/resolution.hpp"
#include "vok_orchestrate/general/settle.hpp"
#include "vok_orchestrate/general/snapshot.hpp"
#include "vok_orchestrate/graph/graph.hpp"
#include "vok_orchestrate/models/models.hpp"
#include "vok_orchestrate/record/agent_requests.hpp"
#include "vok_orchestrate/record/selections.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/roles/automations.hpp"
#include "vok_orchestrate/roles/schedules.hpp"
#include "vok_orchestrate/roles/webhooks.hpp"
#include "vok_orchestrate/runs/driver.hpp"
#include "vok_orchestrate/runs/reports.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_orchestrate/schedule/stored.hpp"
#include "vok_orchestrate/scheduling/tick.hpp"
#include "vok_orchestrate/tools/board_tools.hpp"
#include "vok_orchestrate/tools/chat_tools.hpp"
#include "vok_orchestrate/work/board_control.hpp"
#include "vok_os/log.hpp"
#include "vok_os/sync/thread_name.hpp"
#include "vok_runtime/agent/per_agent.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/tools.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_sdk/settings.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"
#include "vok_tools/adapter.hpp"
#include "vok_tools/registry.hpp"

namespace vok_orchestrate::core {

namespace json = vok_core::json;
using record::TaskRecord;
using record::TaskState;

namespace {

constexpr std::string_view kStartTarget = "vok_orchestrate::orchestrator";

// A per-agent service of the facade, as the core lets go of what it holds for an owner.

// Stops the restarted tasks as a shutdown does (they stay for the next start) and waits for
// their drivers. A failed build hands no orchestrator out: left running, they would run under a
// core nobody holds, their questions unanswerable, out of reach of the program's stop (their
// drivers going on while the process's statics are destroyed), and shown queued by the
// project's next build while the lost core drives them.
void stop_restarted(Inner& core, const std::vector<std::string>& started) {
  // The order matters: the tasks are told to stop first, because wait_drivers on its own would
  // wait for them to finish their work.
  Loading{core}.shut_down(started);
  core.waits().wait_drivers();
}

}  // namespace

// Carries the core's feed onto the outward channel, with each event taken out of its Published
// item and turned into JSON. The orchestrator's destructor joins the thread that runs this, so it
// has to return once stop is cancelled.
void forward_feed(Feed::Receiver from, OrchEvents::Sender to,
                  const vok_os::sync::CancelToken& stop) {
  vok_os::sync::relay(from, to, stop, [](const Published& got) {
    return json::to_value(std::get<event::OrchEvent>(got));
  });
}

// ---- the roles over the core ----

// A named namespace: the orchestrator's `Roles` holds these classes as members.
namespace project_roles {

// What the roles share: the core, the facade's per-agent services and the orchestrator's
// stop (a wait or creation of the team ends with the orchestrator).
struct RoleParts {
  // Shared by all roles, so what one role changes in the core the others see on their next call.
  Handle core;
  vok_sdk::PerAgentList per_agent;
  // Goes with the orchestrator's own stop_, which quiesce cancels. Roles pass it into waits and
  // creations so that none of them holds up the shutdown.
  vok_os::sync::CancelToken stop;
};

// Holds no state of its own: each call makes a short-lived Control over the core and returns its
// answer unchanged. Only cancel_and_wait does more, as it also follows the tasks below the one it
// stops.
class CoreTeamControl final : public TeamControlRole {
 public:
  explicit CoreTeamControl(const RoleParts& parts) : p_(parts) {}

  Result<bool> cancel_and_wait(std::string_view task, std::chrono::milliseconds limit) override;
  Status join_group(std::string_view group, const std::vector<std::string>& members) override {
    return Control{*p_.core}.join_group(group, members);
  }
  Status leave_group(std::string_view group, const std::vector<std::string>& members) override {
    return Control{*p_.core}.leave_group(group, members);
  }
  Status retry(std::string_view task) override { return Control{*p_.core}.retry(task); }
  Status suspend(std::string_view agent) override { return Control{*p_.core}.suspend(agent); }
  Status resume(std::string_view agent) override { return Control{*p_.core}.resume(agent); }
  Status terminate(std::string_view agent) override {
    return Control{*p_.core}.terminate(agent, p_.stop);
  }

 private:
  // A reference, so the parts must outlive the role and must not move. Roles ensures both by
  // owning the parts next to the roles.
  const RoleParts& p_;
};

class CoreTeam final : public TeamRole {
 public:
  explicit CoreTeam(const RoleParts& parts) : p_(parts), control_(parts) {}

  std::vector<std::string> running_tasks() override {
    std::vector<std::string> out;
    // Just the Running state counts. A task that is queued, suspended or waiting for an answer is
    // unfinished too but does not appear here.
    for (const TaskRecord& task : p_.core->tasks().all())
      if (task.state == TaskState::Running) out.push_back(task.id);
    return out;
  }
  std::vector<TaskQuestion> questions() override {
    std::vector<TaskQuestion> out;
    // A record without question details still gets an entry, with an empty question id, so the
    // caller learns that the task is asking.
    for (const TaskRecord& task : p_.core->tasks().questions())
      out.push_back(TaskQuestion{
          .task = task.id,
          .question = task.question ? std::optional(task.question->id) : std::nullopt});
    return out;
  }
  std::vector<std::string> asking_agents() override {
    std::vector<std::string> out;
    for (TaskRecord& task : p_.core->tasks().questions()) out.push_back(std::move(task.owner));
    // unique drops only equal neighbours, so the owners are sorted first. An agent with two asking
    // tasks is then named once, and the result is in name order.
    std::ranges::sort(out);
    out.erase(std::ranges::unique(out).begin(), out.end());
    return out;
  }
  std::optional<std::string> first_request(std::string_view agent,
                                           const std::optional<std::string>& session,
                                           std::string_view chat) override {
    return p_.core->tasks().first_request(agent, session, chat);
  }
  Status answer_question(std::string_view task, std::string_view question,
                         ApprovalDecision decision) override {
    return p_.core->turns().answer_question(task, question, decision);
  }
  Result<record::AgentRecord> spawn(spec::AgentSpec spec) override {
    // Held until the function returns, so the whole creation happens under the lock. Getting no
    // lock means the orchestrator's stop ended the wait, which is reported as a cancelled
    // creation.
    auto held = p_.core->owners().creation_lock().lock(p_.stop);
    if (!held) return std::unexpected(OrchError::not_allowed("the creation was cancelled"));
    return p_.core->agents().spawn_record(std::move(spec), std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt, p_.stop);
  }
  // Changes the model of an existing agent by spawning its spec again with another model. The
  // change id makes the request repeatable: a second call with the same id and the same values
  // finds the stored change and does not spawn again.
  Result<record::AgentRecord> select_idle_model(std::string_view agent, std::string model,
                                                std::string change) override {
    // Checked before the lock, so a caller without control over the agent is refused without
    // waiting for creations in progress.
    VOK_TRY(p_.core->owners().require_agent_control(agent));
    auto held = p_.core->owners().creation_lock().lock(p_.stop);
    if (!held) return std::unexpected(OrchError::not_allowed("the creation was cancelled"));
    // Read after the lock is taken, so that the spec copied below is not one that another creation
    // under the same lock is just replacing.
    auto current = p_.core->agents().agent(agent);
    if (!current) return std::unexpected(OrchError(OrchError::UnknownAgent{std::string(agent)}));
    if (const auto kept =
            VOK_TRY(p_.core->store().records().get(record::kModelChangeKind, change))) {
      const record::ModelChange made =
          VOK_TRY(vok_core::json::from_value<record::ModelChange>(*kept));
      // The same change id for another agent, project or model is a different request under a used
      // id. Answering it with the old result would hide that the asked change was never made.
      if (made.agent != agent || made.project != p_.core->project() || made.model != model)
        return std::unexpected(OrchError::not_allowed("model change request conflict"));
      // A repeat gets the agent as it is now, not as it was after the first call; a later change
      // may have given it yet another model.
      return std::move(*current);
    }
    // Everything but the model is kept from the current spec, so the agent's other settings
    // survive the change.
    spec::AgentSpec spec = current->spec;
    spec.model = std::move(model);
    // The change id goes along with the spawn, where plain spawn passes nothing in its place. It
    // is what a repeated request is recognised by.
    return p_.core->agents().spawn_record(std::move(spec), std::nullopt, std::nullopt,
                                          std::move(change), std::nullopt, p_.stop);
  }
  Result<std::string> submit(std::string agent, spec::TaskSpec spec) override {
    // A task that reports into a chat is the chat's hand-off, started as the chat's own are;
    // work admission keeps a work item's results in its own conversation.
    if (spec.report_to) {
      // Copied out because spec is moved into the hand-off below, and a reference into it would
      // then point at a moved-from value.
      const std::string chat = *spec.report_to;
      // Tested before anything is submitted, so a chat that cannot take the report leaves no task
      // behind.
      VOK_TRY(core::check_report_chat(*p_.core, chat,
                                      "the chat to report to is unavailable in this project"));
      return tools::submit_for_chat(*p_.core, chat, agent, std::move(spec));
    }
    // Any other is made and started here as it is: no submission, receipt or work item is
    // written for it, so a group member's turn stays a turn of its chat. A start that fails
    // leaves the task made.
    return p_.core->runs().start_new(agent, std::move(spec), record::Origin::external(),
                                     std::nullopt, std::nullopt);
  }
  Result<record::AgentRecord> create_chat_agent(spec::AgentSpec spec, std::string_view key,
                                                bool own_page) override {
    return p_.core->agents().create_chat_agent(std::move(spec), key, own_page, p_.stop);
  }
  spec::AgentSpec limited_for(spec::AgentSpec spec, bool own_page) override {
    return p_.core->agents().limited_for(std::move(spec), own_page);
  }
  Result<std::string> submit_once(std::string_view agent, spec::TaskSpec spec,
                                  std::string_view key) override {
    return admission::submit_once(*p_.core, agent, std::move(spec), key);
  }
  Result<std::optional<record::TaskRecord>> wait_task(
      std::string_view task, const vok_os::sync::CancelToken& cancel) override {
    // Whichever comes first ends the wait, the caller's cancel or the orchestrator's stop. With
    // the caller's token alone, a forgotten wait could outlast the orchestrator's shutdown.
    return p_.core->waits().wait_record(task, vok_os::sync::CancelToken::any_of({cancel, p_.stop}));
  }
  TeamControlRole& control() override { return control_; }
  std::optional<record::AgentRecord> agent(std::string_view name) override {
    return p_.core->agents().agent(name);
  }
  std::vector<record::AgentRecord> agents() override { return p_.core->agents().all(); }
  std::vector<ProfileEntry> profiles() override {
    std::vector<ProfileEntry> out;
    for (const NamedProfile& named : p_.core->agents().profiles())
      out.push_back(ProfileEntry{.name = named.name, .summary = named.summary});
    return out;
  }
  std::optional<record::TaskRecord> task(std::string_view id) override {
    return p_.core->tasks().task(id);
  }

 private:
  const RoleParts& p_;
  // Built from the same parts as the team itself, so both act on one core and end with one stop.
  CoreTeamControl control_;
};

// True means that the task and all tasks found below it have ended, false that the wait ended
// first, and an error that a cancel or a wait failed. Tasks are taken from a stack, so with
// children B and C of A, added in that order, C and all below it are handled before B.
Result<bool> CoreTeamControl::cancel_and_wait(std::string_view task,
                                              std::chrono::milliseconds limit) {
  Control control{*p_.core};
  // An unknown task is an error here, since the caller named it. Inside the loop the same error is
  // passed over, because there a task may end and be let go between two steps.
  VOK_TRY(control.cancel(task));

  // The wait ends at the limit (or with the orchestrator); the cancellation itself goes on.
  const vok_os::sync::CancelToken expired = vok_os::sync::CancelToken::any_of({p_.stop});
  // Two tokens with opposite directions: the timer cancels expired to end the waits, and this
  // function cancels waited to wake the timer when the work is done early.
  const vok_os::sync::CancelToken waited;
  // The timer uses the tokens and the limit by reference, and destroying a std::thread that was
  // not joined ends the program. So nothing between here and the join may return: failures in the
  // loop are kept in all and leave by break, and VOK_TRY must not be used there.
  std::thread timer([&] {
    // A sleep that ran its full length returns false, and only then is the limit reached. Being
    // woken through waited returns true and leaves expired alone.
    if (!waited.sleep_for(limit)) expired.cancel();
  });
  // The task and every task below it, each taken once: each is cancelled again before its wait
  // and its final record's children are added, so a child admitted while its parent was
  // stopping is stopped and waited for too.
  std::vector<std::string> stack{std::string(task)};
  // Starts with the task itself, so that a link leading back to it cannot put it on the stack
  // again and the loop always comes to an end.
  std::set<std::string, std::less<>> seen{std::string(task)};
  const auto below = [&](const std::vector<std::string>& children) {
    for (const std::string& child : children)
      if (seen.insert(child).second) stack.push_back(child);
  };
  // Stays true only if the stack runs empty; each way out by break sets it first.
  Result<bool> all = true;
  while (!stack.empty()) {
    const std::string id = std::move(stack.back());
    stack.pop_back();
    // A task already let go is no failure: its wait below says what became of it.
    if (auto again = control.cancel(id); !again && !again.error().is<OrchError::UnknownTask>()) {
      all = std::unexpected(std::move(again).error());
      break;
    }
    // All waits share one token, so the limit covers the whole tree and not each task. With a
    // limit of 5 seconds and a first wait of 4, the tasks below have 1 second left together.
    auto done = p_.core->waits().wait_record(id, expired);
    if (!done && done.error().is<OrchError::UnknownTask>()) {
      // Ended and let go meanwhile (its cancel found it): its children are found by their
      // parent link.
      std::vector<std::string> children;
      // The final record with its list of children is gone, so every task is scanned for one whose
      // parent is this id.
      for (const record::TaskRecord& t : p_.core->tasks().all())
        if (t.parent == id) children.push_back(t.id);
      below(children);
      continue;
    }
    if (!done) {
      all = std::unexpected(std::move(done).error());
      break;
    }
    // No error but also no record: the token ended the wait, through the limit or the
    // orchestrator's stop. The tasks still on the stack are not waited for, though the
    // cancellation already asked for goes on.
    if (!*done) {
      all = false;
      break;
    }
    // The children are read from the final record, after the task has ended, when it can add no
    // more.
    below((**done).children);
  }
  // Wakes the timer before joining it. Without this the join would sleep out the rest of the limit
  // even when all tasks ended at once.
  waited.cancel();
  timer.join();
  return all;
}

// Keeps nothing between calls. The rules for items and boards are in the board functions it calls
// with the core, so a change of behaviour belongs there and not here.
class CoreBoard final : public BoardRole {
 public:
  explicit CoreBoard(const RoleParts& parts) : p_(parts) {}

  Result<board::WorkItem> add_work(std::string by, std::string title,
                                   board::WorkChange change) override {
    return board::add_work(*p_.core, by, title, std::move(change));
  }
  Result<board::WorkItem> change_work(std::string by, std::string item,
                                      board::WorkChange change) override {
    return board::change_work(*p_.core, by, item, std::move(change));
  }
  Result<board::WorkItem> remove_work(std::string_view item) override {
    return board::remove_work(*p_.core, item);
  }
  std::optional<board::WorkItem> work_item(std::string_view item) override {
    return board::work_item(*p_.core, item);
  }
  std::vector<board::Board> boards() override { return board::boards(*p_.core); }
  std::vector<board::WorkItem> board() override { return board::board_items(*p_.core); }
  board::BoardRows board_rows(std::size_t done_rows) override {
    return board::board_rows(*p_.core, done_rows);
  }
  Result<board::Board> change_board(std::string by, std::string board, std::string goal) override {
    return board::change_board(*p_.core, by, board, goal);
  }
  Result<board::Board> remove_board(std::string_view board) override {
    return board::remove_board(*p_.core, board);
  }

 private:
  const RoleParts& p_;
};

class CoreGeneralWork final : public GeneralWorkRole {
 public:
  explicit CoreGeneralWork(const RoleParts& parts) : p_(parts) {}

  Status validate_general_input(std::string_view session, std::string_view text) override {
    return general::validate_general_input(*p_.core, session, text);
  }
  void run_chat_turn(const ChatMessage& message, const ChatTurnBody& turn) override {
    general::run_chat_turn(*p_.core, message, turn);
  }

 private:
  const RoleParts& p_;
};

class CoreThreads final : public ThreadsRole {
 public:
  explicit CoreThreads(const RoleParts& parts) : p_(parts) {}

  Result<std::string> start(std::string_view agent) override {
    return p_.core->chats().start_thread(agent);
  }
  Result<bool> message(std::string from, std::string agent, std::optional<std::string> thread,
                       std::string text, std::string context) override {
    return p_.core->chats().message_thread(std::move(from), std::move(agent), std::move(thread),
                                           std::move(text), std::move(context));
  }
  Result<std::vector<threads::AgentThread>> list(std::string_view agent) override {
    // Read through the engine for this project, while starting a thread and sending to one go
    // through the core's chats.
    return threads::agent_threads(*p_.core->engine(), p_.core->project(), agent);
  }

 private:
  const RoleParts& p_;
};

class CoreReports final : public ReportsRole {
 public:
  explicit CoreReports(const RoleParts& parts) : p_(parts) {}

  graph::Graph graph() override { return graph::build(*p_.core); }
  std::optional<graph::TaskNode> task_node(std::string_view task) override {
    // The current time is passed in from here, so the report itself does not read the clock.
    return graph::task_node(*p_.core, task, record::now_ms());
  }
  Result<std::vector<event::OrchEvent>> task_trace(std::string_view task) override {
    return p_.core->events().task_trace(task);
  }
  Result<std::vector<event::LoggedEvent>> logged_trace(std::string_view task) override {
    return p_.core->events().logged_trace(task);
  }
  Result<std::vector<event::OrchEvent>> events(std::uint64_t after, std::uint64_t limit) override {
    return p_.core->events().events_after(after, limit);
  }
  Result<general::WorkPage> work_page(std::string_view user, bool archived,
                                      std::optional<std::string> cursor,
                                      std::size_t limit) override {
    return general::work_page(*p_.core, user, archived, std::move(cursor), limit);
  }
  Result<general::WorkPage> work_detail(std::string_view user, std::string_view item) override {
    return general::work_detail(*p_.core, user, item);
  }

 private:
  const RoleParts& p_;
};

class CoreTools final : public ToolsRole {
 public:
  explicit CoreTools(const RoleParts& parts) : p_(parts) {}

  std::optional<vok_sdk::TurnTools> chat_tools_in_zone(std::string_view session,
                                                       std::optional<std::string> zone) override {
    // Copied into locals so that the callback below owns them: the tool set is handed out and must
    // not depend on this role. The callback lists the capabilities when it is called, not when the
    // tools are made.
    Handle core = p_.core;
    vok_sdk::PerAgentList per_agent = p_.per_agent;
    tools::ChatToolSet set =
        tools::chat_tools(core, std::string(session), std::move(zone),
                          [core, per_agent] { return capabilities_of(*core, per_agent); });
    // The adapter and its distiller come from one set and are handed over together, moved and not
    // copied, as the set is dropped here.
    return vok_sdk::TurnTools{.adapter = std::move(set.tool),
                              .distiller = std::move(set.distiller)};
  }
  std::optional<vok_sdk::TurnTools> board_tools() override {
    tools::BoardToolSet set = tools::board_tools(p_.core);
    return vok_sdk::TurnTools{.adapter = std::move(set.tool),
                              .distiller = std::move(set.distiller)};
  }

 private:
  const RoleParts& p_;
};

// Admission under the orchestrator's stop, so a request that waits on the model resolver ends
// with the orchestrator. Cancelling an automation execution asks its driver to stop (or ends a
// run no live process owns at once).
class CoreAdmission final : public AdmissionRole {
 public:
  explicit CoreAdmission(const RoleParts& parts) : p_(parts) {}

  Result<admission::WorkReceipt> admit(const admission::WorkTarget& target,
                                       const spec::TaskSpec& spec, std::string_view origin,
                                       std::string_view request,
                                       std::optional<std::string_view> followup) override {
    // A follow-up has its own admission call, which gets the message it follows. Both ways take
    // the same target, origin and request, and both end with the orchestrator's stop.
    if (followup)
      return admission::admit_work_followup(*p_.core, target, spec, origin, request, *followup,
                                            p_.stop);
    return admission::admit_work(*p_.core, target, spec, origin, request, p_.stop);
  }
  Result<std::optional<admission::WorkReceipt>> try_admit(
      const admission::WorkTarget& target, const spec::TaskSpec& spec, std::string_view origin,
      std::string_view request, std::optional<std::string_view> followup) override {
    // The callee takes an owned, optional text, so the view is copied. Without a follow-up it
    // stays empty, and one call serves both cases, unlike in admit.
    std::optional<std::string> selected;
    if (followup) selected = std::string(*followup);
    return admission::try_admit_work_context(*p_.core, target, spec, origin, request, selected,
                                             p_.stop);
  }
  Result<std::optional<admission::WorkReceipt>> receipt(std::string_view origin,
                                                        std::string_view request) override {
    return admission::work_receipt(*p_.core, origin, request);
  }
  Result<std::optional<admission::WorkReceipt>> receipt_by_id(std::string_view id) override {
    return admission::work_receipt_by_id(*p_.core, id);
  }
  Result<admission::WorkReceipt> execute(std::string_view receipt) override {
    return general::execute_work(*p_.core, receipt);
  }
  Result<admission::WorkReceipt> admit_started(const admission::WorkTarget& target,
                                               const spec::TaskSpec& spec, std::string_view origin,
                                               std::string_view request) override {
    // Admission comes first, as it gives the task that is then started. If the start fails, its
    // error is returned although the work has already been admitted.
    admission::WorkReceipt receipt =
        VOK_TRY(admission::admit_work_to_start(*p_.core, target, spec, origin, request, p_.stop));
    // Without a task there is nothing to start, and reading the empty optional below would be
    // undefined.
    if (!receipt.task)
      return std::unexpected(OrchError::not_allowed("the admitted work names no task"));
    VOK_TRY(p_.core->runs().start(*receipt.task));
    // The receipt is the one made by the admission, so it shows the work as it stood before the
    // start.
    return receipt;
  }
  Result<general::GeneralWorkState> general_state(std::string_view receipt) override {
    return general::general_work_state(*p_.core, receipt);
  }
  Result<std::string> general_input(std::string_view receipt) override {
    return general::general_work_input(*p_.core, receipt);
  }
  Result<general::GeneralPictures> general_pictures(std::string_view receipt) override {
    return general::general_work_pictures(*p_.core, receipt);
  }
  Result<bool> cancel_unstarted(std::string_view receipt) override {
    return general::cancel_unstarted_general_work(*p_.core, receipt);
  }
  Status cancel_run(std::string_view run) override {
    // Only failure matters to this caller: the value of a successful cancel is dropped and an
    // empty Status says it went well. The archive call below does the same.
    VOK_TRY(runs::cancel_run(*p_.core, run));
    return {};
  }
  Status archive(std::string_view user, std::string_view item, bool archived) override {
    VOK_TRY(board::archive_work(*p_.core, user, item, archived));
    return {};
  }
  Status resolve_failure(std::string_view user, std::string_view item,
                         const general::WorkRunRef& run, std::string_view digest,
                         bool resolved) override {
    return general::resolve_work_failure(*p_.core, user, item, run, digest, resolved);
  }
  Result<general::WorkTemplate> work_template(std::string_view item,
                                              std::optional<std::string> execution) override {
    return general::work_template(*p_.core, item, std::move(execution));
  }

 private:
  const RoleParts& p_;
};

// The core's model resolver, for callers beside the agents: a lane with no selection.
class CoreLanes final : public LanesRole {
 public:
  explicit CoreLanes(const RoleParts& parts) : p_(parts) {}

  Result<vok_runtime::router::ModelRouter> resolve(
      std::string_view lane, const vok_os::sync::CancelToken& cancel) override {
    // The resolver may be null when the core was built without models. That is reported as a
    // missing model, with a hint on how to set one, before anything is called through the pointer.
    const std::shared_ptr<ModelResolver>& models = p_.core->agents().models();
    if (!models)
      return std::unexpected(
          OrchError::not_allowed("no model: set a default model or give the agent one"));
    // The empty second argument is the selection: callers beside the agents have none, so the lane
    // alone decides.
    const SharedModels resolved = VOK_TRY(models->resolve(lane, std::nullopt, cancel));
    // The router is copied out, so the caller can keep it after the shared models held here are
    // released.
    return resolved->router;
  }
  void close(std::string_view lane, const vok_os::sync::CancelToken& cancel) override {
    // With no resolver no lane was ever opened, so there is nothing to close and nothing to
    // report.
    if (const std::shared_ptr<ModelResolver>& models = p_.core->agents().models())
      models->close(lane, cancel);
  }

 private:
  const RoleParts& p_;
};

}  // namespace project_roles

// Owns the parts and all roles that point into them. Because most roles keep a reference to parts,
// a moved or copied Roles would leave them pointing at the old object; the orchestrator therefore
// holds it through a unique_ptr, where its address stays the same.
struct ProjectOrchestrator::Roles {
  explicit Roles(project_roles::RoleParts from)
      : parts(std::move(from)),
        team(parts),
        work(parts),
        general(parts),
        threads(parts),
        reports(parts),
        schedules(parts.core),
        tools(parts),
        admission(parts),
        automations(parts.core),
        webhooks(parts.core),
        lanes(parts) {}

  // Must stay the first member. Members are built in the order they are declared and destroyed in
  // reverse, so the parts exist before the first role refers to them and outlast the last one.
  project_roles::RoleParts parts;
  project_roles::CoreTeam team;
  project_roles::CoreBoard work;
  project_roles::CoreGeneralWork general;
  project_roles::CoreThreads threads;
  project_roles::CoreReports reports;
  vok_orchestrate::project_roles::CoreSchedules schedules;
  project_roles::CoreTools tools;
  project_roles::CoreAdmission admission;
  vok_orchestrate::project_roles::CoreAutomations automations;
  vok_orchestrate::project_roles::CoreWebhooks webhooks;
  project_roles::CoreLanes lanes;
};

// ---- the orchestrator ----

ProjectOrchestrator::ProjectOrchestrator(Handle core, vok_sdk::PerAgentList per_agent)
    : core_(std::move(core)),
      per_agent_(std::move(per_agent)),
      events_(OrchEvents::channel(kFeedSlots)),
      roles_(std::make_unique<Roles>(project_roles::RoleParts{core_, per_agent_, stop_})) {
  // The subscription is taken while the thread is being made, not inside it, so events published
  // right after construction are already caught. The captures are the thread's own values and not
  // this, so the thread never touches the orchestrator itself.
  forwarder_ =
      std::thread([from = core_->events().subscribe(), to = events_, stop = stop_]() mutable {
        vok_os::sync::set_current_thread_name("vok-orch-feed");
        forward_feed(std::move(from), std::move(to), stop);
      });
}

ProjectOrchestrator::~ProjectOrchestrator() {
  // Has to come before the join: it cancels stop_, which is what lets the forwarder return.
  // Joining first would wait for a thread that nobody has told to stop.
  quiesce();
  if (forwarder_.joinable()) forwarder_.join();
}

void ProjectOrchestrator::quiesce() {
  // Runs once, whether called directly, by the destructor or by both. A second caller arriving
  // meanwhile waits until the first is done, so on return the work is stopped for either.
  std::call_once(quiesced_, [this] {
    // First of all steps, so that waits and creations begun through the roles give up instead of
    // holding back the steps below.
    stop_.cancel();
    // The schedule timer goes before the drivers are stopped, as its ticks could otherwise start
    // new work during the shutdown.
    timer_.reset();
    // The run drivers first: each gives its run up as its hold ends (an agent step's task is
    // cancelled with it); then the tasks, whose drivers put them back as a shutdown does.
    core_->run_drivers().stop();
    std::vector<std::string> open;
    // Listed only after the run drivers have stopped, since stopping them cancels tasks of their
    // own and changes what is still open. Unfinished is wider than running: queued, waiting and
    // suspended tasks are put back too.
    for (const record::TaskRecord& task : core_->tasks().all())
      if (record::is_unfinished(task.state)) open.push_back(task.id);
    Loading{*core_}.shut_down(open);
    // Nothing may drive a task once quiesce returns, so the drivers just told to stop are waited
    // for here.
    core_->waits().wait_drivers();
  });
}

std::string ProjectOrchestrator::project() const {
  return core_->project();
}

OrchEvents::Receiver ProjectOrchestrator::subscribe() {
  // Subscribers get the JSON values that the forwarder puts on this channel, not the items of the
  // core's own feed.
  return events_.subscribe();
}

// This and the accessors below return references into roles_, valid as long as the orchestrator
// lives. A caller that keeps one must keep the orchestrator as well.
TeamRole& ProjectOrchestrator::team() {
  return roles_->team;
}
BoardRole& ProjectOrchestrator::work() {
  return roles_->work;
}
GeneralWorkRole& ProjectOrchestrator::general() {
  return roles_->general;
}
ThreadsRole& ProjectOrchestrator::threads() {
  return roles_->threads;
}
ReportsRole& ProjectOrchestrator::reports() {
  return roles_->reports;
}
SchedulesRole& ProjectOrchestrator::schedules() {
  return roles_->schedules;
}
ToolsRole& ProjectOrchestrator::tools() {
  return roles_->tools;
}
AdmissionRole& ProjectOrchestrator::admission() {
  return roles_->admission;
}
AutomationsRole& ProjectOrchestrator::automations() {
  return roles_->automations;
}
WebhooksRole& ProjectOrchestrator::webhooks() {
  return roles_->webhooks;
}
LanesRole& ProjectOrchestrator::lanes() {
  return roles_->lanes;
}

// Names the tools of the engine first and those of the per-agent services after them, each name
// once. It is a free function so that the chat tools can call it from a callback with just the
// core and the list.
std::vector<std::string> capabilities_of(const Inner& core,
                                         const vok_sdk::PerAgentList& per_agent) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  // The set decides whether a name is new, the vector keeps the order. If the engine and a service
  // both offer "search", it stays at the engine's place.
  const auto add = [&](std::string name) {
    if (seen.insert(name).second) out.push_back(std::move(name));
  };
  const vok_tools::Registry offered =
      vok_runtime::engine::tools_for(*core.engine(), core.project());
  for (const auto& adapter : offered.adapters()) add(adapter->name());
  // A service without a listing has no tool to show and adds no name.
  for (const auto& service : per_agent)
    if (auto listing = service->listing()) add(listing->name());
  return out;
}

std::vector<std::string> ProjectOrchestrator::capabilities() const {
  return capabilities_of(*core_, per_agent_);
}

Result<std::optional<TaskRecord>> ProjectOrchestrator::wait_in(
    std::string_view task, std::optional<std::string> chat,
    const vok_os::sync::CancelToken& cancel) {
  // The qualifier is needed: inside the class the plain name would find this member and not the
  // free function.
  return core::wait_in(core_, task, std::move(chat), cancel);
}

// ---- start-up ----

AutomationStartUp automation_start_up() {
  // The steps build runs by default when restarting, recovery before reports. They are passed as
  // values, so a caller can put others in their place through automations().
  return AutomationStartUp{.recover_runs = runs::recover_runs,
                           .deliver_reports = runs::deliver_reports};
}

// Keeps a pointer to the facade and not a copy, so the facade must live until build has returned.
// profile() reads its settings through the same pointer.
OrchestratorBuilder::OrchestratorBuilder(const vok_sdk::Vok& vok, vok_core::Project project)
    : vok_(&vok), project_(std::move(project)), driver_(default_driver()) {}

OrchestratorBuilder& OrchestratorBuilder::approvals(
    std::shared_ptr<vok_runtime::approval::ApprovalGate> gate) {
  approvals_ = std::move(gate);
  return *this;
}

OrchestratorBuilder& OrchestratorBuilder::profile(std::string name, std::string summary,
                                                  vok_runtime::profile::AgentProfile profile) {
  // A named profile summarises results by the facade's settings, as the facade's own does: its
  // whole-result threshold unless the profile has one, and small arrays inline or not.
  const vok_sdk::Settings& settings = vok_->settings();
  // Zero stands for "not set". With a facade setting of 800, a profile with 0 gets 800 and one
  // with 200 keeps 200. The inline setting has no such mark and is always taken from the facade.
  if (profile.distillers.whole_below == 0)
    profile.distillers.whole_below = settings.whole_result_tokens;
  profile.distillers.inline_rows = settings.inline_rows;
  // The profile is complete before it becomes shared and const; after this point it can no longer
  // be adjusted.
  register_profile(
      profiles_, NamedProfile{.name = std::move(name),
                              .summary = std::move(summary),
                              .profile = std::make_shared<const vok_runtime::profile::AgentProfile>(
                                  std::move(profile))});
  return *this;
}

OrchestratorBuilder& OrchestratorBuilder::driver(Driver driver) {
  driver_ = std::move(driver);
  return *this;
}

// When off, build only loads the stored state: no task is restarted, no automation run recovered,
// no report delivered and no schedule timer started.
OrchestratorBuilder& OrchestratorBuilder::restart(bool on) {
  restart_ = on;
  return *this;
}

OrchestratorBuilder& OrchestratorBuilder::automations(AutomationStartUp steps) {
  automations_ = std::move(steps);
  return *this;
}

// Given to the run drivers before anything is loaded or recovered, so runs taken up during the
// build are already subject to it.
OrchestratorBuilder& OrchestratorBuilder::drivers_after(vok_os::sync::CancelToken opening) {
  drivers_after_ = std::move(opening);
  return *this;
}

OrchestratorBuilder& OrchestratorBuilder::calendar(
    std::function<vok_core::schedule::Calendar()> clock, std::chrono::nanoseconds period) {
  // The clock and the period part ways in build: the clock goes into the core's settings, the
  // period to the timer started at the end.
  calendar_ = std::move(clock);
  timer_period_ = period;
  return *this;
}

OrchestratorBuilder& OrchestratorBuilder::workers(std::shared_ptr<const worker::Workers> catalog) {
  workers_ = std::move(catalog);
  return *this;
}

// Makes the core, wraps it in an orchestrator, loads the stored state and, with restart on, takes
// up tasks, runs and reports before starting the timer. It moves the builder's driver, profiles,
// gate, catalog and clock out, so a builder serves for one build.
Result<std::shared_ptr<ProjectOrchestrator>> OrchestratorBuilder::build() {
  const vok_sdk::Vok& vok = *vok_;
  const vok_sdk::Parts& parts = vok.parts();
  models::ModelsBuilder lanes{.current = parts.current, .runtime = parts.subscriptions};
  CoreSettings settings{
      .engine = vok.engine(),
      .project = project_.id.str(),
      .driver = std::move(driver_),
      .models = std::move(lanes).build(),
      .capacity = limit_,
      .profiles = std::move(profiles_),
      .per_agent = parts.per_agent,
      .gate = std::move(approvals_),
      .profile = std::make_shared<const vok_runtime::profile::AgentProfile>(parts.profile),
      // The catalog given here, else the facade's.
      .workers = workers_ ? std::move(workers_) : parts.workers,
      .calendar = std::move(calendar_),
      // A task's turn runs by the facade's settings for turns, as a chat's does.
      .turns = TurnLimits{.max_steps = vok.settings().max_steps,
                          .context_budget = vok.settings().context_budget,
                          .preload = vok.settings().preload,
                          .ready_list = vok.settings().ready_list,
                          .retry = vok.settings().retry,
                          .planner = vok.settings().planner,
                          .critic = vok.settings().critic}};
  Handle core = VOK_TRY(Inner::make(std::move(settings)));
  // Set before the load and the recovery below, as a run taken up earlier could begin without
  // being held.
  if (drivers_after_) core->run_drivers().hold_until(std::move(*drivers_after_));
  // Made before the load, so its forwarder already listens when the restart publishes events. If a
  // later step fails, dropping this last reference runs the destructor, which stops the drivers
  // and joins the forwarder.
  auto made = std::make_shared<ProjectOrchestrator>(core, parts.per_agent);
  const std::vector<std::string> resumable = VOK_TRY(Loading{*core}.load(restart_));
  if (!restart_) return made;

  // Only the ids that were really started come back; they are what has to be stopped again if a
  // step below fails.
  const std::vector<std::string> started = Loading{*core}.restart(resumable);
  Status rest = automations_.recover_runs(*core);
  // Reports are delivered only after a successful recovery; otherwise the recovery's error is kept
  // and becomes the result of the build.
  if (rest) rest = automations_.deliver_reports(*core);
  if (!rest) {
    stop_restarted(*core, started);
    return std::unexpected(std::move(rest).error());
  }
  // The first tick judges the schedules by what the take-up left (a run the recovery found cut
  // short no longer holds its automation's next occurrence back).
  made->timer_.emplace(scheduling::spawn_timer(core, timer_period_));
  return made;
}

// ---- the factory ----

Driver default_driver() {
  return task_runner();
}

ProjectOrchestratorFactory::ProjectOrchestratorFactory(
    Driver driver, std::shared_ptr<const worker::Workers> workers)
    : driver_(std::move(driver)), workers_(std::move(workers)) {}

// An open task whose record does not read is logged and passed over, not the listing's error:
// every window's opening returns that error, so one damaged record would keep the program from
// opening, and every project's work from starting, for as long as it is stored.
Result<std::vector<std::string>> projects_with_open_tasks(const vok_store::Store& store) {
  // These are the state names as stored in the task records. A new open state must be added here
  // as well, or a project whose only work is in that state is not found at start-up.
  const std::vector<std::string> open = {"pending", "queued", "running", "waiting", "suspended"};
  const auto stored =
      VOK_TRY(store.records().in_states(record::kTaskKind, "state", open, "created_ms", 0));
  return record::projects_with_work(record::read_tasks(stored).records);
}

Result<std::vector<std::string>> ProjectOrchestratorFactory::projects_with_work(
    const vok_store::Store& store) {
  // Open tasks, schedules with a next run and open automation runs: their orchestrators run
  // from the start.
  std::vector<std::string> out = VOK_TRY(projects_with_open_tasks(store));
  // Each of the three lookups returns its error at once, so the caller gets a complete list or
  // none, never one lacking the projects of a source that failed.
  for (std::string& id : VOK_TRY(schedule::scheduled_projects(store))) out.push_back(std::move(id));
  for (std::string& id : VOK_TRY(runs::projects_with_open_runs(store)))
    out.push_back(std::move(id));
  // A project may come from several sources. With p2 and p1 from the tasks and p1 from the
  // schedules, sorting gives p1, p1, p2, and unique then leaves p1, p2.
  std::ranges::sort(out);
  const auto [first, last] = std::ranges::unique(out);
  out.erase(first, last);
  return out;
}

Result<std::optional<automation::WebhookEndpoint>> ProjectOrchestratorFactory::webhook_route(
    const vok_store::Store& store, std::string_view endpoint) {
  // Answered from the store alone, so an endpoint can be looked up without building the
  // orchestrator of its project.
  return automation::webhooks::route(store, endpoint);
}

Result<SharedOrchestrator> ProjectOrchestratorFactory::make(
    const vok_sdk::Vok& vok, const vok_core::Project& project,
    std::shared_ptr<vok_runtime::approval::ApprovalGate> gate) {
  OrchestratorBuilder builder(vok, project);
  // The gate belongs to this one orchestrator and is moved; the driver and the catalog are copied,
  // as the factory needs them for every project it makes. A null catalog lets the builder fall
  // back to the facade's.
  builder.approvals(std::move(gate)).driver(driver_).workers(workers_);
  return SharedOrchestrator(VOK_TRY(builder.build()));
}

}  // namespace vok_orchestrate::core
