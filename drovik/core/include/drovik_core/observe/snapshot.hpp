// The engine's look at a window: which window (or which surface of it: a sheet, a menu, a
// system surface) the caller means, its accessibility tree read under one deadline and
// projected into AccessibilityNode records, refs for the elements an agent may act on, and
// structural hints. An observation that ran out of budget is not a failure: the result says
// `complete` false. Ambiguity never picks a window silently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drovik_core/adapter/ops.hpp"
#include "drovik_core/refs/ref_map.hpp"
#include "drovik_core/snapshot/options.hpp"

namespace drovik_core::snapshot {

struct SnapshotResult {
  AccessibilityNode tree;
  WindowInfo window;
  std::optional<std::string> snapshot_id;
  RefMap refs;
  std::uint64_t nodes_observed = 0;
  bool complete = false;
};

Result<SnapshotResult> build(const Platform& platform, const SnapshotOptions& options,
                             const std::optional<std::string>& app,
                             const std::optional<std::string>& window_id, const Deadline& deadline);

Result<std::vector<WindowInfo>> surface_windows(InventoryOps& inventory,
                                                const std::optional<std::string>& app,
                                                const std::optional<std::string>& window_id,
                                                SnapshotSurface surface, const Deadline& deadline);
Result<WindowInfo> resolve_window_for_surface(InventoryOps& inventory,
                                              const std::optional<std::string>& app,
                                              const std::optional<std::string>& window_id,
                                              SnapshotSurface surface, const Deadline& deadline);
Result<WindowInfo> resolve_window(InventoryOps& inventory, const std::optional<std::string>& app,
                                  const std::optional<std::string>& window_id,
                                  const Deadline& deadline);
Result<std::vector<WindowInfo>> windows_for_app(InventoryOps& inventory,
                                                const std::optional<std::string>& app,
                                                const Deadline& deadline);

// For every "splitter" with two or more children: each child's presentation text "column i
// of n" ("column i" when the splitter's children are incomplete).
void add_structural_hints(AccessibilityNode& root);

}  // namespace drovik_core::snapshot
