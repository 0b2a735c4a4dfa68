// The core's reads behind a task turn's tools: the rules of a task, whether a task is another's
// child, reach through groups, and the profile of an agent's turn.
#include <algorithm>
#include <string>
#include <vector>

#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/groups.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/profile.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/turns.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/rules/rule_book.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::core {

using record::AgentRecord;
using record::TaskRecord;

namespace {

// Answers questions about tasks and agents without changing them: which rule sets bind a task,
// whether one task is another's child, whether a request reached an agent through a group alone,
// and which profile a turn gets. The questions about tasks, children and groups read the live
// tables under their lock. group_only_in takes a State that is already locked, so
// sent_through_group can call it at each step of its walk. A failed read of rule sets is logged
// and skipped, not returned.
constexpr std::string_view kTurnReadsTarget = "vok_orchestrate::orchestrator";

}  // namespace

// The sets resolved for the task, its owner and the project come first, then those of the owner's
// groups in the order its spec lists them. An owner missing from the live table adds no groups.
std::vector<vok_core::rules::RuleSet> Runs::rules_for(const TaskRecord& task) const {
  // Copied out so that the live lock is released before the store is read.
  std::vector<std::string> groups;
  {
    auto state = core_.live_.lock();
    if (auto it = state->agents.find(task.owner); it != state->agents.end())
      groups = it->second.record.spec.groups;
  }
  using vok_core::rules::RuleScope;
  const vok_runtime::rules::RuleBook book(core_.claimant_.engine->store());
  const std::vector<RuleScope> scopes{RuleScope::task(task.id), RuleScope::agent(task.owner),
                                      RuleScope::project(core_.project())};
  std::vector<vok_core::rules::RuleSet> sets;
  // On failure the group sets below are still added, so the result can be partial and only the log
  // tells.
  if (auto bound = book.resolve(scopes); bound) {
    sets = std::move(*bound);
  } else {
    vok_os::log::warn(kTurnReadsTarget, "could not read rule sets: " + bound.error().message(),
                      {{"task", task.id}});
  }
  for (const std::string& g : groups) {
    auto set = book.get(group::rule_set_name(g), std::nullopt);
    if (!set) {
      vok_os::log::warn(kTurnReadsTarget, "could not read group rules: " + set.error().message(),
                        {{"task", task.id}, {"group", g}});
      continue;
    }
    // The outer result says whether the read worked, the inner one whether the group has a set. A
    // group without one is no error.
    if (*set) sets.push_back(std::move(**set));
  }
  return sets;
}

// Compares the direct parent only, so a grandchild does not count. An unknown child gives false.
bool Tasks::is_child(std::string_view parent, std::string_view child) const {
  auto state = core_.live_.lock();
  auto it = state->tasks.find(std::string(child));
  return it != state->tasks.end() && it->second.record.parent == parent;
}

// True when a shared group is the only link between the two. If a and b are both in group "x", a
// may not contact b, and neither is the other's parent, the answer is true; make a the parent of b
// and it is false. An unknown agent on either side gives false.
bool group_only_in(const State& state, std::string_view from, std::string_view to) {
  if (state.agents.empty()) return false;
  auto a = state.agents.find(std::string(from));
  auto b = state.agents.find(std::string(to));
  if (a == state.agents.end() || b == state.agents.end()) return false;
  const spec::AgentSpec& sender = a->second.record.spec;
  const spec::AgentSpec& receiver = b->second.record.spec;
  const bool share = std::ranges::any_of(sender.groups, [&](const std::string& g) {
    return std::ranges::find(receiver.groups, g) != receiver.groups.end();
  });
  if (!share) return false;
  if (sender.may_contact(to) || sender.parent == to) return false;
  return receiver.parent != from;
}

// Follows the request back from its sender to whoever asked for the sender's task, and so on. Each
// requester is tested against the same final `agent`, not against the next one in the chain, so
// one group-only link to it anywhere on the way is enough. The lock is held for the whole walk.
bool Runs::sent_through_group(const record::Origin& origin, std::string_view agent) const {
  auto state = core_.live_.lock();
  const auto* by = origin.agent();
  if (!by) return false;
  std::string sender = by->agent;
  std::string task = by->task;
  // Each step follows one requester back; a chain longer than the task table is a loop.
  for (std::size_t steps = 0;; ++steps) {
    if (group_only_in(*state, sender, agent)) return true;
    // Has to come before the length check, which would answer true at step 0 for a table of size
    // 0.
    if (state->tasks.empty()) return false;
    // With 3 tasks, steps 0, 1 and 2 may each look one up; the pass with steps at 3 gives up and
    // answers true.
    if (steps >= state->tasks.size()) return true;
    auto it = state->tasks.find(task);
    if (it == state->tasks.end()) return false;
    const auto* up = it->second.record.origin.agent();
    if (!up) return false;
    sender = up->agent;
    task = up->task;
  }
}

// A base profile set on the core wins, otherwise the library's defaults are the base. The core::
// prefix is needed because this member hides the free function of the same name.
vok_runtime::profile::AgentProfile Turns::agent_profile(
    const AgentRecord& agent, const std::vector<std::pair<std::string, std::string>>& contacts,
    const std::optional<std::string>& mode) const {
  if (core_.base_profile_)
    return core::agent_profile(*core_.base_profile_, core_.profiles_, agent.spec, contacts, mode);
  return core::agent_profile(vok_runtime::profile::AgentProfile::defaults(), core_.profiles_,
                             agent.spec, contacts, mode);
}

}  // namespace vok_orchestrate::core
