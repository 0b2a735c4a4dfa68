// The tools offered to the model at each step: the meta-tools the turn may use, then the
// actions loaded into the turn. Every other action reaches the model through the capability
// index of the system prompt and becomes a definition once loaded; the model may still call
// any action the step's registry knows.
//
// The loaded-action list is the turn's: ordered, without repeats, and it only grows (load
// requests, the deferred names at the second step, the actions of acquired tools). Tools
// acquired during a step join at the start of the next one, through an engine scoped to a
// registry that holds them.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_model/tool_def.hpp"
#include "vok_runtime/catalog/meta_tools.hpp"

namespace vok_tools {
class Adapter;
class Registry;
}  // namespace vok_tools
namespace vok_runtime::engine {
class Engine;
}
namespace vok_runtime::profile {
struct AgentProfile;
}

namespace vok_runtime::harness {

class Harness;

// Which optional meta-tools a turn offers; fixed when the turn opens.
using OfferFlags = catalog::MetaToolSwitches;

// The profile has an acquisition provider and it is active now.
bool acquisition_on(const profile::AgentProfile& profile);
// When acquisition is on, the provider's offer unless it is blank; otherwise none.
std::optional<std::string> can_add(const profile::AgentProfile& profile);

// knowledge: the profile has a knowledge provider; acquisition: the turn may change state and
// `acquisition_on`; present: the harness's setting.
OfferFlags offer_flags(const Harness& harness, const profile::AgentProfile& profile);

// The meta-tool definitions of the flags, then `action_tooldef` of each loaded name the
// registry knows, in list order (in plan mode without the state-changing actions that do not
// stay in plan mode). Names the registry does not know are skipped.
std::vector<vok_model::ToolDef> tool_set(const Harness& harness,
                                         const vok_tools::Registry& registry,
                                         std::span<const std::string> loaded, OfferFlags flags);

// Appends `name` unless the list holds it already; true when it was appended.
bool load_name(std::vector<std::string>& loaded, std::string_view name);

// The turn's second step: the deferred names join the loaded list, in order, each unless
// already there; `deferred` is left empty.
void load_deferred(std::vector<std::string>& loaded, std::vector<std::string>& deferred);

// Tools acquired in the previous step join the turn: a registry made of the engine's
// adapters and then each acquired tool (in acquisition order), whose actions not yet loaded
// are appended to `loaded` in order. Answers the engine scoped to that registry, which serves
// the rest of the turn; none (and nothing changed) when nothing was acquired. `acquired` is
// left empty.
std::optional<engine::Engine> join_acquired(
    const engine::Engine& engine, std::vector<std::shared_ptr<vok_tools::Adapter>>& acquired,
    std::vector<std::string>& loaded);

}  // namespace vok_runtime::harness
