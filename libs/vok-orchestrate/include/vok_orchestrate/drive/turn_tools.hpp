// What an agent may do in one turn on a task: the tools registered for it, the rules and
// skills it sees, whether it may recall memories and earlier conversations, what its profile
// says about changing things, and the engine its calls run through. Everything it may call
// passes its spec's `tools` patterns, whatever the source.
//
// Registration order: the engine's tools for the scope (allowed ones only, and none of the
// "agents.", "role." and "groups." namespaces, which the orchestrator serves itself), the
// diagram tool, the agents tool (not in a step of an automation run), the role and groups
// tools (only for the person's own message from outside, each when its action is allowed),
// the per-agent tools (web, browser: each service's adapter for the turn's owner, narrowed to
// the allowed actions), the rules tool, the skills tool, the memory tool, the conversations
// tool. The per-agent services' acquisition reaches the turn through `Allowed`,
// kept within the agent's tool patterns, after the profile's own.
//
// The owner a per-agent service lends to: "{project}/{agent}/work/{conversation or task}" for
// admitted work, the thread's lane for a turn in a thread of the agent, else the agent's lane
// "{project}/{agent}"; the lane's end releases it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/rules/rule_set.hpp"
#include "vok_orchestrate/core/attempt.hpp"
#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/core/profile.hpp"
#include "vok_orchestrate/core/values.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_runtime/rules/selection.hpp"
#include "vok_runtime/skills/catalog.hpp"
#include "vok_tools/registry.hpp"

namespace vok_orchestrate::core {

// The mode texts a task's profile may carry.
inline constexpr std::string_view kAsksFirst =
    "Some changes ask for approval first: call the action, it runs or the person decides. You "
    "are not read-only.";
inline constexpr std::string_view kActsAlone = "You make changes without asking.";

// The token shares of a task turn's rules and skills catalog.
inline constexpr std::uint32_t kTaskRuleShare = 400;
inline constexpr std::uint32_t kTaskSkillShare = 600;

// The turn the tools are for.
struct TurnFor {
  record::TaskRecord task;
  record::AgentRecord agent;  // with its `AgentSpec` in force
  std::string scope;          // the project the turn's calls run in
  // The task is the person's chat turn or continues one, and the agent runs on no external
  // program: work its agents tools start comes back to the chat, which then continues.
  bool continues_chat = false;
  // The lane's models: their strong model is the one the per-agent tools work with; none lends
  // them no model.
  SharedModels models{};

  // The turn of `task` by `agent` in `scope`, with `continues_chat` as the task says.
  static TurnFor of(record::TaskRecord task, record::AgentRecord agent, std::string scope);
};

struct TurnTools {
  std::vector<Contact> delegates;  // (name, role), ascending
  std::vector<Contact> reach;      // (name, title), ascending
  vok_tools::Registry registry;
  std::vector<vok_core::rules::RuleSet> rule_sets;
  std::optional<vok_runtime::rules::RuleSelection> rules;
  std::vector<vok_runtime::skills::Skill> skills;
  std::optional<std::string> catalog;  // the skills catalog text
  bool conversations = false;          // whether the conversations tool was offered
  vok_runtime::engine::Engine engine;
  bool acts_alone = false;  // may change without asking
  std::optional<std::string> mode;
  vok_runtime::profile::AgentProfile profile;
};

// The tools of the turn; a failure is the attempt's outcome (Retry or Failed with its text).
std::expected<TurnTools, Attempt> turn_tools(Inner& core, const TurnFor& turn);

// The owner key a turn's per-agent tools are lent to (see above).
std::string per_agent_owner(const Inner& core, const record::TaskRecord& task,
                            const record::AgentRecord& agent);

}  // namespace vok_orchestrate::core
