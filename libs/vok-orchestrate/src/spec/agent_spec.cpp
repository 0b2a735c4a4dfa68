// `AgentSpec`: its builders, reach rules and field table.
#include "vok_orchestrate/spec/agent_spec.hpp"

#include <algorithm>

#include "vok_core/json/record.hpp"
#include "vok_orchestrate/spec/agent_spec_records.hpp"
#include "vok_tools/action_matches.hpp"

namespace vok_orchestrate::spec {

namespace json = vok_core::json;

namespace {

// Besides an exact name, the entry "*" matches every name; an empty list matches none.
bool lists(const std::vector<std::string>& names, std::string_view other) {
  return std::ranges::any_of(names, [&](const std::string& n) { return n == "*" || n == other; });
}

}  // namespace

VOK_JSON_CODEC_FROM(AgentSpec, records::kAgentSpec)

AgentSpec AgentSpec::with_role(std::string_view text) && {
  // This and the builders below are &&-qualified: they chain on a temporary or on std::move(spec),
  // and each moves the whole spec into its result, leaving a named source moved-from.
  role = std::string(text);
  return std::move(*this);
}
AgentSpec AgentSpec::with_instructions(std::string_view text) && {
  instructions = std::string(text);
  return std::move(*this);
}
AgentSpec AgentSpec::with_model(std::string_view text) && {
  model = std::string(text);
  return std::move(*this);
}
AgentSpec AgentSpec::with_tools(std::vector<std::string> list) && {
  tools = std::move(list);
  return std::move(*this);
}
AgentSpec AgentSpec::with_delegates_to(std::vector<std::string> list) && {
  delegates_to = std::move(list);
  return std::move(*this);
}
AgentSpec AgentSpec::with_skills(std::vector<std::string> list) && {
  skills = std::move(list);
  return std::move(*this);
}

// The agent's own name is refused first, so even "*" never lets it contact itself. The parent is
// reachable whatever delegates_to holds.
bool AgentSpec::may_contact(std::string_view other) const {
  if (other == name) return false;
  if (parent && *parent == other) return true;
  return lists(delegates_to, other);
}

// The parent gets no exception here: with parent "p" and an empty delegates_to, may_contact("p")
// is true but may_delegate("p") is false.
bool AgentSpec::may_delegate(std::string_view other) const {
  if (other == name) return false;
  return lists(delegates_to, other);
}

AgentSpec AgentSpec::colleague(std::string_view new_name, std::string_view new_role,
                               std::string_view new_instructions,
                               std::string_view new_standing) const {
  // delegates_to is not carried over, so the new agent does not inherit this one's reach.
  AgentSpec c(std::string{new_name});
  c.role = std::string(new_role);
  c.instructions = std::string(new_instructions);
  c.standing = std::string(new_standing);
  c.model = model;
  c.tools = tools;
  // Set to false whatever this spec holds, so the permission does not pass on with the copied
  // tools.
  c.allow_mutate = false;
  // Makes this agent the parent, which is what lets the colleague contact it through may_contact.
  c.parent = name;
  c.budget = budget;
  c.diagrams = diagrams;
  c.skills = skills;
  c.planner = planner;
  c.critic = critic;
  c.profile_name = profile_name;
  c.profile = profile;
  return c;
}

// One matching pattern in tools is enough, and an empty list allows no action.
bool allows(const AgentSpec& spec, std::string_view action) {
  return std::ranges::any_of(
      spec.tools, [&](const std::string& p) { return vok_tools::action_matches(p, action); });
}

}  // namespace vok_orchestrate::spec
