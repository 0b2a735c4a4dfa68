// The frozen choices of an automation revision (see choices.hpp).
#include "vok_orchestrate/runs/choices.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "vok_core/ids.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_orchestrate/automation/draft_issues.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/chats.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/selection.hpp"
#include "vok_orchestrate/core/tool_input.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/runs/children.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/tools.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::runs {

namespace json = vok_core::json;
using automation::Activation;
using record::AgentRecord;
using record::AgentState;
using vok_os::sync::CancelToken;
using vok_store::records::RecordTransaction;

namespace {

using AgentsByName = std::map<std::string, AgentRecord>;

// Refusals that carry plain text are built here and so share one error kind; an unknown or
// terminated agent is reported with an error kind of its own instead.
OrchError choice_refused(std::string text) {
  return OrchError::not_allowed(std::move(text));
}

// The number is written out in the text while the checks compare with kMaxReachable, so a change
// of that constant has to be made in this sentence too.
OrchError too_many_reachable() {
  return choice_refused("one automation can authorize at most 32 reachable agents");
}

bool choice_live(const AgentRecord& agent) {
  return agent.state != AgentState::Terminated;
}

// The agents a run of the draft may reach (see choices.hpp, step 3).
Result<std::set<std::string>> choice_reachable(const automation::Draft& draft,
                                               const AgentsByName& agents) {
  // One grant of agents.delegate decides two things below: whether a step for the general agent
  // brings in the live agents, and whether the set then grows along the agents' own delegation
  // rights.
  const bool delegates = std::ranges::any_of(
      draft.authority.actions,
      [](const automation::AllowedAction& a) { return a.action == "agents.delegate"; });
  std::set<std::string> reach;
  for (const automation::Step& step : draft.steps) {
    const auto* agent = std::get_if<automation::action::Agent>(&step.action);
    if (agent == nullptr) continue;
    if (const auto* named = std::get_if<spec::target::Agent>(&agent->target)) {
      // The name goes in unchecked. An unknown one is refused in the growing loop or, without
      // delegation, by prepare_choices, which also refuses a terminated one.
      reach.insert(named->name);
    } else if (delegates) {
      // With delegation the general agent may hand work to whichever agent is live, so all of them
      // count as reachable; without it such a step adds nothing.
      for (const auto& [name, record] : agents)
        if (choice_live(record)) reach.insert(name);
    }
  }
  // The limit holds for the set as the steps name it and after every pass that grows it.
  if (reach.size() > kMaxReachable) return std::unexpected(too_many_reachable());
  if (!delegates) return reach;
  // Grows the set until a pass adds nothing. If the steps name A, A may delegate to B and B to C,
  // the passes give {A, B}, then {A, B, C}, then no change, and the set is returned. Agents that
  // delegate to each other end the same way, since a name already present adds nothing.
  for (;;) {
    // The copy keeps names added during the pass from being visited in it, and its size is what
    // shows whether the pass added something.
    const std::set<std::string> pass = reach;
    for (const std::string& name : pass) {
      const auto found = agents.find(name);
      if (found == agents.end()) return std::unexpected(OrchError(OrchError::UnknownAgent{name}));
      for (const auto& [other, record] : agents)
        if (choice_live(record) && found->second.spec.may_delegate(other)) reach.insert(other);
    }
    // Names are added and not removed, so equal sizes mean equal sets. An unchanged set has
    // already passed the limit, which is why this test can come first.
    if (reach.size() == pass.size()) return reach;
    if (reach.size() > kMaxReachable) return std::unexpected(too_many_reachable());
  }
}

// Whether `model` names an external agent program; the catalog's refusal passes through.
Result<bool> choice_on_program(core::Inner& core, const std::optional<std::string>& model) {
  const auto program = VOK_TRY(core.owners().worker_for(model));
  return program != nullptr;
}

// The activation's random id keeps the lanes of two preparations apart, and `what` separates an
// agent from a step of the same name: project "p", activation "ag-1", agent "x" gives
// "p/automation/preflight/ag-1/agent/x".
std::string choice_lane(const core::Inner& core, std::string_view activation, std::string_view what,
                        std::string_view name) {
  return fmt::format("{}/automation/preflight/{}/{}/{}", core.project(), activation, what, name);
}

// The descriptors the draft grants (see choices.hpp, step 6).
Result<std::map<std::string, vok_core::ActionDescriptor>> choice_descriptors(
    core::Inner& core, const automation::Draft& draft, const Activation& frozen) {
  // The tools a run's turns are offered: the engine's, then each per-agent service's as it
  // lists them (a turn lends their adapters after the engine's, as here).
  vok_tools::Registry registry = vok_runtime::engine::tools_for(*core.engine(), core.project());
  for (const auto& service : core.chats().per_agent())
    if (auto listing = service->listing()) registry.register_adapter(std::move(listing));
  // Delegation is offered towards the frozen agents, so frozen.agents must be filled before this
  // function is called.
  std::vector<std::string> delegates;
  for (const auto& [name, spec] : frozen.agents) delegates.push_back(name);
  const std::vector<vok_core::ActionDescriptor> offered = tools::delegation_actions(delegates);

  std::map<std::string, vok_core::ActionDescriptor> out;
  for (const automation::AllowedAction& allowed : draft.authority.actions) {
    const std::string& name = allowed.action;
    std::optional<vok_core::ActionDescriptor> descriptor;
    // Names under "agents." are looked up among the delegation actions and not in the registry;
    // one that is not offered leaves the descriptor empty and is refused below.
    if (name.size() >= 7 && name.starts_with("agents.")) {
      if (name != "agents.wait" && name != "agents.delegate")
        return std::unexpected(
            choice_refused("this agent operation cannot yet preserve automation authority"));
      const auto it = std::ranges::find(offered, name, &vok_core::ActionDescriptor::name);
      if (it != offered.end()) descriptor = run_descriptor(*it);
    } else {
      descriptor = registry.descriptor(name);
    }
    if (!descriptor) return std::unexpected(choice_refused(name + " is not an available action"));
    if (descriptor->person_only)
      return std::unexpected(
          choice_refused("a person-only action cannot be granted to an automation"));
    // An unattended grant of a mutating action passes if it is auto-eligible and neither asks each
    // time nor is limited to once a turn. With auto_eligible and once_a_turn both set, for
    // example, it is refused; the same grant without `unattended` gets past this test.
    if (allowed.unattended && descriptor->risk == vok_core::RiskTier::Mutate &&
        (!descriptor->auto_eligible || descriptor->ask_each_time || descriptor->once_a_turn))
      return std::unexpected(choice_refused(name + " requires a live approval"));
    if (std::ranges::any_of(allowed.inputs, [](const auto& bound) {
          return std::holds_alternative<automation::bound::WorkspacePath>(bound.second);
        }))
      return std::unexpected(
          choice_refused(name + " has no verified contract for the requested folder bound"));
    // An action listed twice leaves one entry, but each listing has gone through the checks above
    // with its own inputs and unattended flag.
    out.insert_or_assign(name, std::move(*descriptor));
  }
  return out;
}

}  // namespace

Result<std::string> freeze_selection(core::Inner& core, std::string_view lane,
                                     std::optional<std::string> model, const CancelToken& cancel) {
  const auto& resolver = core.agents().models();
  if (!resolver) return std::unexpected(choice_refused("the frozen model is missing"));
  // The lambda catches the early returns of VOK_TRY, so a failed resolve or tool check still
  // reaches the close of the lane below.
  const auto frozen = [&]() -> Result<std::string> {
    const core::SharedModels models = VOK_TRY(resolver->resolve(lane, std::move(model), cancel));
    VOK_TRY(core::require_host_tools(*models));
    return resolver->selection_spec(*models);
  }();
  resolver->close(lane, cancel);
  return frozen;
}

Result<automation::PreparedActivation> prepare_choices(core::Inner& core,
                                                       const automation::Revision& revision,
                                                       const CancelToken& cancel) {
  const automation::Draft& draft = revision.draft;
  const auto& records = core.store().records();
  const auto issues = VOK_TRY(records.transact(core.project(), [&](RecordTransaction& tx) {
    return automation::draft_issues(tx, core.project(), draft);
  }));
  if (!issues.empty()) return std::unexpected(choice_refused(issues.front().message));
  const AgentsByName agents =
      VOK_TRY(records.transact(core.project(), [&](RecordTransaction& tx) -> Result<AgentsByName> {
        AgentsByName out;
        for (const json::Value& value : VOK_TRY(tx.list_records(record::kAgentKind))) {
          AgentRecord agent = VOK_TRY(json::from_value<AgentRecord>(value));
          // Taken out before the record is moved, since key and value come from the same object.
          std::string name = agent.name;
          out.insert_or_assign(std::move(name), std::move(agent));
        }
        return out;
      }));
  const std::set<std::string> reach = VOK_TRY(choice_reachable(draft, agents));

  std::string id = vok_core::ids::random_uuid();
  std::erase(id, '-');
  automation::PreparedActivation prepared;
  // A reference into `prepared`: what is written to it below is what the caller receives.
  Activation& frozen = prepared.value;
  frozen.id = "ag-" + id;
  frozen.automation = revision.automation;
  frozen.revision = revision.number;

  for (const std::string& name : reach) {
    const auto found = agents.find(name);
    // Needed although the set was just computed: without delegation the names come back without a
    // lookup.
    if (found == agents.end()) return std::unexpected(OrchError(OrchError::UnknownAgent{name}));
    if (!choice_live(found->second)) return std::unexpected(OrchError(OrchError::Terminated{name}));
    const spec::AgentSpec& spec = found->second.spec;
    if (spec.profile_name &&
        std::ranges::none_of(core.agents().profiles(), [&](const core::NamedProfile& p) {
          return p.name == *spec.profile_name;
        }))
      return std::unexpected(choice_refused("the agent profile is unavailable"));
    if (VOK_TRY(choice_on_program(core, spec.model)))
      return std::unexpected(
          choice_refused("this agent program has no verified automation containment contract"));
    // The stored spec stays as it was read and goes into `observed`; the copy with the resolved
    // model goes into the activation.
    spec::AgentSpec with_model = spec;
    with_model.model = VOK_TRY(
        freeze_selection(core, choice_lane(core, frozen.id, "agent", name), spec.model, cancel));
    prepared.observed.insert_or_assign(name, spec);
    frozen.agents.insert_or_assign(name, std::move(with_model));
  }

  for (const automation::Step& step : draft.steps) {
    const auto* agent = std::get_if<automation::action::Agent>(&step.action);
    if (agent == nullptr) continue;
    if (const auto* named = std::get_if<spec::target::Agent>(&agent->target)) {
      const auto found = frozen.agents.find(named->name);
      if (found == frozen.agents.end())
        return std::unexpected(OrchError(OrchError::UnknownAgent{named->name}));
      if (!found->second.model)
        return std::unexpected(choice_refused("the frozen model is missing"));
      // Steps naming the same agent share the model frozen for it above, without a second resolve.
      frozen.selections.insert_or_assign(
          step.id,
          automation::FrozenSelection{.model = *found->second.model, .agent = found->second});
      continue;
    }
    const auto& model = std::get<spec::target::General>(agent->target).model;
    if (VOK_TRY(choice_on_program(core, model)))
      return std::unexpected(
          choice_refused("an external program cannot replace General in an automation"));
    // No agent is set here, which tells a general step's selection from a named agent's.
    frozen.selections.insert_or_assign(
        step.id, automation::FrozenSelection{
                     .model = VOK_TRY(freeze_selection(
                         core, choice_lane(core, frozen.id, "step", step.id), model, cancel))});
  }

  frozen.descriptors = VOK_TRY(choice_descriptors(core, draft, frozen));
  frozen.phase = automation::ActivationPhase::prepared;
  frozen.created_ms = run_now(core);
  // Computed last, once the other fields are set: a field changed after this would no longer match
  // what the digest was computed from.
  frozen.digest = VOK_TRY(frozen.computed_digest(revision.digest));
  return prepared;
}

}  // namespace vok_orchestrate::runs
