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

Result<general::WorkPage> Orchestrator::work_page(std::string_view, bool,
                                                  std::optional<std::string>, std::size_t) {
  return general::WorkPage{};
}
Result<general::WorkPage> Orchestrator::work_detail(std::string_view, std::string_view item) {
  return std::unexpected(OrchError::not_allowed("no work item `" + std::string(item) + "`"));
}

}  // namespace vok_orchestrate
