// The roles of an orchestrator that has nothing of their kind (see orchestrator.hpp): reads
// answer none or an empty list, and changes fail naming what is missing. An orchestrator
// without a kind of thing (a stand-in of a test, say) holds the role's absent form and
// overrides what it has; each one is chosen by name, never inherited unseen.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_orchestrate/orchestrator.hpp"

namespace vok_orchestrate {

// Gives the orchestrator's roles concrete classes with nothing behind them, so that an
// orchestrator can be put together from just the roles it has. `AbsentOrchestrator` holds one
// object of each role by value, and callers go from an accessor to a role to a method, as in
// `team().control().retry(task)`. A derived orchestrator overrides an accessor to put its own role
// there, and the other roles keep answering as absent. Team and automations each nest a second
// role, reached by `control()` and `runs()`. Apart from the roles, the state is the project name,
// held by the orchestrator and by its reports role, and the event sender.
class AbsentTeamControl : public TeamControlRole {
 public:
  // The bool lies inside the `Result`, so there are three outcomes: an error, true and false. Test
  // for the error first, since a failed call has no bool to read.
  Result<bool> cancel_and_wait(std::string_view task, std::chrono::milliseconds limit) override;
  Status leave_group(std::string_view group, const std::vector<std::string>& members) override;
  Status retry(std::string_view task) override;
  Status suspend(std::string_view agent) override;
  Status resume(std::string_view agent) override;
  Status terminate(std::string_view agent) override;
};

// The control role is a member, so it lives exactly as long as the team. Do not keep the reference
// from `control()` beyond the team object.
class AbsentTeam : public TeamRole {
 public:
  // A plain list has no place for an error, so empty is the whole answer. A caller cannot tell an
  // orchestrator without a team from a team with nothing running.
  std::vector<std::string> running_tasks() override;
  std::vector<TaskQuestion> questions() override;
  std::vector<std::string> asking_agents() override;
  // None here reads the same as an agent that has no open request, so callers need no special case
  // for a missing team.
  std::optional<std::string> first_request(std::string_view agent,
                                           const std::optional<std::string>& session,
                                           std::string_view chat) override;
  Status answer_question(std::string_view task, std::string_view question,
                         ApprovalDecision decision) override;
  Result<record::AgentRecord> spawn(spec::AgentSpec spec) override;
  Result<std::string> submit(std::string agent, spec::TaskSpec spec) override;
  Result<record::AgentRecord> create_chat_agent(spec::AgentSpec spec, std::string_view key,
                                                bool own_page) override;
  // Unlike `spawn`, `submit` and the other methods here that take a spec, this returns a plain
  // value with no error channel. Callers use the returned spec without a check.
  spec::AgentSpec limited_for(spec::AgentSpec spec, bool own_page) override;
  // Takes `agent` and `key` as views, where `submit` takes its agent as a string of its own. The
  // text behind the views must stay alive for the length of the call.
  Result<std::string> submit_once(std::string_view agent, spec::TaskSpec spec,
                                  std::string_view key) override;
  // An error, a success without a record and a success with one are three different answers. Check
  // the `Result` before the optional inside it.
  Result<std::optional<record::TaskRecord>> wait_task(
      std::string_view task, const vok_os::sync::CancelToken& cancel) override;
  // `control_` is private, so a derived team that can control its tasks must override this
  // accessor as well. Overriding the team's other methods leaves control absent.
  TeamControlRole& control() override { return control_; }
  std::optional<record::AgentRecord> agent(std::string_view name) override;
  std::vector<record::AgentRecord> agents() override;
  std::vector<ProfileEntry> profiles() override;
  std::optional<record::TaskRecord> task(std::string_view id) override;

 private:
  AbsentTeamControl control_;
};

// Changes return a `Result` and fail here, while the reads return plain values. A page that shows
// the board therefore works and stays empty, and the missing board is named only when someone
// tries to change it.
class AbsentBoard : public BoardRole {
 public:
  Result<board::WorkItem> add_work(std::string by, std::string title,
                                   board::WorkChange change) override;
  Result<board::WorkItem> change_work(std::string by, std::string item,
                                      board::WorkChange change) override;
  Result<board::WorkItem> remove_work(std::string_view item) override;
  std::optional<board::WorkItem> work_item(std::string_view item) override;
  std::vector<board::Board> boards() override;
  std::vector<board::WorkItem> board() override;
  // Returns the rows by value without a `Result`, so whatever `done_rows` is, the caller gets a
  // usable object and never an error.
  board::BoardRows board_rows(std::size_t done_rows) override;
  Result<board::Board> change_board(std::string by, std::string board, std::string goal) override;
  Result<board::Board> remove_board(std::string_view board) override;
};

// Every message may start General work, and none can run: plain chat runs, a message of a
// conversation bound to a work item is refused.
class AbsentGeneralWork : public GeneralWorkRole {
 public:
  // Passing this check is no promise that the message will run. A message of a conversation bound
  // to a work item is accepted here and then refused by `run_chat_turn`.
  Status validate_general_input(std::string_view session, std::string_view text) override;
  // Returns nothing, so a caller cannot learn from a return value whether the turn ran or was
  // refused.
  void run_chat_turn(const ChatMessage& message, const ChatTurnBody& turn) override;
};

// All three methods return a `Result`, even the read `list`. Callers must check it for an error
// before using the list, unlike the lists of `AbsentBoard`, which come back plain.
class AbsentThreads : public ThreadsRole {
 public:
  Result<std::string> start(std::string_view agent) override;
  Result<bool> message(std::string from, std::string agent, std::optional<std::string> thread,
                       std::string text, std::string context) override;
  Result<std::vector<threads::AgentThread>> list(std::string_view agent) override;
};

// An empty graph of `project`, no task, and an empty waiting list.
class AbsentReports : public ReportsRole {
 public:
  // This constructor takes away the default one, so whoever holds an `AbsentReports` must pass the
  // project name when initialising it. The string is taken by value and moved, so a temporary is
  // not copied.
  explicit AbsentReports(std::string project) : project_(std::move(project)) {}
  // The graph still carries the project's name although it has no nodes, which is why this role
  // needs a constructor argument.
  graph::Graph graph() override;
  std::optional<graph::TaskNode> task_node(std::string_view task) override;
  Result<std::vector<event::OrchEvent>> task_trace(std::string_view task) override;
  Result<std::vector<event::LoggedEvent>> logged_trace(std::string_view task) override;
  // Both arguments are 64-bit numbers, `after` first and `limit` second. Swapped arguments still
  // compile.
  Result<std::vector<event::OrchEvent>> events(std::uint64_t after, std::uint64_t limit) override;
  Result<general::WorkPage> work_page(std::string_view user, bool archived,
                                      std::optional<std::string> cursor,
                                      std::size_t limit) override;
  Result<general::WorkPage> work_detail(std::string_view user, std::string_view item) override;

 private:
  // A separate copy from the orchestrator's own name. A derived orchestrator that overrides
  // `project()` does not change the name this role uses.
  std::string project_;
};

// Lookups such as `schedules` and `schedule_record` answer plainly with nothing, while the changes
// from `unschedule` to `run_now_with_key` return a `Result` and fail. Callers must check the
// second group before reading any facts.
class AbsentSchedules : public SchedulesRole {
 public:
  std::vector<schedule::ScheduleRecord> schedules() override;
  std::optional<schedule::ScheduleRecord> schedule_record(std::string_view id) override;
  std::vector<record::Unreadable> unreadable_schedules() override;
  // Works on a record the caller already holds. Since `schedules()` is empty here, such a record
  // comes from somewhere else, and the method still has to answer with a state because it cannot
  // return an error.
  schedule::ScheduleState schedule_state(const schedule::ScheduleRecord& schedule) override;
  // The list is empty for any `limit`: asking for 20 runs gives none, and that is not an error.
  std::vector<record::TaskRecord> schedule_runs(std::string_view id, std::size_t limit) override;
  Result<schedule::CalendarSnapshot> calendar_snapshot(std::uint64_t from_ms,
                                                       std::uint64_t to_ms) override;
  schedule::Calendar calendar() override;
  std::vector<ScheduleFacts> list() override;
  Result<ScheduleFacts> unschedule(std::string_view schedule) override;
  Result<ScheduleFacts> stop(std::string_view schedule) override;
  Result<ScheduleFacts> pause(std::string_view schedule) override;
  Result<ScheduleFacts> resume(std::string_view schedule) override;
  Result<std::string> run_now(std::string_view schedule) override;
  Result<std::string> run_now_with_key(std::string_view schedule,
                                       std::string_view request) override;
  // Asked with the same schedule and request as `run_now_with_key`. The optional inside the
  // `Result` keeps "no receipt for this request" apart from a failed lookup.
  Result<std::optional<schedule::ScheduleRunReceipt>> schedule_run_receipt(
      std::string_view schedule, std::string_view request) override;
  Result<AutomationRun> automation_run(std::string_view id) override;
  Status answer_automation_question(std::string_view run, std::string_view question,
                                    std::string_view digest, ApprovalDecision decision) override;
};

// Both methods return an optional, and none means that the turn gets no tools from this role. Test
// it before use.
class AbsentTools : public ToolsRole {
 public:
  std::optional<vok_sdk::TurnTools> chat_tools_in_zone(std::string_view session,
                                                       std::optional<std::string> zone) override;
  std::optional<vok_sdk::TurnTools> board_tools() override;
};

// No work can be admitted: reads answer none, everything else names the missing work.
class AbsentAdmission : public AdmissionRole {
 public:
  Result<admission::WorkReceipt> admit(const admission::WorkTarget& target,
                                       const spec::TaskSpec& spec, std::string_view origin,
                                       std::string_view request,
                                       std::optional<std::string_view> followup) override;
  // Differs from `admit` in the optional inside the `Result`: a success may still hold no receipt,
  // so callers have two things to test.
  Result<std::optional<admission::WorkReceipt>> try_admit(
      const admission::WorkTarget& target, const spec::TaskSpec& spec, std::string_view origin,
      std::string_view request, std::optional<std::string_view> followup) override;
  // A read, so a missing receipt is a success with an empty optional and not an error. Code that
  // looks for an earlier receipt before admitting gets past this step and fails only at `admit`.
  Result<std::optional<admission::WorkReceipt>> receipt(std::string_view origin,
                                                        std::string_view request) override;
  Result<std::optional<admission::WorkReceipt>> receipt_by_id(std::string_view id) override;
  Result<admission::WorkReceipt> execute(std::string_view receipt) override;
  // This read and the two after it return no optional, so they cannot express "none". The missing
  // work comes back as an error instead.
  Result<general::GeneralWorkState> general_state(std::string_view receipt) override;
  Result<std::string> general_input(std::string_view receipt) override;
  Result<general::GeneralPictures> general_pictures(std::string_view receipt) override;
  Result<bool> cancel_unstarted(std::string_view receipt) override;
  Status cancel_run(std::string_view run) override;
  Status archive(std::string_view user, std::string_view item, bool archived) override;
  Status resolve_failure(std::string_view user, std::string_view item,
                         const general::WorkRunRef& run, std::string_view digest,
                         bool resolved) override;
  Result<general::WorkTemplate> work_template(std::string_view item,
                                              std::optional<std::string> execution) override;
};

// No automation run: every run or start is "the automation execution is unavailable", and an
// automation's runs "the automation is unavailable".
class AbsentAutomationRuns : public AutomationRunsRole {
 public:
  Result<automation::RunPage> history(std::string_view id, std::optional<std::string_view> cursor,
                                      std::uint64_t limit) override;
  Result<automation::Run> run(std::string_view id) override;
  // The same `ManualStart` is what `admit_start`, `acknowledge_start` and `cancel_start` take.
  // Here the sequence already ends at this first step, because every start is refused.
  Result<automation::ManualStart> begin_start(const automation::ManualStart& start) override;
  Result<automation::Run> admit_start(const automation::ManualStart& start,
                                      const vok_os::sync::CancelToken& cancel) override;
  Result<automation::StartReceipt> acknowledge_start(const automation::ManualStart& start) override;
  Result<std::optional<automation::Run>> cancel_start(
      const automation::ManualStart& start) override;
  Result<automation::Run> execute(std::string_view run) override;
};

// No automation: the list is empty, every automation is "the automation is unavailable", and
// its runs are `AbsentAutomationRuns`'.
class AbsentAutomations : public AutomationsRole {
 public:
  // Listing succeeds with an empty page, while `automation` fails for any id. Code that shows the
  // list needs no special case, but code that opens one entry must handle the error.
  Result<automation::Page> automation_page(std::optional<std::string_view> cursor,
                                           std::uint64_t limit) override;
  Result<automation::Entry> automation(std::string_view id) override;
  Result<automation::Layout> layout(std::string_view id) override;
  Result<std::optional<automation::Activation>> active_permission(std::string_view id) override;
  // Hands out the private `runs_`. A derived class that has runs must override this accessor,
  // since it cannot replace the member.
  AutomationRunsRole& runs() override { return runs_; }

  Result<automation::SaveReceipt> save_source(const automation::SaveRequest& request) override;
  Result<std::optional<automation::SaveReceipt>> cancel_save_source(
      const automation::SaveRequest& request) override;
  Result<automation::LegacyProjection> legacy_automation(std::string_view schedule) override;
  Result<automation::Layout> save_layout(std::string_view id, std::uint64_t expected,
                                         const automation::Layout& layout) override;
  Result<automation::Preview> preview(const automation::Draft& draft) override;
  Result<std::vector<automation::ValidationIssue>> validate_draft(
      const automation::Draft& draft) override;
  Result<automation::InputPreview> preview_inputs(std::string_view id, std::uint64_t revision,
                                                  const automation::Inputs& inputs) override;
  Result<automation::Activation> prepare_activation(
      std::string_view id, std::uint64_t expected,
      const vok_os::sync::CancelToken& cancel) override;
  // `activation` and `digest` identify the permission, and `revoke` takes the same pair. All three
  // arguments are string views, so the compiler does not notice a wrong order.
  Result<automation::Definition> activate(std::string_view id, std::string_view activation,
                                          std::string_view digest) override;
  Result<automation::Definition> pause(std::string_view id) override;
  Status revoke(std::string_view activation, std::string_view digest) override;

 private:
  AbsentAutomationRuns runs_;
};

// No webhook: every operation is "the webhook is unavailable".
class AbsentWebhooks : public WebhooksRole {
 public:
  Result<automation::WebhookSetupReceipt> configure_webhook(std::string_view automation,
                                                            std::uint64_t revision,
                                                            std::string_view request,
                                                            std::string_view base,
                                                            std::uint32_t max_per_hour) override;
  Result<automation::WebhookEndpoint> webhook_endpoint(std::string_view id) override;
  Result<automation::WebhookEndpoint> record_webhook_probe(std::string_view endpoint,
                                                           std::string_view connection,
                                                           bool local) override;
  Status record_webhook_probe_failure(std::string_view endpoint,
                                      std::string_view connection) override;
  Result<automation::WebhookAdmission> admit_webhook_event(
      std::string_view endpoint, std::string_view credential, std::string_view event,
      std::uint64_t event_ms, const automation::Inputs& inputs) override;
  Status record_webhook_delivery(std::string_view endpoint,
                                 automation::WebhookDelivery delivery) override;
  // An exception to the empty lists elsewhere: this read fails, because the endpoint it asks about
  // is itself unavailable. Do not treat the error as "no deliveries yet".
  Result<std::vector<automation::WebhookDelivery>> webhook_deliveries(
      std::string_view endpoint) override;
};

// No model lanes: resolving is "no model: set a default model or give the agent one", closing
// does nothing.
class AbsentLanes : public LanesRole {
 public:
  Result<vok_runtime::router::ModelRouter> resolve(
      std::string_view lane, const vok_os::sync::CancelToken& cancel) override;
  // Has no result and does nothing, so clean-up code may call it for a lane whose `resolve`
  // failed.
  void close(std::string_view lane, const vok_os::sync::CancelToken& cancel) override;
};

// An orchestrator of `project` with no role of any kind and no events; a stand-in overrides
// the accessors of the roles it has.
class AbsentOrchestrator : public Orchestrator {
 public:
  // The name has to reach both `project_` and `reports_`. Members are initialised in the order
  // they are declared, whatever order the initialiser list has, so `project_` comes first. If the
  // parameter is moved into it, `reports_` must be given `project_` and not the moved-from
  // parameter.
  explicit AbsentOrchestrator(std::string project);

  std::string project() const override;
  // `events_` is private, so a derived class cannot send through it. One that has events needs its
  // own sender and must override this method to subscribe to it.
  OrchEvents::Receiver subscribe() override;
  // This accessor and the ones below return references, so a role must not be used after its
  // orchestrator is gone. An override must return an object that lives on after the call, such as
  // a member of the derived class.
  TeamRole& team() override;
  // Returns the board role, despite its name. General work is reached by `general()` and the
  // admission of work by `admission()`.
  BoardRole& work() override;
  GeneralWorkRole& general() override;
  ThreadsRole& threads() override;
  ReportsRole& reports() override;
  SchedulesRole& schedules() override;
  ToolsRole& tools() override;
  AdmissionRole& admission() override;
  AutomationsRole& automations() override;
  WebhooksRole& webhooks() override;
  LanesRole& lanes() override;

 private:
  std::string project_;
  OrchEvents::Sender events_;
  // The absent roles from here down are built in every instance, including those whose accessor a
  // derived class overrides. An overridden one simply stays unused.
  AbsentTeam team_;
  AbsentBoard work_;
  AbsentGeneralWork general_;
  AbsentThreads threads_;
  // The one role here without a default constructor, so the orchestrator's constructor must name
  // it in its initialiser list.
  AbsentReports reports_;
  AbsentSchedules schedules_;
  AbsentTools tools_;
  AbsentAdmission admission_;
  AbsentAutomations automations_;
  AbsentWebhooks webhooks_;
  AbsentLanes lanes_;
};

}  // namespace vok_orchestrate
