// The roles of an orchestrator with nothing of their kind; see roles/absent.hpp.
#include "vok_orchestrate/roles/absent.hpp"

#include <fmt/format.h>

#include "vok_core/json/value.hpp"
#include "vok_orchestrate/automation/activation.hpp"
#include "vok_orchestrate/automation/definition.hpp"
#include "vok_orchestrate/automation/layout.hpp"
#include "vok_orchestrate/automation/legacy.hpp"
#include "vok_orchestrate/automation/listings.hpp"
#include "vok_orchestrate/automation/preview.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/automation/save.hpp"
#include "vok_orchestrate/automation/start.hpp"
#include "vok_orchestrate/automation/webhook.hpp"
#include "vok_orchestrate/event/event_log.hpp"
#include "vok_orchestrate/general/lifecycle.hpp"
#include "vok_orchestrate/general/snapshot.hpp"
#include "vok_orchestrate/graph/graph.hpp"

namespace vok_orchestrate {

namespace {

// Answers an orchestrator's roles without an engine or a store. Listings come back empty, lookups
// find nothing, and requests to change or run something are mostly refused with an error. Small
// helpers build the errors that several methods share, so that those methods refuse in the same
// words. AbsentOrchestrator holds the role objects and returns references to them. The role
// methods carry nothing over from one call to the next, so the order of calls does not matter.
OrchError not_waiting() {
  return OrchError::not_allowed("that question is no longer waiting");
}
// Shared by the admission role and by run_chat_turn, which passes on only the message text because
// its callback takes a ChatTurn and not an error.
OrchError no_work() {
  return OrchError::not_allowed("this conversation's work cannot run in this application");
}
// The id is copied into a string of its own, so the error stays valid after the caller's view is
// gone.
OrchError no_agent(std::string_view agent) {
  return OrchError(OrchError::UnknownAgent{std::string(agent)});
}
// Uses an error kind that carries the id, unlike the board and schedule errors below, which put
// the id only into their text.
OrchError no_task(std::string_view task) {
  return OrchError(OrchError::UnknownTask{std::string(task)});
}
// The id is quoted in the text: item a1 gives "no board item `a1`".
OrchError absent_item(std::string_view item) {
  return OrchError::not_allowed(fmt::format("no board item `{}`", item));
}
OrchError absent_board(std::string_view board) {
  return OrchError::not_allowed(fmt::format("no board `{}`", board));
}
OrchError no_schedule(std::string_view schedule) {
  return OrchError::not_allowed(fmt::format("no schedule `{}`", schedule));
}

}  // namespace

// The ids and the decision are ignored: questions() lists nothing here, so no answer can match a
// waiting question.
Status AbsentTeam::answer_question(std::string_view, std::string_view, ApprovalDecision) {
  return std::unexpected(not_waiting());
}
Status AbsentSchedules::answer_automation_question(std::string_view, std::string_view,
                                                   std::string_view, ApprovalDecision) {
  return std::unexpected(not_waiting());
}
// Calls `turn` exactly once on either path, before returning. The method returns void, so a
// refusal can reach the caller only through the `refused` field. A message tied to a work item is
// refused; any other gets a ChatTurn with its default values.
void AbsentGeneralWork::run_chat_turn(const ChatMessage& message, const ChatTurnBody& turn) {
  if (message.work_item)
    turn(ChatTurn{.refused = no_work().message()});
  else
    turn(ChatTurn{});
}
Result<std::string> AbsentThreads::start(std::string_view agent) {
  return std::unexpected(OrchError(OrchError::UnknownAgent{std::string(agent)}));
}
// `agent` is this call's own copy, so it can be moved into the error. The remaining arguments are
// dropped, and no message is kept.
Result<bool> AbsentThreads::message(std::string, std::string agent, std::optional<std::string>,
                                    std::string, std::string) {
  return std::unexpected(OrchError(OrchError::UnknownAgent{std::move(agent)}));
}
// Refuses with the unknown agent rather than giving an empty list, which would read as an agent
// that exists and has no threads.
Result<std::vector<threads::AgentThread>> AbsentThreads::list(std::string_view agent) {
  return std::unexpected(OrchError(OrchError::UnknownAgent{std::string(agent)}));
}

// The graph and task reports
graph::Graph AbsentReports::graph() {
  graph::Graph g;
  g.project = project_;
  // Marks the usage as not measured, so that a reader can tell it from a measured use of zero.
  g.usage.measured = false;
  return g;
}
std::optional<graph::TaskNode> AbsentReports::task_node(std::string_view) {
  return std::nullopt;
}
// Succeeds with an empty trace whatever the id. A caller that must know whether the task exists
// cannot learn it from this; task_node answers that with nullopt.
Result<std::vector<event::OrchEvent>> AbsentReports::task_trace(std::string_view) {
  return std::vector<event::OrchEvent>{};
}
Result<std::vector<event::LoggedEvent>> AbsentReports::logged_trace(std::string_view) {
  return std::vector<event::LoggedEvent>{};
}
// Both numbers are ignored, so any pair of them gives an empty success.
Result<std::vector<event::OrchEvent>> AbsentReports::events(std::uint64_t, std::uint64_t) {
  return std::vector<event::OrchEvent>{};
}

// ---- control of the team ----

Result<record::AgentRecord> AbsentTeam::spawn(spec::AgentSpec spec) {
  (void)spec;
  // Refused without looking at the spec, so a well-formed one and a broken one get the same
  // answer.
  return std::unexpected(OrchError::not_allowed("this orchestrator makes no agents"));
}
// `agent` is passed on as a view, and no_agent copies it before this parameter is destroyed. The
// task spec is dropped.
Result<std::string> AbsentTeam::submit(std::string agent, spec::TaskSpec) {
  return std::unexpected(no_agent(agent));
}
Result<record::AgentRecord> AbsentTeam::create_chat_agent(spec::AgentSpec, std::string_view, bool) {
  return std::unexpected(OrchError::not_allowed("this orchestrator makes no agents"));
}
// Needs no stored agent, so it does real work here: it takes a spec and gives it back, perhaps
// narrowed. It only ever removes the permission: with own_page false, allow_mutate becomes false;
// with own_page true, the spec is returned unchanged, so a false stays false.
spec::AgentSpec AbsentTeam::limited_for(spec::AgentSpec spec, bool own_page) {
  if (!own_page) spec.allow_mutate = false;
  return spec;
}
// The last argument is ignored too: nothing is remembered, so a repeated call is refused just as
// the first one was.
Result<std::string> AbsentTeam::submit_once(std::string_view agent, spec::TaskSpec,
                                            std::string_view) {
  return std::unexpected(no_agent(agent));
}
// Returns at once whatever the time limit, as there is no task to wait for.
Result<bool> AbsentTeamControl::cancel_and_wait(std::string_view task, std::chrono::milliseconds) {
  return std::unexpected(no_task(task));
}
// Neither waits nor looks at the cancel token. The error says that the task is unknown; an empty
// optional would be a success and could be taken for a wait that ended without a result.
Result<std::optional<record::TaskRecord>> AbsentTeam::wait_task(std::string_view task,
                                                                const vok_os::sync::CancelToken&) {
  return std::unexpected(no_task(task));
}
// No agent is in a group here.
Status AbsentTeamControl::leave_group(std::string_view, const std::vector<std::string>&) {
  // Success and not no_agent: the state asked for already holds, so a caller that is clearing up a
  // group can carry on.
  return {};
}
Status AbsentTeamControl::retry(std::string_view task) {
  return std::unexpected(no_task(task));
}
// No agent is looked up here or in resume and terminate below, so each of them reports the given
// id as unknown.
Status AbsentTeamControl::suspend(std::string_view agent) {
  return std::unexpected(no_agent(agent));
}
Status AbsentTeamControl::resume(std::string_view agent) {
  return std::unexpected(no_agent(agent));
}
Status AbsentTeamControl::terminate(std::string_view agent) {
  return std::unexpected(no_agent(agent));
}
// There is no id to name yet, so the refusal speaks of the board as a whole; the two methods below
// name the item instead.
Result<board::WorkItem> AbsentBoard::add_work(std::string, std::string, board::WorkChange) {
  return std::unexpected(OrchError::not_allowed("this orchestrator keeps no board"));
}
// The change itself is not examined, so a bad change is reported as a missing item and not as a
// bad change.
Result<board::WorkItem> AbsentBoard::change_work(std::string, std::string item, board::WorkChange) {
  return std::unexpected(absent_item(item));
}
Result<board::WorkItem> AbsentBoard::remove_work(std::string_view item) {
  return std::unexpected(absent_item(item));
}
Result<board::Board> AbsentBoard::change_board(std::string, std::string board, std::string) {
  return std::unexpected(absent_board(board));
}
Result<board::Board> AbsentBoard::remove_board(std::string_view board) {
  return std::unexpected(absent_board(board));
}
Result<ScheduleFacts> AbsentSchedules::unschedule(std::string_view schedule) {
  return std::unexpected(no_schedule(schedule));
}
Result<ScheduleFacts> AbsentSchedules::stop(std::string_view schedule) {
  return std::unexpected(no_schedule(schedule));
}
Result<ScheduleFacts> AbsentSchedules::pause(std::string_view schedule) {
  return std::unexpected(no_schedule(schedule));
}
Result<ScheduleFacts> AbsentSchedules::resume(std::string_view schedule) {
  return std::unexpected(no_schedule(schedule));
}
Result<std::string> AbsentSchedules::run_now(std::string_view schedule) {
  return std::unexpected(no_schedule(schedule));
}
// The second argument is ignored, so trying again with the same one gives the same refusal and
// never an earlier result.
Result<std::string> AbsentSchedules::run_now_with_key(std::string_view schedule, std::string_view) {
  return std::unexpected(no_schedule(schedule));
}
// Two layers: the call succeeds and the optional inside it is empty. A caller must test both, and
// reads this as no receipt rather than as a failed lookup.
Result<std::optional<schedule::ScheduleRunReceipt>> AbsentSchedules::schedule_run_receipt(
    std::string_view, std::string_view) {
  return std::optional<schedule::ScheduleRunReceipt>();
}
// Words its refusal as AbsentAdmission::cancel_run does, so an unknown id reads the same from both
// roles.
Result<AutomationRun> AbsentSchedules::automation_run(std::string_view id) {
  return std::unexpected(OrchError::not_allowed(fmt::format("no automation execution `{}`", id)));
}

// ---- the waiting list ----

Result<general::WorkPage> AbsentReports::work_page(std::string_view, bool,
                                                   std::optional<std::string>, std::size_t) {
  // A default page whatever the filter, position or limit asked for, so a caller can show an empty
  // list without handling an error.
  return general::WorkPage{};
}
// Refuses although work_page succeeds: a page can be empty, but one named item has to exist.
Result<general::WorkPage> AbsentReports::work_detail(std::string_view, std::string_view item) {
  return std::unexpected(OrchError::not_allowed("no work item `" + std::string(item) + "`"));
}

std::vector<std::string> AbsentTeam::running_tasks() {
  return {};
}
std::vector<TaskQuestion> AbsentTeam::questions() {
  return {};
}
std::vector<std::string> AbsentTeam::asking_agents() {
  return {};
}
std::optional<std::string> AbsentTeam::first_request(std::string_view,
                                                     const std::optional<std::string>&,
                                                     std::string_view) {
  return std::nullopt;
}
std::optional<record::AgentRecord> AbsentTeam::agent(std::string_view) {
  return std::nullopt;
}
std::vector<record::AgentRecord> AbsentTeam::agents() {
  return {};
}
std::vector<ProfileEntry> AbsentTeam::profiles() {
  return {};
}
std::optional<record::TaskRecord> AbsentTeam::task(std::string_view) {
  return std::nullopt;
}
std::optional<board::WorkItem> AbsentBoard::work_item(std::string_view) {
  return std::nullopt;
}
std::vector<board::Board> AbsentBoard::boards() {
  return {};
}
std::vector<board::WorkItem> AbsentBoard::board() {
  return {};
}
board::BoardRows AbsentBoard::board_rows(std::size_t) {
  return {};
}
// Accepts any input without reading it. Passing here does not mean that the work can run:
// AbsentAdmission::admit and execute still refuse it.
Status AbsentGeneralWork::validate_general_input(std::string_view, std::string_view) {
  return {};
}
std::vector<ScheduleFacts> AbsentSchedules::list() {
  return {};
}
std::vector<schedule::ScheduleRecord> AbsentSchedules::schedules() {
  return {};
}
std::optional<schedule::ScheduleRecord> AbsentSchedules::schedule_record(std::string_view) {
  return std::nullopt;
}
std::vector<record::Unreadable> AbsentSchedules::unreadable_schedules() {
  return {};
}
// Worked out from the record that the caller passes in, so it gives an answer although this role
// stores no schedules. No second object is at hand, hence the null.
schedule::ScheduleState AbsentSchedules::schedule_state(const schedule::ScheduleRecord& schedule) {
  return schedule::task_schedule_state(schedule, nullptr);
}
std::vector<record::TaskRecord> AbsentSchedules::schedule_runs(std::string_view, std::size_t) {
  return {};
}
Result<schedule::CalendarSnapshot> AbsentSchedules::calendar_snapshot(std::uint64_t from_ms,
                                                                      std::uint64_t to_ms) {
  // The first test refuses an empty or reversed window, such as 5 to 5 or 9 to 5, and means the
  // unsigned subtraction is reached only when to_ms is larger, so it cannot wrap. A window of
  // exactly kCalendarWindowMs passes; one millisecond more is refused.
  if (from_ms >= to_ms || to_ms - from_ms > schedule::kCalendarWindowMs)
    return std::unexpected(OrchError::not_allowed("the calendar window must be at most 62 days"));
  // A valid window still gives a success, with a default snapshot.
  return schedule::CalendarSnapshot{};
}
schedule::Calendar AbsentSchedules::calendar() {
  return schedule::Calendar::system();
}
// nullopt says that there are no chat tools at all, which a caller must test before using the
// value.
std::optional<vok_sdk::TurnTools> AbsentTools::chat_tools_in_zone(std::string_view,
                                                                  std::optional<std::string>) {
  return std::nullopt;
}
std::optional<vok_sdk::TurnTools> AbsentTools::board_tools() {
  return std::nullopt;
}

// Refused for any agent, without looking at the cancel token.
Result<vok_runtime::router::ModelRouter> AbsentLanes::resolve(std::string_view,
                                                              const vok_os::sync::CancelToken&) {
  return std::unexpected(
      OrchError::not_allowed("no model: set a default model or give the agent one"));
}
// Does nothing, since resolve above never hands out a model router; it may be called any number of
// times.
void AbsentLanes::close(std::string_view, const vok_os::sync::CancelToken&) {}

// `project` is moved from in the first initialiser, so reports_ has to be built from project_ and
// not from the parameter. Members are initialised in the order of their declaration in the class,
// so project_ must stay declared before reports_.
AbsentOrchestrator::AbsentOrchestrator(std::string project)
    : project_(std::move(project)), events_(OrchEvents::channel(4)), reports_(project_) {}
std::string AbsentOrchestrator::project() const {
  return project_;
}
// Gives a receiver from a real channel rather than an error, so subscribers need no special case.
// None of the code here sends on it.
OrchEvents::Receiver AbsentOrchestrator::subscribe() {
  return events_.subscribe();
}
TeamRole& AbsentOrchestrator::team() {
  return team_;
}
// Gives the board role; admitted work is reached through admission() instead.
BoardRole& AbsentOrchestrator::work() {
  return work_;
}
GeneralWorkRole& AbsentOrchestrator::general() {
  return general_;
}
ThreadsRole& AbsentOrchestrator::threads() {
  return threads_;
}
ReportsRole& AbsentOrchestrator::reports() {
  return reports_;
}
SchedulesRole& AbsentOrchestrator::schedules() {
  return schedules_;
}
ToolsRole& AbsentOrchestrator::tools() {
  return tools_;
}
AdmissionRole& AbsentOrchestrator::admission() {
  return admission_;
}
AutomationsRole& AbsentOrchestrator::automations() {
  return automations_;
}
WebhooksRole& AbsentOrchestrator::webhooks() {
  return webhooks_;
}
LanesRole& AbsentOrchestrator::lanes() {
  return lanes_;
}

// ---- automations ----

namespace {
// Names no id, so the text is the same whichever automation was asked for.
OrchError absent_automation() {
  return OrchError::not_allowed("the automation is unavailable");
}
OrchError absent_execution() {
  return OrchError::not_allowed("the automation execution is unavailable");
}
}  // namespace

// An empty page is a success, while asking for a single automation below is an error.
Result<automation::Page> AbsentAutomations::automation_page(std::optional<std::string_view>,
                                                            std::uint64_t) {
  return automation::Page{};
}
Result<automation::Entry> AbsentAutomations::automation(std::string_view) {
  return std::unexpected(absent_automation());
}
Result<automation::Layout> AbsentAutomations::layout(std::string_view) {
  return std::unexpected(absent_automation());
}
// Refuses rather than returning an empty optional, which could be read as an automation that
// exists but has no active permission.
Result<std::optional<automation::Activation>> AbsentAutomations::active_permission(
    std::string_view) {
  return std::unexpected(absent_automation());
}
// Gives the automation error, where the other methods of this role give the execution error.
Result<automation::RunPage> AbsentAutomationRuns::history(std::string_view,
                                                          std::optional<std::string_view>,
                                                          std::uint64_t) {
  return std::unexpected(absent_automation());
}
Result<automation::Run> AbsentAutomationRuns::run(std::string_view) {
  return std::unexpected(absent_execution());
}
// The steps of a manual start (begin, admit, acknowledge, cancel) all refuse alike, so a caller is
// stopped at the first one and gets no start to carry on with.
Result<automation::ManualStart> AbsentAutomationRuns::begin_start(const automation::ManualStart&) {
  return std::unexpected(absent_execution());
}
Result<automation::Run> AbsentAutomationRuns::admit_start(const automation::ManualStart&,
                                                          const vok_os::sync::CancelToken&) {
  return std::unexpected(absent_execution());
}
Result<automation::StartReceipt> AbsentAutomationRuns::acknowledge_start(
    const automation::ManualStart&) {
  return std::unexpected(absent_execution());
}
// An error and not an empty optional, so the caller does not take the cancel as done.
Result<std::optional<automation::Run>> AbsentAutomationRuns::cancel_start(
    const automation::ManualStart&) {
  return std::unexpected(absent_execution());
}
Result<automation::Run> AbsentAutomationRuns::execute(std::string_view) {
  return std::unexpected(absent_execution());
}
Result<automation::SaveReceipt> AbsentAutomations::save_source(const automation::SaveRequest&) {
  return std::unexpected(absent_automation());
}
// Refuses like save_source, so a caller does not read the answer as a save that was found and
// cancelled.
Result<std::optional<automation::SaveReceipt>> AbsentAutomations::cancel_save_source(
    const automation::SaveRequest&) {
  return std::unexpected(absent_automation());
}
// No schedules either.
Result<automation::LegacyProjection> AbsentAutomations::legacy_automation(std::string_view) {
  return std::unexpected(OrchError::not_allowed("the schedule is unavailable"));
}
Result<automation::Layout> AbsentAutomations::save_layout(std::string_view, std::uint64_t,
                                                          const automation::Layout&) {
  return std::unexpected(absent_automation());
}
// A preview reads no record: it answers without an orchestrator as with one.
Result<automation::Preview> AbsentAutomations::preview(const automation::Draft& draft) {
  return automation::preview_draft(draft);
}
// Unlike preview, this refuses. The error must not be treated as an empty list of issues, which
// would mean that the draft passed.
Result<std::vector<automation::ValidationIssue>> AbsentAutomations::validate_draft(
    const automation::Draft&) {
  return std::unexpected(absent_automation());
}
Result<automation::InputPreview> AbsentAutomations::preview_inputs(std::string_view, std::uint64_t,
                                                                   const automation::Inputs&) {
  return std::unexpected(absent_automation());
}
Result<automation::Activation> AbsentAutomations::prepare_activation(
    std::string_view, std::uint64_t, const vok_os::sync::CancelToken&) {
  return std::unexpected(absent_automation());
}
// Refuses with the execution error, as pause and revoke below do; prepare_activation gives the
// automation one.
Result<automation::Definition> AbsentAutomations::activate(std::string_view, std::string_view,
                                                           std::string_view) {
  return std::unexpected(absent_execution());
}
Result<automation::Definition> AbsentAutomations::pause(std::string_view) {
  return std::unexpected(absent_execution());
}
Status AbsentAutomations::revoke(std::string_view, std::string_view) {
  return std::unexpected(absent_execution());
}

// ---- webhooks ----

Result<automation::WebhookSetupReceipt> AbsentWebhooks::configure_webhook(
    std::string_view, std::uint64_t, std::string_view, std::string_view, std::uint32_t) {
  // The webhook methods all return this one shared error, so a caller can handle them in a single
  // way but cannot tell from it which call failed.
  return std::unexpected(automation::webhooks::unavailable());
}
Result<automation::WebhookEndpoint> AbsentWebhooks::webhook_endpoint(std::string_view) {
  return std::unexpected(automation::webhooks::unavailable());
}
Result<automation::WebhookEndpoint> AbsentWebhooks::record_webhook_probe(std::string_view,
                                                                         std::string_view, bool) {
  return std::unexpected(automation::webhooks::unavailable());
}
Status AbsentWebhooks::record_webhook_probe_failure(std::string_view, std::string_view) {
  return std::unexpected(automation::webhooks::unavailable());
}
// Refused without reading the inputs, and nothing about the event is kept.
Result<automation::WebhookAdmission> AbsentWebhooks::admit_webhook_event(
    std::string_view, std::string_view, std::string_view, std::uint64_t,
    const automation::Inputs&) {
  return std::unexpected(automation::webhooks::unavailable());
}
Status AbsentWebhooks::record_webhook_delivery(std::string_view, automation::WebhookDelivery) {
  return std::unexpected(automation::webhooks::unavailable());
}
// An error rather than an empty list, which would suggest a webhook that is set up but has had no
// deliveries.
Result<std::vector<automation::WebhookDelivery>> AbsentWebhooks::webhook_deliveries(
    std::string_view) {
  return std::unexpected(automation::webhooks::unavailable());
}

// ---- admitted work ----

Result<admission::WorkReceipt> AbsentAdmission::admit(const admission::WorkTarget&,
                                                      const spec::TaskSpec&, std::string_view,
                                                      std::string_view,
                                                      std::optional<std::string_view>) {
  return std::unexpected(no_work());
}
// Refuses as admit does. The empty optional is not used, so a caller cannot mistake this for an
// attempt that merely gave no receipt.
Result<std::optional<admission::WorkReceipt>> AbsentAdmission::try_admit(
    const admission::WorkTarget&, const spec::TaskSpec&, std::string_view, std::string_view,
    std::optional<std::string_view>) {
  return std::unexpected(no_work());
}
// A lookup and not a request to run anything, so it succeeds with an empty optional. As admit
// never gives out a receipt here, there is none to find; the lookup by id below answers alike.
Result<std::optional<admission::WorkReceipt>> AbsentAdmission::receipt(std::string_view,
                                                                       std::string_view) {
  return std::optional<admission::WorkReceipt>();
}
Result<std::optional<admission::WorkReceipt>> AbsentAdmission::receipt_by_id(std::string_view) {
  return std::optional<admission::WorkReceipt>();
}
// Refused for any id, and the three reads of general work below give the same error.
Result<admission::WorkReceipt> AbsentAdmission::execute(std::string_view) {
  return std::unexpected(no_work());
}
Result<general::GeneralWorkState> AbsentAdmission::general_state(std::string_view) {
  return std::unexpected(no_work());
}
Result<std::string> AbsentAdmission::general_input(std::string_view) {
  return std::unexpected(no_work());
}
Result<general::GeneralPictures> AbsentAdmission::general_pictures(std::string_view) {
  return std::unexpected(no_work());
}
Result<bool> AbsentAdmission::cancel_unstarted(std::string_view) {
  // A success that says nothing was cancelled. A caller has to look at the value as well as at the
  // absence of an error.
  return false;
}
// Unlike cancel_unstarted, this names the id and fails: for r1 the text is "no automation
// execution `r1`".
Status AbsentAdmission::cancel_run(std::string_view run) {
  return std::unexpected(OrchError::not_allowed(fmt::format("no automation execution `{}`", run)));
}
// Uses the board's wording for a missing item, as the two methods below do, so an unknown item
// reads the same whether it was to be changed, archived or used as a template.
Status AbsentAdmission::archive(std::string_view, std::string_view item, bool) {
  return std::unexpected(absent_item(item));
}
Status AbsentAdmission::resolve_failure(std::string_view, std::string_view item,
                                        const general::WorkRunRef&, std::string_view, bool) {
  return std::unexpected(absent_item(item));
}
Result<general::WorkTemplate> AbsentAdmission::work_template(std::string_view item,
                                                             std::optional<std::string>) {
  return std::unexpected(absent_item(item));
}

}  // namespace vok_orchestrate
