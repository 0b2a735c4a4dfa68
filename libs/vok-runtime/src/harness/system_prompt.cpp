// The turn's system prompt: its base text, its capability block and its rendering.
#include "vok_runtime/harness/system_prompt.hpp"

#include "vok_runtime/catalog/index.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_runtime/profile/coverage.hpp"
#include "vok_tools/registry.hpp"

namespace vok_runtime::harness {

// The 2 in the reservation is the blank line between the parts.
std::string SystemPrompt::render() const {
  std::string out;
  out.reserve(base.size() + 2 + capability_text.size());
  out += base;
  out += "\n\n";
  out += capability_text;
  return out;
}

// A profile without capability specs gets the catalog's index of the registry; one with specs gets
// the capability index, whose health wait receives the harness's stop token. A turn calls this
// once and keeps the rendered text, so tools that join later do not alter its system prompt.
SystemPrompt system_prompt(const Harness& harness, const vok_tools::Registry& registry,
                           const profile::AgentProfile& profile) {
  SystemPrompt prompt;
  prompt.base = profile.prompts.system;
  prompt.base += "\n\n";
  prompt.base += kToolUseParagraph;
  if (profile.capabilities.specs.empty()) {
    prompt.capability_text = catalog::capability_index(registry);
  } else {
    prompt.capability_text = capability::capability_index(
        registry, profile, capability::HealthWait{.stop = harness.stop_token()});
  }
  return prompt;
}

}  // namespace vok_runtime::harness
