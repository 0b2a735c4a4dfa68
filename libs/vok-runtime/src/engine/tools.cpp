// The snapshot of the tools offered at one moment: the registry's adapters, then the
// plug-ins', then the sources', first supplier of a name winning, and no namespace that a
// source reserves while something else claims it (such a namespace is offered by nobody and
// listed as a conflict).
#include "vok_runtime/engine/tools.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "vok_runtime/plugins/plugins.hpp"
#include "vok_tools/action_matches.hpp"

namespace vok_runtime::engine {

namespace {

// The registry's adapters that offer any action, in order: what filtering with a test every
// action passes gives, without running the test once per action.
Registry offering_adapters(const Registry& registry) {
  Registry out;
  for (const auto& adapter : registry.adapters()) {
    const vok_tools::ActionList list = adapter->action_list();
    if (list && !list->empty()) out.register_adapter(adapter);
  }
  return out;
}

}  // namespace

ToolSnapshot source_snapshot(const Engine& engine, std::optional<std::string_view> project) {
  const auto& sources = engine.sources();
  const auto& plugins = engine.plugins();
  struct Supply {
    std::vector<std::string> reserved;
    std::vector<std::shared_ptr<Adapter>> adapters;
    std::vector<std::string> adapter_names;
  };
  std::vector<Supply> supplies;
  supplies.reserve(sources.size());
  for (const auto& source : sources) {
    Supply s{.reserved = source->reserved_names(),
             .adapters = project ? source->adapters_for(*project) : source->adapters(),
             .adapter_names = {}};
    for (const auto& adapter : s.adapters) s.adapter_names.push_back(adapter->name());
    supplies.push_back(std::move(s));
  }

  // Who claims each name: the sources reserving it and the sources offering an adapter of it
  // (by index), the registry and the plug-ins.
  std::map<std::string, std::set<std::size_t>, std::less<>> reserving, offering;
  for (std::size_t i = 0; i < supplies.size(); ++i) {
    for (const auto& name : supplies[i].reserved) reserving[name].insert(i);
    for (const auto& name : supplies[i].adapter_names) offering[name].insert(i);
  }
  std::set<std::string, std::less<>> elsewhere;  // names of the registry and the plug-ins
  for (const auto& adapter : engine.registry().adapters()) elsewhere.insert(adapter->name());
  if (plugins)
    for (auto& status : plugins->list()) elsewhere.insert(std::move(status.name));
  auto claimed_by_other = [](const auto& index, const std::string& name, std::size_t self) {
    auto it = index.find(name);
    return it != index.end() &&
           std::ranges::any_of(it->second, [&](std::size_t j) { return j != self; });
  };
  std::set<std::string, std::less<>> conflicts;
  for (std::size_t i = 0; i < supplies.size(); ++i)
    for (const auto& name : supplies[i].reserved)
      if (elsewhere.contains(name) || claimed_by_other(reserving, name, i) ||
          claimed_by_other(offering, name, i))
        conflicts.insert(name);

  // Every call asks for this snapshot: with no conflict (the usual case) its cost stays with
  // the number of adapters, not of actions.
  Registry registry = conflicts.empty()
                          ? offering_adapters(engine.registry())
                          : engine.registry().filtered([&](std::string_view action) {
                              return !conflicts.contains(vok_tools::adapter_name_of(action));
                            });
  std::set<std::string, std::less<>> used;
  for (const auto& adapter : registry.adapters()) used.insert(adapter->name());
  auto offer = [&](const std::shared_ptr<Adapter>& adapter, std::string name) {
    if (conflicts.contains(name) || used.contains(name)) return;
    used.insert(std::move(name));
    registry.register_adapter(adapter);
  };
  if (plugins)
    for (const auto& adapter : plugins->adapters()) offer(adapter, adapter->name());
  for (auto& supply : supplies)
    for (std::size_t k = 0; k < supply.adapters.size(); ++k)
      offer(supply.adapters[k], std::move(supply.adapter_names[k]));

  return ToolSnapshot{.registry = std::move(registry),
                      .conflicts = std::vector<std::string>(conflicts.begin(), conflicts.end())};
}

Registry tools(const Engine& engine) {
  return source_snapshot(engine, std::nullopt).registry;
}

Registry tools_for(const Engine& engine, std::string_view project) {
  const auto& scoped = engine.scope().project;
  if (scoped && *scoped != project) return Registry();
  return source_snapshot(engine, project).registry;
}

std::vector<std::string> source_conflicts_for(const Engine& engine,
                                              std::optional<std::string_view> project) {
  return source_snapshot(engine, project).conflicts;
}

}  // namespace vok_runtime::engine
