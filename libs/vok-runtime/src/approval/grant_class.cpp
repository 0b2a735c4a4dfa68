// The grant class of a call: the descriptor's grant key first, then the agent profile's rule,
// then the action name.
#include "vok_runtime/approval/grant_class.hpp"

namespace vok_runtime::approval {

std::string grant_class_for(const vok_core::ActionDescriptor& descriptor,
                            const vok_core::json::Value& input,
                            const ProfileClassRule& profile_rule) {
  if (descriptor.grant)
    if (auto cls = descriptor.grant->grant_class(input)) return std::move(*cls);
  if (profile_rule) return profile_rule(descriptor.name, input);
  return descriptor.name;
}

}  // namespace vok_runtime::approval
