// The profile an agent's turn runs with: its base (the `AgentSpec`'s own profile, else the named
// one, else the orchestrator's default), the `AgentSpec`'s instructions in place of the base's
// system prompt (unless they are blank), who the agent is, whom it may contact and how, and the
// standing role the person set; the contact actions become core actions when it has contacts,
// and "diagram.create" when the `AgentSpec` asks for diagrams.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/spec/agent_spec.hpp"
#include "vok_runtime/profile/agent_profile.hpp"

namespace vok_orchestrate::core {

// A contact: (name, description).
using Contact = std::pair<std::string, std::string>;

vok_runtime::profile::AgentProfile agent_profile(const vok_runtime::profile::AgentProfile& fallback,
                                                 const std::vector<NamedProfile>& named,
                                                 const spec::AgentSpec& spec,
                                                 const std::vector<Contact>& contacts,
                                                 const std::optional<std::string>& extra);

}  // namespace vok_orchestrate::core
