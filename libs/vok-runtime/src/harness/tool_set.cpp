// The tools offered at each step: the offer flags, the acquisition questions asked of the
// profile, the definitions of a step, and the growth of the loaded-action list.
#include "vok_runtime/harness/tool_set.hpp"

#include <algorithm>
#include <utility>

#include "vok_core/text/unicode.hpp"
#include "vok_runtime/capability/acquire.hpp"
#include "vok_runtime/catalog/index.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/harness/opening.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_tools/registry.hpp"

namespace vok_runtime::harness {

// The null test comes first; can_add relies on it when it dereferences `acquisition`.
bool acquisition_on(const profile::AgentProfile& profile) {
  return profile.acquisition && profile.acquisition->active();
}

// Trimming serves just to detect a blank offer; a usable one is returned with its white space
// intact.
std::optional<std::string> can_add(const profile::AgentProfile& profile) {
  if (!acquisition_on(profile)) return std::nullopt;
  auto offer = profile.acquisition->offer();
  if (!offer || vok_core::text::trim_white_space(*offer).empty()) return std::nullopt;
  return offer;
}

// Acquisition needs both a harness that may change state and a profile with an active source, so
// either can switch it off.
OfferFlags offer_flags(const Harness& harness, const profile::AgentProfile& profile) {
  return OfferFlags{.knowledge = profile.knowledge != nullptr,
                    .acquisition = may_change_state(harness) && acquisition_on(profile),
                    .present = harness.settings().present};
}

// Meta tools come first, then the loaded actions in the order they were loaded. Filtering here
// leaves `loaded` itself untouched.
std::vector<vok_model::ToolDef> tool_set(const Harness& harness,
                                         const vok_tools::Registry& registry,
                                         std::span<const std::string> loaded, OfferFlags flags) {
  auto tools = catalog::meta_tool_defs(flags);
  for (const auto& name : loaded) {
    auto descriptor = registry.descriptor(name);
    if (!descriptor) continue;                       // stays loaded; offered again if it comes back
    if (!may_offer(harness, *descriptor)) continue;  // plan mode
    tools.push_back(catalog::action_tooldef(*descriptor));
  }
  return tools;
}

// Keeps the list free of duplicates and in first-loaded order. True means the name was new.
bool load_name(std::vector<std::string>& loaded, std::string_view name) {
  if (std::ranges::find(loaded, name) != loaded.end()) return false;
  loaded.emplace_back(name);
  return true;
}

void load_deferred(std::vector<std::string>& loaded, std::vector<std::string>& deferred) {
  for (const auto& name : deferred) load_name(loaded, name);
  deferred.clear();
}

// Builds a fresh registry from the engine's adapters plus the acquired ones and returns an engine
// scoped to it; with nothing acquired the caller keeps its own. The new actions are added to
// `loaded`, so the next tool_set call can offer them.
std::optional<engine::Engine> join_acquired(
    const engine::Engine& engine, std::vector<std::shared_ptr<vok_tools::Adapter>>& acquired,
    std::vector<std::string>& loaded) {
  if (acquired.empty()) return std::nullopt;
  vok_tools::Registry registry;
  for (const auto& adapter : engine.registry().adapters()) registry.register_adapter(adapter);
  // Emptying `acquired` here makes each tool join once.
  auto joining = std::exchange(acquired, {});
  for (auto& tool : joining) {
    // The names have to be read before the adapter is moved into the registry on the next line.
    for (const auto& descriptor : tool->actions()) load_name(loaded, descriptor.name);
    registry.register_adapter(std::move(tool));
  }
  return engine.scoped(std::move(registry));
}

}  // namespace vok_runtime::harness
