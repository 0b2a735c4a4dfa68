// The registry's lookups. Each one asks the adapters afresh, in registry order, and the
// first match wins; descriptors are found by exact, case-sensitive name.
#include "vok_tools/registry.hpp"

#include <utility>

#include "vok_tools/action_matches.hpp"
#include "vok_tools/filtered.hpp"

namespace vok_tools {

void Registry::register_adapter(std::shared_ptr<Adapter> adapter) {
  adapters_.push_back(std::move(adapter));
}

Registry Registry::with(std::shared_ptr<Adapter> adapter) && {
  register_adapter(std::move(adapter));
  return std::move(*this);
}

std::vector<ActionDescriptor> Registry::actions() const {
  std::vector<ActionDescriptor> all;
  for (const auto& adapter : adapters_) {
    auto list = adapter->actions();
    if (all.empty()) {
      all = std::move(list);
    } else {
      all.insert(all.end(), std::make_move_iterator(list.begin()),
                 std::make_move_iterator(list.end()));
    }
  }
  return all;
}

std::optional<ActionDescriptor> Registry::descriptor(std::string_view action) const {
  // Every adapter is asked, even after a match is found: lookups cost the same whichever
  // adapter serves the action. Only the match is copied.
  const ActionDescriptor* found = nullptr;
  std::vector<ActionList> lists;
  lists.reserve(adapters_.size());
  for (const auto& adapter : adapters_) {
    lists.push_back(adapter->action_list());
    if (found || !lists.back()) continue;
    for (const auto& d : *lists.back()) {
      if (d.name == action) {
        found = &d;
        break;
      }
    }
  }
  if (!found) return std::nullopt;
  return *found;
}

std::shared_ptr<Adapter> Registry::adapter_for(std::string_view action) const {
  std::string_view wanted = adapter_name_of(action);
  for (const auto& adapter : adapters_) {
    if (adapter->name() == wanted) return adapter;
  }
  return nullptr;
}

Result<ActionOutput> Registry::run(std::string_view action, Value input, const RunCtx& ctx,
                                   const vok_os::sync::CancelToken& cancel) const {
  auto adapter = adapter_for(action);
  if (!adapter) return std::unexpected(AdapterError::UnknownAction{std::string(action)});
  return adapter->run(action, std::move(input), ctx, cancel);
}

Registry Registry::filtered(const std::function<bool(std::string_view)>& keep) const {
  Registry out;
  std::vector<char> passes;
  for (const auto& adapter : adapters_) {
    const ActionList list = adapter->action_list();
    if (!list) continue;
    passes.assign(list->size(), 0);
    std::size_t passing = 0;
    for (std::size_t i = 0; i < list->size(); ++i)
      if (keep((*list)[i].name)) {
        passes[i] = 1;
        ++passing;
      }
    if (passing == 0) continue;
    if (passing == list->size()) {
      out.register_adapter(adapter);
      continue;
    }
    std::vector<std::string> names;
    names.reserve(passing);
    for (std::size_t i = 0; i < list->size(); ++i)
      if (passes[i]) names.push_back((*list)[i].name);
    out.register_adapter(std::make_shared<Filtered>(std::move(names), adapter));
  }
  return out;
}

}  // namespace vok_tools
