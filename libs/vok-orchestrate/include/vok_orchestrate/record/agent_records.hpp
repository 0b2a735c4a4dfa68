// The field table of the agent record (agent_record.hpp), for whoever declares its JSON shape
// (the host's page records) beside the codec that writes it. Include it from sources: it brings
// in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_orchestrate/record/agent_record.hpp"

namespace vok_orchestrate::record::records {

inline constexpr auto kAgentRecord = vok_core::json::record<AgentRecord>(
    "struct AgentRecord",
    vok_core::json::field("creation_request", &AgentRecord::creation_request).optional(),
    vok_core::json::field("name", &AgentRecord::name),
    vok_core::json::field("project", &AgentRecord::project),
    vok_core::json::field("scope", &AgentRecord::scope),
    vok_core::json::field("creation_task", &AgentRecord::creation_task).optional(),
    vok_core::json::field("creation_root", &AgentRecord::creation_root).optional(),
    vok_core::json::field("spec", &AgentRecord::spec),
    vok_core::json::field("state", &AgentRecord::state),
    vok_core::json::field("current_task", &AgentRecord::current_task).or_default(),
    vok_core::json::field("running", &AgentRecord::running).or_default(),
    vok_core::json::field("session", &AgentRecord::session).or_default(),
    vok_core::json::field("model", &AgentRecord::model).or_default(),
    vok_core::json::field("account", &AgentRecord::account).or_default(),
    vok_core::json::field("usage", &AgentRecord::usage).or_default(),
    vok_core::json::field("tasks_done", &AgentRecord::tasks_done).or_default(),
    vok_core::json::field("tasks_failed", &AgentRecord::tasks_failed).or_default(),
    vok_core::json::field("last_context", &AgentRecord::last_context).or_default(),
    vok_core::json::field("inbox", &AgentRecord::inbox).or_default(),
    vok_core::json::field("created_ms", &AgentRecord::created_ms),
    vok_core::json::field("updated_ms", &AgentRecord::updated_ms).or_default());

}  // namespace vok_orchestrate::record::records
