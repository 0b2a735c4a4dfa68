// The orchestrator as the layers above see it: the interface an orchestrator of one project
// implements (`Orchestrator`) and the factory that makes one per project
// (`OrchestratorFactory`). The interaction layer holds orchestrators through these handles,
// carries their events and calls the operations named here; the orchestrator of this
// component implements both.
//
// The operations are grouped in roles (team, board, General work, threads, reports,
// schedules, tools, admission, automations), pure interfaces without defaults: a missed
// operation fails to compile.
//
// Events are carried whole: an `OrchEvent` travels as the orchestrator's event record in its
// JSON form, so the layers above need not know its kinds.
//
// Thread safety: an orchestrator is shared by reference count and used from several threads
// at once; every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vok_core/json/value_decl.hpp"
#include "vok_core/project.hpp"
#include "vok_orchestrate/admit/records.hpp"
#include "vok_orchestrate/automation/input_value.hpp"
#include "vok_orchestrate/board/board.hpp"
#include "vok_orchestrate/board/views.hpp"
#include "vok_orchestrate/board/work_change.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/event/orch_event.hpp"
#include "vok_orchestrate/general/chat_turn.hpp"
#include "vok_orchestrate/graph/nodes.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/record/general_work.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/schedule/receipt.hpp"
#include "vok_orchestrate/schedule/record.hpp"
#include "vok_orchestrate/scheduling/calendar.hpp"
#include "vok_orchestrate/spec/agent_spec.hpp"
#include "vok_orchestrate/spec/task_spec.hpp"
#include "vok_orchestrate/threads/threads.hpp"
#include "vok_os/sync/broadcast.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_runtime/approval/decision.hpp"
#include "vok_runtime/router/router.hpp"
#include "vok_sdk/turn.hpp"
#include "vok_sdk/vok.hpp"

namespace vok_runtime::approval {
class ApprovalGate;
}  // namespace vok_runtime::approval

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_orchestrate::general {
struct WorkPage;
struct WorkTemplate;
struct WorkRunRef;
struct GeneralPictures;
}  // namespace vok_orchestrate::general

namespace vok_orchestrate::graph {
struct Graph;
}  // namespace vok_orchestrate::graph

namespace vok_orchestrate::event {
struct LoggedEvent;
}  // namespace vok_orchestrate::event

namespace vok_orchestrate::automation {
struct Activation;
struct Definition;
struct Entry;
struct Layout;
struct LegacyProjection;
struct ManualStart;
struct Page;
struct Run;
struct RunPage;
struct StartReceipt;
struct Draft;
struct InputPreview;
struct Preview;
struct SaveReceipt;
struct SaveRequest;
struct ValidationIssue;
struct WebhookAdmission;
struct WebhookDelivery;
struct WebhookEndpoint;
struct WebhookSetupReceipt;
}  // namespace vok_orchestrate::automation

namespace vok_orchestrate {

using vok_runtime::approval::ApprovalDecision;

using OrchEvent = vok_core::json::Value;
using OrchEvents = vok_os::sync::Broadcast<OrchEvent>;

// A task of the orchestrator with its pending question, if any.
struct TaskQuestion {
  std::string task;
  std::optional<std::string> question;
};

// What the person's schedule commands read of a schedule: its id, the agent it hands its task
// to, that task's objective, the rule in words, the label of its next run (none when it has
// none), and whether the schedule made its agent for itself.
struct ScheduleFacts {
  std::string id;
  std::string agent;
  std::string objective;
  std::string says;
  std::optional<std::string> next_label;
  bool own_agent = false;
};

// A named agent profile the orchestrator offers (an agent spec's `profile_name`): its name and
// its one-line summary.
struct ProfileEntry {
  std::string name;
  std::string summary;
};

// One execution of an automation as the person's commands name it: its id, its work and the
// conversation it runs in.
struct AutomationRun {
  std::string id;
  std::string work;
  std::string conversation;
};

// The roles of an orchestrator. Each is a pure interface: an orchestrator implements every
// operation of each role it has, and one without a kind of thing says so explicitly
// (roles/absent.hpp holds those answers). The layers above hold the roles they use.

// The team: its agents and tasks, their questions, and the person's control of them.
// The person's control operations on the team's tasks and agents: cancelling a task (and
// waiting for it), retrying one, suspending, resuming and terminating an agent, and the agents
// leaving or joining a group.
class TeamControlRole {
 public:
  virtual ~TeamControlRole() = default;

  // Cancels the task and everything below it, then waits until each of them has a final
  // record, for at most `limit`: true when they all ended within it, false when some are
  // still stopping (the cancellation goes on).
  virtual Result<bool> cancel_and_wait(std::string_view task, std::chrono::milliseconds limit) = 0;
  // Takes the agents `members` out of the group `group` (its id, or the name of a group with a
  // member in this project); an agent not in it is passed over.
  virtual Status leave_group(std::string_view group, const std::vector<std::string>& members) = 0;
  // The agents join the group (its name in the project, else its id): each one that lacks it
  // takes the group's id into its spec's `groups`, as a member a group of agents made keeps it.
  // Unknown names are passed over. An orchestrator without agents has none to join.
  virtual Status join_group(std::string_view group, const std::vector<std::string>& members) {
    (void)group;
    (void)members;
    return {};
  }
  virtual Status retry(std::string_view task) = 0;
  virtual Status suspend(std::string_view agent) = 0;
  virtual Status resume(std::string_view agent) = 0;
  virtual Status terminate(std::string_view agent) = 0;
};

class TeamRole {
 public:
  virtual ~TeamRole() = default;

  // The ids of its tasks in the state running (the host's stop waits for them).
  virtual std::vector<std::string> running_tasks() = 0;
  // The tasks with a pending question.
  virtual std::vector<TaskQuestion> questions() = 0;
  // The agents with an unfinished task whose question awaits the person's answer, each once.
  virtual std::vector<std::string> asking_agents() = 0;
  // The objective of the person's first request to `agent` in its conversation `chat` (a task
  // without a thread is in the agent's own conversation `session`): the earliest by creation,
  // then id, of those whose objective is not blank; none when there is none.
  virtual std::optional<std::string> first_request(std::string_view agent,
                                                   const std::optional<std::string>& session,
                                                   std::string_view chat) = 0;
  virtual Status answer_question(std::string_view task, std::string_view question,
                                 ApprovalDecision decision) = 0;
  // A new agent from `spec` (or the live one of that name brought up to it), made under the
  // orchestrator's agent-creation lock.
  virtual Result<record::AgentRecord> spawn(spec::AgentSpec spec) = 0;
  // Starts a task of `spec` for `agent`; answers the task's id. A `spec` that reports into a
  // chat starts as that chat's hand-off (the chat must be this project's); any other is made
  // and started directly, with no submission, receipt or work item (the person's `/task` and
  // a board item given to an agent come this way). Every call starts a new task: nothing is
  // recognised as a repeat.
  virtual Result<std::string> submit(std::string agent, spec::TaskSpec spec) = 0;
  // A client's agent, made once per creation key: a repeat with the same spec answers the
  // agent made the first time ("that creation request has different inputs" for another
  // spec, "an agent with that name already exists" for a new key and a name in use). Only the
  // person's own page (`own_page`) may make an agent that acts without asking.
  virtual Result<record::AgentRecord> create_chat_agent(spec::AgentSpec spec, std::string_view key,
                                                        bool own_page) = 0;
  // `spec` as a caller may ask for it: the person's own page (`own_page`) as given; any other
  // caller never gets an agent that acts without asking, nor tools beyond the project's
  // default agent's. Each road that makes or changes an agent for a caller asks this first.
  virtual spec::AgentSpec limited_for(spec::AgentSpec spec, bool own_page) = 0;
  // A client's task for `agent`, submitted and started once per request key: a repeat answers
  // the first one's task ("the request already names another message" when it asks another).
  virtual Result<std::string> submit_once(std::string_view agent, spec::TaskSpec spec,
                                          std::string_view key) = 0;
  // The task's final record once it has ended; none when `cancel` fired first (or the
  // orchestrator stopped). The task goes on either way.
  virtual Result<std::optional<record::TaskRecord>> wait_task(
      std::string_view task, const vok_os::sync::CancelToken& cancel) = 0;
  // The control operations on its tasks and agents.
  virtual TeamControlRole& control() = 0;
  virtual std::optional<record::AgentRecord> agent(std::string_view name) = 0;
  // Every agent record of the project, terminated ones too, by creation time then name.
  virtual std::vector<record::AgentRecord> agents() = 0;
  // The named profiles an agent may ask for, in the order they are offered.
  virtual std::vector<ProfileEntry> profiles() = 0;
  virtual std::optional<record::TaskRecord> task(std::string_view id) = 0;
  // Switches an idle agent to `model` (a canonical model selection) for the client's change
  // `change`, once: the agent's record and the "orch_model_change" record of `change` are
  // written together. The same change again answers the agent as it is; one whose record
  // names another agent, project or model is NotAllowed "model change request conflict"; an
  // agent that is not idle is NotAllowed "the agent is busy"; an unknown agent UnknownAgent.
  // An orchestrator without agents refuses.
  virtual Result<record::AgentRecord> select_idle_model(std::string_view agent, std::string model,
                                                        std::string change) {
    (void)agent;
    (void)model;
    (void)change;
    return std::unexpected(OrchError::not_allowed("this orchestrator has no agents"));
  }
};

// The work board, changed by `by` ("user" for the person): its items and its boards.
class BoardRole {
 public:
  virtual ~BoardRole() = default;

  virtual Result<board::WorkItem> add_work(std::string by, std::string title,
                                           board::WorkChange change) = 0;
  virtual Result<board::WorkItem> change_work(std::string by, std::string item,
                                              board::WorkChange change) = 0;
  virtual Result<board::WorkItem> remove_work(std::string_view item) = 0;
  virtual std::optional<board::WorkItem> work_item(std::string_view item) = 0;
  // The project's boards, and its work items of every board.
  virtual std::vector<board::Board> boards() = 0;
  virtual std::vector<board::WorkItem> board() = 0;
  // What the person's board report shows of them: the items not done and the latest
  // `done_rows` done items of each board, with each board's count of done items.
  virtual board::BoardRows board_rows(std::size_t done_rows) = 0;
  virtual Result<board::Board> change_board(std::string by, std::string board,
                                            std::string goal) = 0;
  virtual Result<board::Board> remove_board(std::string_view board) = 0;
};

// General work: a conversation bound to a work item has each message admitted, its frozen
// models resolved, and the work released and settled after the turn.
class GeneralWorkRole {
 public:
  virtual ~GeneralWorkRole() = default;

  // Nothing when the message may start General work in that chat now, else the reason shown
  // to the person; changes nothing.
  virtual Status validate_general_input(std::string_view session, std::string_view text) = 0;
  // Decides whether `message` is General work and runs its turn: plain chat runs `turn` as
  // it is; General work is admitted and claimed, its models resolved, and `turn` is told the
  // models or the reason it is refused; the admitted work is then released and settled
  // whatever became of the turn. Every step runs on the calling thread.
  virtual void run_chat_turn(const ChatMessage& message, const ChatTurnBody& turn) = 0;
};

// The person's conversations with an agent beside its main one.
class ThreadsRole {
 public:
  virtual ~ThreadsRole() = default;

  // A new thread with `agent` (its id).
  virtual Result<std::string> start(std::string_view agent) = 0;
  // A message into one of the threads or into the main conversation (whether it went into a
  // running turn).
  virtual Result<bool> message(std::string from, std::string agent,
                               std::optional<std::string> thread, std::string text,
                               std::string context) = 0;
  // The agent's conversations with the person, newest first (`threads::agent_threads`).
  virtual Result<std::vector<threads::AgentThread>> list(std::string_view agent) = 0;
};

// The reports: the graph, a task's node and trace, the waiting list and the work views.
class ReportsRole {
 public:
  virtual ~ReportsRole() = default;

  // A snapshot of the project's agents and tasks (`graph::build`).
  virtual graph::Graph graph() = 0;
  // The graph node of one task, also of one too old for the snapshot.
  virtual std::optional<graph::TaskNode> task_node(std::string_view task) = 0;
  // The logged events of one task, ascending.
  virtual Result<std::vector<event::OrchEvent>> task_trace(std::string_view task) = 0;
  // The same, each event beside the value the log holds for it (event/event_log.hpp).
  virtual Result<std::vector<event::LoggedEvent>> logged_trace(std::string_view task) = 0;
  // The logged events numbered above `after`, ascending, at most `limit`.
  virtual Result<std::vector<event::OrchEvent>> events(std::uint64_t after,
                                                       std::uint64_t limit) = 0;
  // `user`'s work items, newest change first, archived or not, at most `limit` (1 to 100)
  // after `cursor`.
  virtual Result<general::WorkPage> work_page(std::string_view user, bool archived,
                                              std::optional<std::string> cursor,
                                              std::size_t limit) = 0;
  // One item's snapshot as a page of one entry.
  virtual Result<general::WorkPage> work_detail(std::string_view user, std::string_view item) = 0;
};

// Admitted work as clients hold it: a request admitted once per (origin, request key) with
// its receipt, admitted work started, General work read before its turn starts, and the
// person's marks and stops on work items (`user` is who acts, "user" for the person).
class AdmissionRole {
 public:
  virtual ~AdmissionRole() = default;

  // New work, or with `followup` (a receipt id) a follow-up in that execution's conversation.
  virtual Result<admission::WorkReceipt> admit(const admission::WorkTarget& target,
                                               const spec::TaskSpec& spec, std::string_view origin,
                                               std::string_view request,
                                               std::optional<std::string_view> followup) = 0;
  // The same, with busy work an answer: none when nothing was admitted because the work is
  // busy (nothing was written).
  virtual Result<std::optional<admission::WorkReceipt>> try_admit(
      const admission::WorkTarget& target, const spec::TaskSpec& spec, std::string_view origin,
      std::string_view request, std::optional<std::string_view> followup) = 0;
  // The receipt of (origin, request), or of a receipt id; none when nothing was admitted.
  virtual Result<std::optional<admission::WorkReceipt>> receipt(std::string_view origin,
                                                                std::string_view request) = 0;
  virtual Result<std::optional<admission::WorkReceipt>> receipt_by_id(std::string_view id) = 0;
  // Starts the admitted work of an agent; answers its receipt.
  virtual Result<admission::WorkReceipt> execute(std::string_view receipt) = 0;
  // New work for an agent, admitted under (origin, request) and started here at once, its
  // task claimed by the admission itself; answers the receipt, which names the task. An
  // orchestrator without agents refuses.
  virtual Result<admission::WorkReceipt> admit_started(const admission::WorkTarget& target,
                                                       const spec::TaskSpec& spec,
                                                       std::string_view origin,
                                                       std::string_view request) {
    (void)target;
    (void)spec;
    (void)origin;
    (void)request;
    return std::unexpected(OrchError::not_allowed("this orchestrator has no agents"));
  }
  // Admitted General work: its state, the text and pictures its turn starts with.
  virtual Result<general::GeneralWorkState> general_state(std::string_view receipt) = 0;
  virtual Result<std::string> general_input(std::string_view receipt) = 0;
  virtual Result<general::GeneralPictures> general_pictures(std::string_view receipt) = 0;
  // Cancels General work whose turn has not started; false when it had.
  virtual Result<bool> cancel_unstarted(std::string_view receipt) = 0;
  // Cancels the automation execution `run`.
  virtual Status cancel_run(std::string_view run) = 0;
  virtual Status archive(std::string_view user, std::string_view item, bool archived) = 0;
  virtual Status resolve_failure(std::string_view user, std::string_view item,
                                 const general::WorkRunRef& run, std::string_view digest,
                                 bool resolved) = 0;
  // The request that repeats the item's execution `execution` (its first when none).
  virtual Result<general::WorkTemplate> work_template(std::string_view item,
                                                      std::optional<std::string> execution) = 0;
};

// The schedules and automation executions the person's commands act on, and what the views
// read of the schedules.
class SchedulesRole {
 public:
  virtual ~SchedulesRole() = default;

  // Copies of every schedule, with a next run first (soonest first), then those without;
  // ties by creation.
  virtual std::vector<schedule::ScheduleRecord> schedules() = 0;
  // A copy of one schedule; none when there is no such schedule.
  virtual std::optional<schedule::ScheduleRecord> schedule_record(std::string_view id) = 0;
  // The stored schedules that do not read (shown as such; the others run on).
  virtual std::vector<record::Unreadable> unreadable_schedules() = 0;
  // What the schedule shows, by its latest execution; never fails.
  virtual schedule::ScheduleState schedule_state(const schedule::ScheduleRecord& schedule) = 0;
  // The live tasks of the schedule, newest first, at most `limit`.
  virtual std::vector<record::TaskRecord> schedule_runs(std::string_view id, std::size_t limit) = 0;
  // The schedules and their executions overlapping [from_ms, to_ms) (at most 62 days).
  virtual Result<schedule::CalendarSnapshot> calendar_snapshot(std::uint64_t from_ms,
                                                               std::uint64_t to_ms) = 0;
  // The time now and the computer's zone the schedules are read with (labels, next runs).
  virtual schedule::Calendar calendar() = 0;

  virtual std::vector<ScheduleFacts> list() = 0;
  // Removes the schedule, answering the removed one.
  virtual Result<ScheduleFacts> unschedule(std::string_view schedule) = 0;
  // Removes the schedule and ends the agent it made for itself when nothing else needs that
  // agent (`scheduling::stop_schedule`), answering the removed one.
  virtual Result<ScheduleFacts> stop(std::string_view schedule) = 0;
  // Pauses or resumes it, answering the changed one.
  virtual Result<ScheduleFacts> pause(std::string_view schedule) = 0;
  virtual Result<ScheduleFacts> resume(std::string_view schedule) = 0;
  // Runs it now, answering the id of the task or automation execution it started.
  virtual Result<std::string> run_now(std::string_view schedule) = 0;
  // The same under a client's request key: a request that ran before answers what it started.
  virtual Result<std::string> run_now_with_key(std::string_view schedule,
                                               std::string_view request) = 0;
  // The receipt of a keyed run; none when that request never ran.
  virtual Result<std::optional<schedule::ScheduleRunReceipt>> schedule_run_receipt(
      std::string_view schedule, std::string_view request) = 0;
  virtual Result<AutomationRun> automation_run(std::string_view id) = 0;
  // Records an automation run's answer and resumes the run.
  virtual Status answer_automation_question(std::string_view run, std::string_view question,
                                            std::string_view digest, ApprovalDecision decision) = 0;
};

// The runs of the project's automations as the interface shows them, and the runs started by
// hand (runs/manual.hpp: begin, admit, acknowledge or cancel a start; each idempotent for the
// same start) and executed. Unknown runs are "the automation execution is unavailable".
class AutomationRunsRole {
 public:
  virtual ~AutomationRunsRole() = default;

  // A page of an automation's runs, newest first (as `AutomationsRole::automation_page` pages).
  virtual Result<automation::RunPage> history(std::string_view id,
                                              std::optional<std::string_view> cursor,
                                              std::uint64_t limit) = 0;
  virtual Result<automation::Run> run(std::string_view id) = 0;

  virtual Result<automation::ManualStart> begin_start(const automation::ManualStart& start) = 0;
  // Begins the start and admits its run; answers the run as admitted.
  virtual Result<automation::Run> admit_start(const automation::ManualStart& start,
                                              const vok_os::sync::CancelToken& cancel) = 0;
  virtual Result<automation::StartReceipt> acknowledge_start(
      const automation::ManualStart& start) = 0;
  // Withdraws the start (its `previous` is not read); the run when it was admitted already.
  virtual Result<std::optional<automation::Run>> cancel_start(
      const automation::ManualStart& start) = 0;
  // Executes the admitted run here unless a live runtime drives it; answers it as claimed.
  virtual Result<automation::Run> execute(std::string_view run) = 0;
};

// The project's automations as the interface shows them: their definitions, the editor and
// activation, and their runs (`runs()`). Unknown automations are "the automation is
// unavailable".
class AutomationsRole {
 public:
  virtual ~AutomationsRole() = default;

  // A page of the automations, latest change first: 1 to 100 (0 counts as 1), after the
  // previous page's `next`.
  virtual Result<automation::Page> automation_page(std::optional<std::string_view> cursor,
                                                   std::uint64_t limit) = 0;
  // One automation: its definition, revisions, last and pending start, webhook availability.
  virtual Result<automation::Entry> automation(std::string_view id) = 0;
  // Its canvas (version 0 and no positions when never laid out).
  virtual Result<automation::Layout> layout(std::string_view id) = 0;
  // The grant in force; none when it has none.
  virtual Result<std::optional<automation::Activation>> active_permission(std::string_view id) = 0;
  // The automations' runs: their reads, the manual start and execution.
  virtual AutomationRunsRole& runs() = 0;

  // ---- the editor ----
  // Saves the draft as the next revision of the automation (a new one when the request names
  // none), exactly once per request key; a repeat answers the first receipt.
  virtual Result<automation::SaveReceipt> save_source(const automation::SaveRequest& request) = 0;
  // Withdraws a save: its receipt when it saved already, else none (and the key never saves).
  virtual Result<std::optional<automation::SaveReceipt>> cancel_save_source(
      const automation::SaveRequest& request) = 0;
  // What the older task schedule `schedule` would be as an automation: its draft, the task
  // policies that go with it and the version read (automation/legacy.hpp). Writes nothing.
  virtual Result<automation::LegacyProjection> legacy_automation(std::string_view schedule) = 0;
  // Stores the canvas as the version after `expected` (the one the editor read).
  virtual Result<automation::Layout> save_layout(std::string_view id, std::uint64_t expected,
                                                 const automation::Layout& layout) = 0;
  // The draft's digest, trigger and next starts; reads no record.
  virtual Result<automation::Preview> preview(const automation::Draft& draft) = 0;
  // What the draft cannot do in this project (agents, project files), as editor issues.
  virtual Result<std::vector<automation::ValidationIssue>> validate_draft(
      const automation::Draft& draft) = 0;
  // The inputs a webhook body would give revision `revision` (the current one) of a webhook
  // automation, checked as a run takes them, with the bindings that read them.
  virtual Result<automation::InputPreview> preview_inputs(std::string_view id,
                                                          std::uint64_t revision,
                                                          const automation::Inputs& inputs) = 0;

  // ---- activation ----
  // The grant of the current revision `expected`, frozen and stored "prepared" for review
  // (roles/automations_activation.hpp).
  virtual Result<automation::Activation> prepare_activation(
      std::string_view id, std::uint64_t expected, const vok_os::sync::CancelToken& cancel) = 0;
  // Puts the reviewed grant (`activation` with its `digest`) in force; the definition as written.
  virtual Result<automation::Definition> activate(std::string_view id, std::string_view activation,
                                                  std::string_view digest) = 0;
  // Switches the automation and its schedule off, keeping its grant.
  virtual Result<automation::Definition> pause(std::string_view id) = 0;
  // Withdraws the grant for good.
  virtual Status revoke(std::string_view activation, std::string_view digest) = 0;
};

// The automations' webhooks (automation/webhook.hpp): set-up of an endpoint's draft connection
// (idempotent per request identity), its probes, the admission of a verified event and the
// delivery log. The webhook receiver finds the orchestrator of a request through the
// factory (`OrchestratorFactory::webhook_route`). Unknown endpoints are "the webhook is
// unavailable".
class WebhooksRole {
 public:
  virtual ~WebhooksRole() = default;

  // Gives `automation`'s endpoint a new pending draft at `base` (checked here too), for the
  // request identity `request`: the same request again answers its first receipt, with other
  // settings "this setup request already names another connection".
  virtual Result<automation::WebhookSetupReceipt> configure_webhook(std::string_view automation,
                                                                    std::uint64_t revision,
                                                                    std::string_view request,
                                                                    std::string_view base,
                                                                    std::uint32_t max_per_hour) = 0;
  virtual Result<automation::WebhookEndpoint> webhook_endpoint(std::string_view id) = 0;
  // A probe of the draft `connection` answered: `local` for this runtime's loopback listener.
  // "the webhook connection changed before verification" when the draft is another.
  virtual Result<automation::WebhookEndpoint> record_webhook_probe(std::string_view endpoint,
                                                                   std::string_view connection,
                                                                   bool local) = 0;
  virtual Status record_webhook_probe_failure(std::string_view endpoint,
                                              std::string_view connection) = 0;
  // One verified event, signed by the connection `credential`, at `event_ms`: its run (the same
  // run, `duplicate` true, for the same event again). An admission starts nothing and logs
  // nothing: the run is written "pending" with no owner; the receiver records the delivery,
  // then executes the run (`AutomationRunsRole::execute`), as every trigger does.
  virtual Result<automation::WebhookAdmission> admit_webhook_event(
      std::string_view endpoint, std::string_view credential, std::string_view event,
      std::uint64_t event_ms, const automation::Inputs& inputs) = 0;
  // Appends to the endpoint's delivery log (see CoreWebhooks for what is left out). The
  // admission of an event and an admitted (or duplicate) delivery's entry are committed without
  // their sync: the run's execution that follows syncs the log once its claim committed, which
  // makes all three durable before it returns; any other entry is durable once this returns.
  virtual Status record_webhook_delivery(std::string_view endpoint,
                                         automation::WebhookDelivery delivery) = 0;
  // The endpoint's log, oldest first.
  virtual Result<std::vector<automation::WebhookDelivery>> webhook_deliveries(
      std::string_view endpoint) = 0;
};

// The tools a chat's turn is offered: the orchestration tools of a chat and the work board's.
class ToolsRole {
 public:
  virtual ~ToolsRole() = default;

  virtual std::optional<vok_sdk::TurnTools> chat_tools_in_zone(std::string_view session,
                                                               std::optional<std::string> zone) = 0;
  virtual std::optional<vok_sdk::TurnTools> board_tools() = 0;
};

// The orchestrator's model lanes for a caller beside its agents (the group router): a lane's
// models as the orchestrator's resolver gives them without a selection (bound to the lane's
// conversation, each tier under its account's limiter, a subscription back end's session for
// the lane), and the lane's close. A caller that resolved a lane closes it when done.
class LanesRole {
 public:
  virtual ~LanesRole() = default;

  virtual Result<vok_runtime::router::ModelRouter> resolve(
      std::string_view lane, const vok_os::sync::CancelToken& cancel) = 0;
  // Releases the lane's session, if any, and forgets its stored record.
  virtual void close(std::string_view lane, const vok_os::sync::CancelToken& cancel) = 0;
};

// One project's orchestrator: its id, its events and its roles (each lives as long as the
// orchestrator).
class Orchestrator {
 public:
  virtual ~Orchestrator() = default;

  // The id of the one project this orchestrator belongs to.
  virtual std::string project() const = 0;
  // A new receiver of the orchestrator's events.
  virtual OrchEvents::Receiver subscribe() = 0;

  virtual TeamRole& team() = 0;
  virtual BoardRole& work() = 0;
  virtual GeneralWorkRole& general() = 0;
  virtual ThreadsRole& threads() = 0;
  virtual ReportsRole& reports() = 0;
  virtual SchedulesRole& schedules() = 0;
  virtual ToolsRole& tools() = 0;
  virtual AdmissionRole& admission() = 0;
  virtual AutomationsRole& automations() = 0;
  virtual WebhooksRole& webhooks() = 0;
  virtual LanesRole& lanes() = 0;

  // Stops the orchestrator's own threads (its timer, its automation run drivers, its task
  // drivers) and waits until each has ended; their work is left as a stop of the program
  // leaves it, for the next start. Called by the program's stop before it exits, so that
  // nothing of the orchestrator still runs while the process tears down; idempotent. An
  // orchestrator without threads does nothing.
  virtual void quiesce() {}
};

using SharedOrchestrator = std::shared_ptr<Orchestrator>;

class OrchestratorFactory {
 public:
  virtual ~OrchestratorFactory() = default;
  // The orchestrator of `project`, whose approvals go through `gate`.
  virtual Result<SharedOrchestrator> make(
      const vok_sdk::Vok& vok, const vok_core::Project& project,
      std::shared_ptr<vok_runtime::approval::ApprovalGate> gate) = 0;
  // The ids of the projects whose orchestrator has work to take up at start (open tasks,
  // schedules, automations).
  virtual Result<std::vector<std::string>> projects_with_work(const vok_store::Store& store) = 0;
  // The endpoint a webhook request's address names, and with it the project whose
  // orchestrator takes the request; none when it names none. Read without a transaction and
  // without making an orchestrator, so a request to an unknown address costs one read at
  // most.
  virtual Result<std::optional<automation::WebhookEndpoint>> webhook_route(
      const vok_store::Store& store, std::string_view endpoint) = 0;
};

}  // namespace vok_orchestrate
