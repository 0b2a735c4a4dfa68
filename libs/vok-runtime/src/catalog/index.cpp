// The capability index of the system prompt, one adapter's actions, a loaded action's tool
// definition and the ranking of actions against a request, all read from a registry.
#include "vok_runtime/catalog/index.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "vok_core/catalog.hpp"
#include "vok_runtime/catalog/meta_tools.hpp"
#include "vok_tools/action_matches.hpp"
#include "vok_tools/adapter.hpp"
#include "vok_tools/registry.hpp"

namespace vok_runtime::catalog {

std::string_view risk_label(vok_core::RiskTier risk) {
  switch (risk) {
    case vok_core::RiskTier::Read:
      return "read-only";
    case vok_core::RiskTier::Observe:
      return "observe";
    case vok_core::RiskTier::Mutate:
      return "changes-state";
  }
  return "changes-state";
}

std::string capability_index(const vok_tools::Registry& registry) {
  struct Entry {
    std::string verb;
    vok_core::RiskTier risk;
  };
  // Adapter parts in bytewise order; two adapters sharing a name share one line.
  // The adapters' shared lists are read in place (the order of Registry::actions).
  std::map<std::string, std::vector<Entry>> groups;
  for (const auto& tool : registry.adapters()) {
    const vok_tools::ActionList list = tool->action_list();
    if (!list) continue;
    for (const auto& d : *list) {
      auto [adapter, verb] = split_action(d.name);
      groups[std::move(adapter)].push_back(Entry{std::move(verb), d.risk});
    }
  }
  // The later of two adapters sharing a name gives the summary; an empty one still counts.
  std::map<std::string, std::string, std::less<>> summaries;
  for (const auto& adapter : registry.adapters())
    if (std::optional<std::string> s = adapter->summary())
      summaries.insert_or_assign(adapter->name(), std::move(*s));

  std::string out = "Tools (use load_action(name) to get an action's schema before calling it):\n";
  for (auto& [adapter, entries] : groups) {
    std::ranges::stable_sort(entries, {}, &Entry::verb);
    vok_core::RiskTier highest = vok_core::RiskTier::Read;
    for (const Entry& e : entries) highest = std::max(highest, e.risk);
    out += "- ";
    out += adapter;
    out += " [";
    out += risk_label(highest);
    out += "]: ";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out += ", ";
      out += adapter;
      out += '.';
      out += entries[i].verb;
    }
    if (auto it = summaries.find(adapter); it != summaries.end()) {
      out += " (";
      out += it->second;
      out += ')';
    }
    out += '\n';
  }
  return out;
}

std::vector<vok_core::ActionDescriptor> list_actions(const vok_tools::Registry& registry,
                                                     std::string_view adapter) {
  std::vector<vok_core::ActionDescriptor> out;
  for (auto& d : registry.actions())
    if (vok_tools::adapter_name_of(d.name) == adapter) out.push_back(std::move(d));
  return out;
}

vok_model::ToolDef action_tooldef(const vok_core::ActionDescriptor& descriptor) {
  std::string description = "[";
  description += risk_label(descriptor.risk);
  description += "] ";
  description += descriptor.summary;
  return vok_model::ToolDef{descriptor.name, std::move(description), descriptor.input_schema};
}

std::vector<std::string> matching_actions(const vok_tools::Registry& registry,
                                          std::string_view need, std::size_t limit) {
  if (limit == 0) return {};
  return vok_core::catalog::matching_actions(registry.actions(), need, limit);
}

}  // namespace vok_runtime::catalog
