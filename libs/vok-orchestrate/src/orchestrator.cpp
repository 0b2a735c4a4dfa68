// The defaults of the orchestrator interface (see orchestrator.hpp): the answers of an
// orchestrator with nothing of that kind.
#include "vok_orchestrate/orchestrator.hpp"

namespace vok_orchestrate {

namespace {

OrchError not_waiting() {
  return OrchError::not_allowed("that question is no longer waiting");
}
OrchError no_work() {
  return OrchError::not_allowed("this conversation's work cannot run in this application");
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
Result<GeneralWorkStart> Orchestrator::prepare_general_turn(std::string_view, std::string_view,
                                                            std::optional<std::string>) {
  return std::unexpected(no_work());
}
Result<vok_runtime::router::ModelRouter> Orchestrator::general_work_models(
    const GeneralWorkStart&) {
  return std::unexpected(OrchError::not_allowed("the admitted model selection is unavailable"));
}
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
  return std::unexpected(OrchError(OrchError::UnknownAgent{std::move(agent)}));
}
Result<std::vector<threads::AgentThread>> Orchestrator::threads(std::string_view agent) {
  return std::unexpected(OrchError(OrchError::UnknownAgent{std::string(agent)}));
}

// The graph and task reports
graph::Graph Orchestrator::graph() {
  graph::Graph g;
  g.project = project();
  g.usage.measured = false;
  return g;
}
std::optional<graph::TaskNode> Orchestrator::task_node(std::string_view) {
  return std::nullopt;
}
Result<std::vector<event::OrchEvent>> Orchestrator::task_trace(std::string_view) {
  return std::vector<event::OrchEvent>{};
}

}  // namespace vok_orchestrate
