// The default agent profile, its builder and the default markers of trivial-turn
// classification.
#include "vok_runtime/profile/agent_profile.hpp"

#include "vok_runtime/capability/acquire.hpp"

namespace vok_runtime::profile {

std::vector<std::string> default_markers() {
  return {"why",    "how does", "how is",      "compare", " and ",
          " then ", "explain",  "investigate", "analyze"};
}

AgentProfile AgentProfile::defaults() {
  AgentProfile profile;
  profile.distillers = distill::DistillerSet::defaults();
  return profile;
}

AgentProfileBuilder AgentProfile::builder() {
  return AgentProfileBuilder(defaults());
}

}  // namespace vok_runtime::profile
