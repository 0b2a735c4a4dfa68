// The field table of the agent spec (agent_spec.hpp), for whoever declares its JSON shape (the
// host's page records) beside the codec that writes it. Include it from sources: it brings in
// the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_orchestrate/spec/agent_spec.hpp"

namespace vok_orchestrate::spec::records {

inline constexpr auto kAgentSpec = vok_core::json::record<AgentSpec>(
    "struct AgentSpec", vok_core::json::field("name", &AgentSpec::name),
    vok_core::json::field("title", &AgentSpec::title).optional(),
    vok_core::json::field("description", &AgentSpec::description).optional(),
    vok_core::json::field("look", &AgentSpec::look).optional(),
    vok_core::json::field("role", &AgentSpec::role).or_default(),
    vok_core::json::field("instructions", &AgentSpec::instructions).or_default(),
    vok_core::json::field("standing", &AgentSpec::standing).optional(),
    vok_core::json::field("model", &AgentSpec::model).or_default(),
    vok_core::json::field("tools", &AgentSpec::tools).or_default(),
    vok_core::json::field("delegates_to", &AgentSpec::delegates_to).or_default(),
    vok_core::json::field("allow_mutate", &AgentSpec::allow_mutate).or_default(),
    vok_core::json::field("parent", &AgentSpec::parent).or_default(),
    vok_core::json::field("budget", &AgentSpec::budget).or_default(),
    vok_core::json::field("diagrams", &AgentSpec::diagrams).or_default(),
    vok_core::json::field("groups", &AgentSpec::groups).optional(),
    vok_core::json::field("skills", &AgentSpec::skills).optional(),
    vok_core::json::field("planner", &AgentSpec::planner).or_default(),
    vok_core::json::field("critic", &AgentSpec::critic).or_default(),
    vok_core::json::field("profile_name", &AgentSpec::profile_name).optional());

}  // namespace vok_orchestrate::spec::records
