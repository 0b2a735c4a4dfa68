// vok_runtime::profile::AgentProfile: what kind of agent a turn runs. So far it holds what
// the approval of calls reads: the optional classifier of approvals.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "vok_core/json/value.hpp"

namespace vok_runtime::profile {

struct AgentProfile {
  // The approval class of a call (action name, input); none in the default profile.
  using ApprovalClassifier =
      std::function<std::string(std::string_view action, const vok_core::json::Value& input)>;
  ApprovalClassifier approval_classifier;

  // The class of a call whose action has no grant key or whose key gives no class: the
  // classifier's answer when the profile has one, otherwise the action name itself.
  std::string approval_class(std::string_view action, const vok_core::json::Value& input) const {
    if (approval_classifier) return approval_classifier(action, input);
    return std::string(action);
  }
};

}  // namespace vok_runtime::profile
