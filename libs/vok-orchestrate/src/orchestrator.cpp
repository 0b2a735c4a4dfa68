// The defaults of the orchestrator interface (see orchestrator.hpp): the answers of an
// orchestrator with nothing of that kind.
#include "vok_orchestrate/orchestrator.hpp"
#include "vok_orchestrate/general/snapshot.hpp"
#include "vok_orchestrate/graph/graph.hpp"

#include <fmt/format.h>

namespace vok_orchestrate {

namespace {

// Shared by both ways of answering a question. With no questions held here, each answer is treated
// as coming too late, so the caller needs no special case for this kind of orchestrator.
OrchError not_waiting() {
  return OrchError::not_allowed("that question is no longer waiting");
}
OrchError no_work() {
  return OrchError::not_allowed("this conversation's work cannot run in this application");
}
// The name is copied into the error, which may outlive the text the caller passed as a view.
OrchError no_agent(std::string_view agent) {
  return OrchError(OrchError::UnknownAgent{std::string(agent)});
}
// A kind of its own, not just a text: callers can test for UnknownTask, as the project
// orchestrator's cancel_and_wait does to tell a task already let go from a real failure.
OrchError no_task(std::string_view task) {
  return OrchError(OrchError::UnknownTask{std::string(task)});
}
// Items, boards and schedules have no error kind of their own here. They share not_allowed, so
// only the message, with the id in backticks, tells them apart.
OrchError no_item(std::string_view item) {
  return OrchError::not_allowed(fmt::format("no board item `{}`", item));
}
OrchError no_board(std::string_view board) {
  return OrchError::not_allowed(fmt::format("no board `{}`", board));
}
OrchError no_schedule(std::string_view schedule) {
  return OrchError::not_allowed(fmt::format("no schedule `{}`", schedule));
}
OrchError no_message() {
  return OrchError::not_allowed("the admitted message is missing");
}

}  // namespace

Status Orchestrator::answer_question(std::string_view, std::string_view, ApprovalDecision) {
  return std::unexpected(not_waiting());
}
Status Orchestrator::answer_automation_question(std::string_view, std::string_view,
                                                std::string_view, ApprovalDecision) {
  return std::unexpected(not_waiting());
}
// Refused before any work is made, so this default never hands out a GeneralWorkStart for the
// calls below to act on.
Result<GeneralWorkStart> Orchestrator::prepare_general_turn(std::string_view, std::string_view,
                                                            std::optional<std::string>) {
  return std::unexpected(no_work());
}
Result<vok_runtime::router::ModelRouter> Orchestrator::general_work_models(
    const GeneralWorkStart&) {
  return std::unexpected(OrchError::not_allowed("the admitted model selection is unavailable"));
}
// Reading the state, ending and settling give the same answer, since no message was ever admitted
// under the id they are asked about.
Result<GeneralWorkState> Orchestrator::general_work_state(std::string_view) {
  return std::unexpected(no_message());
}
Status Orchestrator::end_general_work(std::string_view) {
  return std::unexpected(no_message());
}
Status Orchestrator::settle_general_work(std::string_view) {
  return std::unexpected(no_message());
}
Result<std::string> Orchestrator::start_thread(std::string_view agent) {
  return std::unexpected(OrchError(OrchError::UnknownAgent{std::string(agent)}));
}
Result<bool> Orchestrator::message_thread(std::string, std::string agent,
                                          std::optional<std::string>, std::string, std::string) {
  // The name arrives by value, so it is moved into the error and not copied again.
  return std::unexpected(OrchError(OrchError::UnknownAgent{std::move(agent)}));
}
Result<std::vector<threads::AgentThread>> Orchestrator::threads(std::string_view agent) {
  return std::unexpected(OrchError(OrchError::UnknownAgent{std::string(agent)}));
}

// The graph and task reports
graph::Graph Orchestrator::graph() {
  graph::Graph g;
  g.project = project();
  // Set by hand so that a reader can tell usage nobody measured from a measured zero. The project
  // is the one other field filled in; the rest keeps its defaults.
  g.usage.measured = false;
  return g;
}
// An absent task is an empty answer here, not an error, unlike the control calls further down.
std::optional<graph::TaskNode> Orchestrator::task_node(std::string_view) {
  return std::nullopt;
}
Result<std::vector<event::OrchEvent>> Orchestrator::task_trace(std::string_view) {
  // Succeeds with an empty trace for any id. A caller cannot learn from this whether the task
  // exists.
  return std::vector<event::OrchEvent>{};
}

// ---- control of the team ----

Result<record::AgentRecord> Orchestrator::spawn(spec::AgentSpec spec) {
  (void)spec;
  // Concerns the orchestrator as a whole, so the text names no agent and the spec is dropped
  // unread.
  return std::unexpected(OrchError::not_allowed("this orchestrator makes no agents"));
}
// The agent is refused before the task is looked at, so no task id is ever made.
Result<std::string> Orchestrator::submit(std::string agent, spec::TaskSpec) {
  return std::unexpected(no_agent(agent));
}
// An error and not false: in the project orchestrator false says that the wait ended before the
// tasks did, which would suggest a known task.
Result<bool> Orchestrator::cancel_and_wait(std::string_view task, std::chrono::milliseconds) {
  return std::unexpected(no_task(task));
}
Status Orchestrator::retry(std::string_view task) {
  return std::unexpected(no_task(task));
}
Status Orchestrator::suspend(std::string_view agent) {
  return std::unexpected(no_agent(agent));
}
Status Orchestrator::resume(std::string_view agent) {
  return std::unexpected(no_agent(agent));
}
Status Orchestrator::terminate(std::string_view agent) {
  return std::unexpected(no_agent(agent));
}
Result<board::WorkItem> Orchestrator::add_work(std::string, std::string, board::WorkChange) {
  // No item exists yet to be named, so this refuses the board itself, where change_work and
  // remove_work name the item they did not find.
  return std::unexpected(OrchError::not_allowed("this orchestrator keeps no board"));
}
Result<board::WorkItem> Orchestrator::change_work(std::string, std::string item,
                                                  board::WorkChange) {
  return std::unexpected(no_item(item));
}
Result<board::WorkItem> Orchestrator::remove_work(std::string_view item) {
  return std::unexpected(no_item(item));
}
Result<board::Board> Orchestrator::change_board(std::string, std::string board, std::string) {
  return std::unexpected(no_board(board));
}
Result<board::Board> Orchestrator::remove_board(std::string_view board) {
  return std::unexpected(no_board(board));
}
// All four schedule calls refuse the id in the same words, so pausing, resuming or running an
// unknown schedule reads alike.
Result<ScheduleFacts> Orchestrator::unschedule(std::string_view schedule) {
  return std::unexpected(no_schedule(schedule));
}
Result<ScheduleFacts> Orchestrator::pause_schedule(std::string_view schedule) {
  return std::unexpected(no_schedule(schedule));
}
Result<ScheduleFacts> Orchestrator::resume_schedule(std::string_view schedule) {
  return std::unexpected(no_schedule(schedule));
}
Result<std::string> Orchestrator::run_schedule_now(std::string_view schedule) {
  return std::unexpected(no_schedule(schedule));
}
Result<AutomationRun> Orchestrator::automation_run(std::string_view id) {
  return std::unexpected(OrchError::not_allowed(fmt::format("no automation execution `{}`", id)));
}

// ---- the waiting list ----

Result<general::WorkPage> Orchestrator::work_page(std::string_view, bool,
                                                  std::optional<std::string>, std::size_t) {
  // An empty page is a success: a list view shows nothing waiting instead of an error. The user,
  // cursor and limit play no part.
  return general::WorkPage{};
}
// Asking for one item by id does fail, unlike the page above, since the caller expects that item
// to be there.
Result<general::WorkPage> Orchestrator::work_detail(std::string_view, std::string_view item) {
  return std::unexpected(OrchError::not_allowed("no work item `" + std::string(item) + "`"));
}

}  // namespace vok_orchestrate
