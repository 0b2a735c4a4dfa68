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
  // Every adapter is asked, even after a match would be found: lookups cost the same
  // whichever adapter serves the action.
  auto all = actions();
  for (auto& d : all) {
    if (d.name == action) return std::move(d);
  }
  return std::nullopt;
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
  for (const auto& adapter : adapters_) {
    std::vector<std::string> passing;
    for (auto& d : adapter->actions()) {
      if (keep(d.name)) passing.push_back(std::move(d.name));
    }
    if (passing.empty()) continue;
    // Asked a second time: the count decides whether the adapter needs a view at all.
    if (adapter->actions().size() == passing.size()) {
      out.register_adapter(adapter);
    } else {
      out.register_adapter(std::make_shared<Filtered>(std::move(passing), adapter));
    }
  }
  return out;
}

}  // namespace vok_tools
