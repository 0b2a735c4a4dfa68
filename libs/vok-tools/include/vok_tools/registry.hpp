// The ordered list of shared adapters a turn may use, and the lookups the engine makes
// through it. Order is registration order and decides every lookup: the first match wins.
// Two adapters may share a name (keeping names unique is the engine's job).
//
// A Registry has no lock: it is built, then read-only while shared, or copied; copies
// share the adapter objects. Every lookup asks the adapters afresh (`actions` on each
// call), so what a registry offers follows the tools' current state.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vok_tools/adapter.hpp"

namespace vok_tools {

class Registry {
 public:
  Registry() = default;

  // Appends an adapter (`register` is a C++ keyword).
  void register_adapter(std::shared_ptr<Adapter> adapter);
  // Appends an adapter and answers the registry.
  Registry with(std::shared_ptr<Adapter> adapter) &&;

  // The adapters in registry order.
  const std::vector<std::shared_ptr<Adapter>>& adapters() const { return adapters_; }

  // Every adapter's descriptors, adapter by adapter, each in the adapter's own order.
  std::vector<ActionDescriptor> actions() const;
  // The first descriptor, in the order of actions(), named exactly `action`.
  std::optional<ActionDescriptor> descriptor(std::string_view action) const;
  // The first adapter whose name equals the adapter name of `action` (null when none). It
  // compares names only; whether the adapter offers the action is not checked.
  std::shared_ptr<Adapter> adapter_for(std::string_view action) const;
  // The serving adapter's answer, or UnknownAction with the name when none serves it.
  Result<ActionOutput> run(std::string_view action, Value input, const RunCtx& ctx,
                           const vok_os::sync::CancelToken& cancel) const;

  // A registry of only the actions whose names pass `keep`, adapters in the same order:
  // an adapter all of whose actions pass is kept itself, one with some passing is wrapped
  // in a Filtered view of those names, one with none (or no actions at all) is left out.
  Registry filtered(const std::function<bool(std::string_view)>& keep) const;

 private:
  std::vector<std::shared_ptr<Adapter>> adapters_;
};

}  // namespace vok_tools
