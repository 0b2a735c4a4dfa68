// Ref allocation over a snapshot tree: one pre-order walk decides which nodes get a ref
// (ref-able roles and actions, and in skeleton trees the anchor nodes from which a later
// query can continue), builds each entry's identity evidence, registers it in the RefMap,
// writes the ref into the node, and thins the tree (geometry dropped, empty leaves dropped,
// anonymous single-child groups folded into their child). Child paths count positions as
// observed, before anything is dropped or folded.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "drovik_core/refs/ref_map.hpp"
#include "drovik_core/tree/node.hpp"

namespace drovik_core {

struct RefAllocationContext {
  std::optional<std::uint64_t> window_bounds_hash;
  std::optional<std::string> app;
  std::optional<std::string> window_id;
  std::optional<std::string> window_title;
  SnapshotSurface surface = SnapshotSurface::window;
  std::optional<std::string> process_instance;
  std::uint32_t pid = 0;
  ChildPath base_path;
  std::optional<std::string> label;
  bool include_bounds = false;
  bool compact = false;
  bool collapse_groups = false;
};

// "RightClick", "SetFocus", "ScrollTo": actions that do not make an element ref-able.
bool is_passive_action(std::string_view action);
// One of the 18 interactive roles, or any action that is not passive.
bool is_ref_able_role_actions(std::string_view role, const std::vector<std::string>& actions);
bool is_collapsible(const AccessibilityNode& node);
RefEntry ref_entry_from_node(const AccessibilityNode& node, const RefAllocationContext& context,
                             const std::optional<std::string>& label, const ChildPath& path);

using AnchorSet = std::set<std::vector<std::uint32_t>>;
// Whether an anchor is still needed higher up; fills `anchors`.
bool plan_skeleton_anchors(const AccessibilityNode& node, ChildPath& path, AnchorSet& anchors);

// The rewritten tree, or the RefMap's exhaustion error (the walk is abandoned).
Result<AccessibilityNode> allocate_refs(AccessibilityNode root, RefMap& map,
                                        const RefAllocationContext& context);

}  // namespace drovik_core
