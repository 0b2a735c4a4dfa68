// The system prompt of a turn: the agent's own instructions with the fixed paragraph on
// calling actions, then the capability block (or, for an agent without a capability
// catalog, the index of its tools). Built once when a turn opens and sent unchanged with
// every model call of the turn; it holds nothing of the turn itself, so two turns of an agent
// whose tools and their health did not change send byte-identical prompts.
#pragma once

#include <string>
#include <string_view>

namespace vok_tools {
class Registry;
}
namespace vok_runtime::profile {
struct AgentProfile;
}

namespace vok_runtime::harness {

class Harness;

// The paragraph after the agent's own system prompt (263 bytes, no line feed at its end).
inline constexpr std::string_view kToolUseParagraph =
    "Reason from what tools return. Call the actions the task needs, including ones that "
    "change things: when one needs the person's approval, the host asks them before it runs. "
    "Never ask for permission in text, and never say you are read-only; call the action "
    "instead.";

struct SystemPrompt {
  std::string base;             // the agent's system prompt, a blank line, the paragraph above
  std::string capability_text;  // the capability block, or the tool index

  // base, a blank line, capability_text.
  std::string render() const;

  friend bool operator==(const SystemPrompt&, const SystemPrompt&) = default;
};

// The turn's system prompt from the profile and the registry of the turn's engine. Cannot
// fail. With a capability catalog, every tool is asked for its health, all at once, for at
// most about 1.5 s together (a tool that has not answered counts as not ready); a stopped
// turn stops the wait at once. Without a catalog no tool is asked.
SystemPrompt system_prompt(const Harness& harness, const vok_tools::Registry& registry,
                           const profile::AgentProfile& profile);

}  // namespace vok_runtime::harness
