// Snapshot build: window choice, observation, projection, refs and hints.
#include "drovik_core/observe/snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "drovik_core/observe/lookup.hpp"
#include "drovik_core/observe/renderer_accessibility.hpp"
#include "drovik_core/refs/ref_alloc.hpp"

namespace drovik_core::snapshot {

Result<std::vector<WindowInfo>> windows_for_app(InventoryOps& inventory,
                                                const std::optional<std::string>& app,
                                                const Deadline& deadline) {
  return inventory.list_windows(WindowQuery{app, !app.has_value()}, deadline);
}

Result<WindowInfo> resolve_window(InventoryOps& inventory, const std::optional<std::string>& app,
                                  const std::optional<std::string>& window_id,
                                  const Deadline& deadline) {
  const auto windows =
      VOK_TRY(inventory.list_windows(WindowQuery{app, !app && !window_id}, deadline));
  if (window_id) {
    for (const auto& w : windows)
      if (w.id == *window_id) return w;
    return std::unexpected(
        AdapterError(ErrorCode::window_not_found, fmt::format("No window with id {}", *window_id))
            .with_suggestion("Run 'list-windows' to see available window IDs.")
            .with_delivery(DeliveryDisposition::not_delivered));
  }
  if (app) {
    if (windows.empty()) {
      auto found = resolve_app(app, inventory, deadline);
      if (!found && found.error().code() == ErrorCode::app_not_found)
        return std::unexpected(std::move(found).error());
    }
    return select_window(
        windows,
        AdapterError(ErrorCode::window_not_found,
                     fmt::format("Application '{}' is running but has no matching window", *app))
            .with_suggestion("Wait for the app to present a window, or run 'list-windows --app'."),
        "More than one window matches the target");
  }
  return select_window(windows,
                       AdapterError(ErrorCode::window_not_found, "No focused window found"),
                       "More than one window matches the target");
}

Result<WindowInfo> resolve_window_for_surface(InventoryOps& inventory,
                                              const std::optional<std::string>& app,
                                              const std::optional<std::string>& window_id,
                                              SnapshotSurface surface, const Deadline& deadline) {
  if (window_id) return resolve_window(inventory, app, window_id, deadline);
  if (is_shell_surface(surface)) {
    auto shell = inventory.resolve_shell_surface(surface, deadline);
    if (shell) return shell;
    if (!errors::is_not_supported(shell.error(), "resolve_shell_surface"))
      return std::unexpected(std::move(shell).error());
  } else if (surface == SnapshotSurface::window) {
    return resolve_window(inventory, app, std::nullopt, deadline);
  }
  const auto windows = VOK_TRY(windows_for_app(inventory, app, deadline));
  return select_surface_owner(
      windows, AdapterError(ErrorCode::window_not_found,
                            fmt::format("No window found to identify the application owning "
                                        "surface '{}'",
                                        surface_as_str(surface))));
}

Result<std::vector<WindowInfo>> surface_windows(InventoryOps& inventory,
                                                const std::optional<std::string>& app,
                                                const std::optional<std::string>& window_id,
                                                SnapshotSurface surface, const Deadline& deadline) {
  const auto single = [&]() -> Result<std::vector<WindowInfo>> {
    WindowInfo w =
        VOK_TRY(resolve_window_for_surface(inventory, app, window_id, surface, deadline));
    return std::vector<WindowInfo>{std::move(w)};
  };
  if (window_id || !is_attached_surface(surface)) return single();
  std::vector<WindowInfo> candidates;
  if (app) {
    candidates = VOK_TRY(windows_for_app(inventory, app, deadline));
  } else {
    const WindowInfo owner = VOK_TRY(
        resolve_window_for_surface(inventory, std::nullopt, std::nullopt, surface, deadline));
    const auto same_app = VOK_TRY(windows_for_app(inventory, owner.app_name, deadline));
    for (const auto& w : same_app)
      if (w.pid == owner.pid) candidates.push_back(w);
    if (candidates.empty()) candidates.push_back(owner);
  }
  std::vector<WindowInfo> accessible;
  for (auto& w : candidates)
    if (w.accessible) accessible.push_back(std::move(w));
  std::stable_sort(accessible.begin(), accessible.end(),
                   [](const WindowInfo& a, const WindowInfo& b) {
                     if (a.is_focused != b.is_focused) return a.is_focused;
                     return a.visible == true && b.visible != true;
                   });
  if (accessible.empty()) return single();
  return accessible;
}

void add_structural_hints(AccessibilityNode& root) {
  std::vector<AccessibilityNode*> stack{&root};
  while (!stack.empty()) {
    AccessibilityNode* n = stack.back();
    stack.pop_back();
    if (n->role == "splitter" && n->children.size() >= 2) {
      const std::size_t count = n->children.size();
      for (std::size_t i = 0; i < count; ++i)
        n->children[i].presentation_text = n->children_incomplete
                                               ? fmt::format("column {}", i + 1)
                                               : fmt::format("column {} of {}", i + 1, count);
    }
    for (auto& c : n->children) stack.push_back(&c);
  }
}

Result<SnapshotResult> build(const Platform& platform, const SnapshotOptions& options,
                             const std::optional<std::string>& app,
                             const std::optional<std::string>& window_id,
                             const Deadline& deadline) {
  const auto candidates =
      VOK_TRY(surface_windows(platform.inventory, app, window_id, options.surface, deadline));
  const ObservationRequest request = ObservationRequest::snapshot(options, deadline);
  VOK_TRY(request.validate());
  if (candidates.empty())
    return std::unexpected(AdapterError(ErrorCode::window_not_found, "No window to observe")
                               .with_delivery(DeliveryDisposition::not_delivered));
  std::optional<ObservedTree> tree;
  const WindowInfo* observed_window = nullptr;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto got = renderer_accessibility::observe_tree(
        platform, ObservationRoot::window(candidates[i]), request);
    if (got) {
      tree.emplace(std::move(*got));
      observed_window = &candidates[i];
      break;
    }
    if (got.error().code() != ErrorCode::element_not_found || i + 1 == candidates.size())
      return std::unexpected(std::move(got).error());
  }
  auto partial = VOK_TRY(std::move(*tree).into_accessibility_tree_partial());
  const WindowInfo& window = *observed_window;
  RefAllocationContext context;
  if (window.bounds) context.window_bounds_hash = window.bounds->bounds_hash();
  context.app = window.app_name;
  context.window_id = window.id;
  context.window_title = window.title;
  context.surface = options.surface;
  context.process_instance = window.process_instance;
  context.pid = window.pid;
  context.include_bounds = options.include_bounds;
  context.compact = options.compact;
  context.collapse_groups = options.collapse_groups;
  SnapshotResult result;
  result.tree = VOK_TRY(allocate_refs(std::move(partial.root), result.refs, context));
  add_structural_hints(result.tree);
  result.window = window;
  result.nodes_observed = partial.nodes_observed;
  result.complete = partial.complete;
  return result;
}

}  // namespace drovik_core::snapshot
