// AgentSpec: what an agent of the orchestrator is asked to be: its name and how it is shown,
// its role and instructions, its model, the tools, skills and fellow agents it may use, its
// limits and a few switches for its turns. It validates nothing itself: the code that stores
// an agent checks names and lengths.
//
// Its compact JSON text is the input of digests stored elsewhere (a repeated creation request
// is compared by the digest of its agent spec), so the bytes are a format. Keys in this order:
//
//   name           always
//   title, description, look     only when not empty
//   role, instructions           always
//   standing       only when not empty
//   model          always, null when absent
//   tools, delegates_to          always (arrays)
//   allow_mutate   always
//   parent         always, null when absent
//   budget         always (the Budget object)
//   diagrams       always
//   groups, skills only when not empty
//   planner, critic              always, null when absent
//   profile_name   only when present
//
// `AgentSpec("editor")` is written exactly as
//   {"name":"editor","role":"","instructions":"","model":null,"tools":["*"],"delegates_to":[],
//    "allow_mutate":false,"parent":null,"budget":{...every limit null...},"diagrams":false,
//    "planner":null,"critic":null}
//
// Reading takes an object (only `name` required; a missing `tools` is ["*"], a present empty
// one stays empty; null is refused for texts, lists, flags and the budget) or an array by
// position (19 elements at most). `profile` never takes part in JSON: it comes back absent.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_orchestrate/spec/budget.hpp"

namespace vok_runtime::profile {
struct AgentProfile;
}  // namespace vok_runtime::profile

namespace vok_orchestrate::spec {

struct AgentSpec {
  std::string name;
  std::string title;
  std::string description;
  // The picture the person picked ("arch-green"); empty: a face derived from the name.
  std::string look;
  std::string role;
  std::string instructions;
  std::string standing;
  std::optional<std::string> model;
  std::vector<std::string> tools = all_tools();
  std::vector<std::string> delegates_to;
  bool allow_mutate = false;
  std::optional<std::string> parent;
  Budget budget;
  bool diagrams = false;
  // Group ids (not names: names repeat across projects and compare without case).
  std::vector<std::string> groups;
  std::vector<std::string> skills;
  std::optional<bool> planner;
  std::optional<bool> critic;
  std::optional<std::string> profile_name;
  // An explicit runtime profile attached in memory; used instead of `profile_name`. Profiles
  // are only read once made, so copies of an agent spec share it.
  std::shared_ptr<const vok_runtime::profile::AgentProfile> profile;

  AgentSpec() = default;
  explicit AgentSpec(std::string agent_name) : name(std::move(agent_name)) {}

  // The default tool list: every tool.
  static std::vector<std::string> all_tools() { return {"*"}; }

  AgentSpec with_role(std::string_view text) &&;
  AgentSpec with_instructions(std::string_view text) &&;
  AgentSpec with_model(std::string_view text) &&;
  AgentSpec with_tools(std::vector<std::string> list) &&;
  AgentSpec with_delegates_to(std::vector<std::string> list) &&;
  AgentSpec with_skills(std::vector<std::string> list) &&;

  // Whether this agent may reach `other` (a message or a task): never itself; its parent;
  // any name its `delegates_to` lists, or every name when it lists "*". Names compare byte
  // for byte.
  bool may_contact(std::string_view other) const;
  // The same without the parent rule: only `delegates_to` decides.
  bool may_delegate(std::string_view other) const;
  // The agent spec of a colleague this agent brings into being: its equipment (model, tools,
  // skills, budget, diagrams, planner, critic, profile) but not its reach: no
  // `delegates_to`, no `groups`, `allow_mutate` false; this agent is its parent. The texts
  // are taken as given.
  AgentSpec colleague(std::string_view name, std::string_view role, std::string_view instructions,
                      std::string_view standing) const;

  friend bool operator==(const AgentSpec&, const AgentSpec&) = default;
};
VOK_JSON_CODEC(AgentSpec);

// Whether the agent's own `tools` patterns admit `action`.
bool allows(const AgentSpec& spec, std::string_view action);

}  // namespace vok_orchestrate::spec
