// The profile of an agent's turn; see profile.hpp.
#include "vok_orchestrate/core/profile.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vok_core/text/unicode.hpp"
#include "vok_orchestrate/core/shaping.hpp"

namespace vok_orchestrate::core {

namespace {

// Builds the profile an agent's turn runs with by copying a base profile and adding to its system
// prompt, core actions and distillers. The base is the spec's own profile, else the one it names,
// else the fallback. The prompt then grows in a fixed order: identity, extra text, contacts,
// standing role. Core actions are added through a helper that skips a name already listed, so an
// action the base has is not repeated.
void profile_core_action(std::vector<std::string>& actions, std::string_view name) {
  if (std::ranges::find(actions, name) == actions.end()) actions.emplace_back(name);
}

}  // namespace

vok_runtime::profile::AgentProfile agent_profile(const vok_runtime::profile::AgentProfile& fallback,
                                                 const std::vector<NamedProfile>& named,
                                                 const spec::AgentSpec& spec,
                                                 const std::vector<Contact>& contacts,
                                                 const std::optional<std::string>& extra) {
  namespace text = vok_core::text;
  // A profile name that matches no entry, or only entries without a profile, leaves the fallback
  // in place and raises no error.
  const vok_runtime::profile::AgentProfile* base = &fallback;
  if (spec.profile) {
    base = spec.profile.get();
  } else if (spec.profile_name) {
    for (const NamedProfile& p : named)
      if (p.name == *spec.profile_name && p.profile) {
        base = p.profile.get();
        break;
      }
  }
  vok_runtime::profile::AgentProfile out = *base;
  std::string& system = out.prompts.system;
  // A spec's instructions are the agent's own system prompt, as given; what needs approval is
  // the gate's to decide, whatever the prompt says.
  if (!text::trim_white_space(spec.instructions).empty()) system = spec.instructions;

  // Name "ana" with role "editor" gives: You are the agent "ana" (editor). A blank role leaves the
  // parentheses out.
  std::string addition = fmt::format("\n\nYou are the agent \"{}\"", spec.name);
  const std::string_view role = text::trim_white_space(spec.role);
  if (!role.empty()) addition += fmt::format(" ({})", role);
  addition += ". Each request is one task; its brief names the requester.";
  if (extra) addition += "\n" + *extra;
  if (!contacts.empty()) {
    addition += "\nYour contacts:\n";
    for (const auto& [name, description] : contacts)
      addition += fmt::format("- {}: {}\n", name, description.empty() ? "-" : description);
    addition +=
        "Colleagues receive your brief and artifacts, never this conversation. Use agents.start "
        "for an independent conversation and return immediately. Use agents.delegate only when "
        "this turn needs its result; delegate independent subtasks together.";
  }
  system += addition;
  const std::string_view standing = text::trim_white_space(spec.standing);
  if (!standing.empty()) system += fmt::format("\n\nThe person set your role:\n{}", standing);

  // Without contacts neither action is added here, though the base profile may already list them.
  if (!contacts.empty()) {
    profile_core_action(out.core_actions, "agents.delegate");
    profile_core_action(out.core_actions, "agents.wait");
  }
  if (spec.diagrams) profile_core_action(out.core_actions, "diagram.create");
  out.distillers.push(tools::distiller());  // what the model reads of the agents tools
  return out;
}

}  // namespace vok_orchestrate::core
