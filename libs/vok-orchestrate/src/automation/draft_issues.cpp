// A draft's issues against its project (see draft_issues.hpp).
#include "vok_orchestrate/automation/draft_issues.hpp"

#include "stored.hpp"
#include "vok_orchestrate/record/agent_record.hpp"

namespace vok_orchestrate::automation {

// Starts from the issues the draft finds by itself and appends the ones that need a store read.
// Problems in the draft come back as list entries; the error path is for failed reads.
Result<std::vector<ValidationIssue>> draft_issues(vok_store::records::RecordTransaction& tx,
                                                  std::string_view project, const Draft& draft) {
  std::vector<ValidationIssue> issues = draft.validation_issues();
  for (const Step& step : draft.steps) {
    if (const auto* agent = std::get_if<action::Agent>(&step.action)) {
      if (const auto* named = std::get_if<spec::target::Agent>(&agent->target)) {
        const auto found = VOK_TRY(detail::get<record::AgentRecord>(
            tx, record::kAgentKind, record::AgentRecord::record_id(project, named->name)));
        // A record that is absent and an agent that is terminated give the same issue. Targets of
        // other kinds are not looked up.
        if (!found || found->state == record::AgentState::Terminated)
          issues.push_back(ValidationIssue{
              .step = step.id, .field = "Responsible", .message = "Choose an available agent"});
      }
    }
    for (const Binding& binding : step.action.inputs()) {
      const auto* artifact = std::get_if<binding::Artifact>(&binding);
      if (artifact == nullptr) continue;
      const auto stored = tx.get_artifact(artifact->id);
      if (!stored) return std::unexpected(OrchError(stored.error()));
      if (!*stored) {
        issues.push_back(ValidationIssue{
            .step = step.id, .field = "Inputs", .message = "Choose an available project file"});
        // Leaves the loop over this step's inputs, so a step with three absent files adds one
        // issue; the next steps are still checked.
        break;
      }
    }
  }
  return issues;
}

}  // namespace vok_orchestrate::automation
