// The conversation a schedule reports to (see result_chat.hpp).
#include "vok_orchestrate/core/result_chat.hpp"

#include <string>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_store/sessions.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::core {

// Decides whether a conversation may receive a schedule's report. It passes when the stored
// session belongs to the core's own project or to the scope of one of its agents. A missing
// session and one of a foreign project get the same refusal text, so the caller cannot tell them
// apart, while a failure to read or decode the session comes back as its own error.
Status check_report_chat(const Inner& core, std::string_view conversation,
                         std::string_view refusal) {
  const OrchError unavailable = OrchError::not_allowed(std::string(refusal));
  const auto stored = VOK_TRY(core.store().sessions().get(conversation));
  if (!stored) return std::unexpected(unavailable);
  const auto chat =
      VOK_TRY(vok_core::json::from_value<vok_runtime::session::SessionRecord>(*stored));
  const std::string& project = chat.project.str();
  if (project == core.project()) return {};
  for (const record::AgentLine& agent : core.agents().lines())
    if (agent.scope == project) return {};
  return std::unexpected(unavailable);
}

Status check_result_chat(const Inner& core, std::string_view conversation) {
  return check_report_chat(core, conversation,
                           "the schedule's result conversation is unavailable in this project");
}

}  // namespace vok_orchestrate::core
