// The grant class of a call: the text under which approvals of the call are remembered.
// A descriptor's grant key decides it when the key gives a class for the input (see
// vok_core::GrantKey::grant_class); otherwise the agent profile's approval class does, and a
// profile without a rule of its own gives the action name, so one grant then covers every
// call of that action.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "vok_core/action.hpp"
#include "vok_core/json/value_decl.hpp"
#include "vok_runtime/profile/agent_profile.hpp"

namespace vok_runtime::approval {

// An agent profile's own approval-class rule: (action name, call input) -> class text.
using ProfileClassRule = profile::AgentProfile::ApprovalClassifier;

// The grant class of calling `descriptor` with `input`; `profile_rule` is the agent
// profile's rule (empty: the profile has none, and the action name is the class).
std::string grant_class_for(const vok_core::ActionDescriptor& descriptor,
                            const vok_core::json::Value& input,
                            const ProfileClassRule& profile_rule = {});

}  // namespace vok_runtime::approval
