// The allocation walk. It recurses over the tree: snapshot trees are at most 50 logical
// levels deep (the observation's depth limit), so the recursion depth is bounded.
#include "drovik_core/refs/ref_alloc.hpp"

#include "drovik_core/refs/identity.hpp"
#include "drovik_core/tree/accname.hpp"
#include "drovik_core/tree/role.hpp"
#include "drovik_core/tree/roles.hpp"

namespace drovik_core {

namespace {

std::vector<std::uint32_t> key_of(const ChildPath& path) {
  return {path.begin(), path.end()};
}

Result<AccessibilityNode> allocate_at(AccessibilityNode node, RefMap& map,
                                      const RefAllocationContext& ctx, ChildPath& path,
                                      const AnchorSet& anchors) {
  const bool ref_able = is_ref_able_role_actions(node.role, node.actions);
  std::optional<RefEntry> entry;
  if (ref_able) {
    entry = ref_entry_from_node(node, ctx, ctx.label, path);
    entry->labelled = ctx.label.has_value();
  } else if (!anchors.empty() && anchors.contains(key_of(path))) {
    entry = ref_entry_from_node(node, ctx, std::nullopt, path);
  }
  if (entry) {
    const bool text_identity = has_stable_text_identity(*entry);
    const bool id_identity =
        entry->identity.identifier && !is_blank(entry->identity.identifier->text);
    if (!ctx.include_bounds && (entry->identity.retained_object || id_identity || text_identity))
      entry->bounds.reset();
    auto outcome = VOK_TRY(map.try_allocate_observed(std::move(*entry)));
    if (auto* allocated = std::get_if<RefMap::Allocated>(&outcome))
      node.ref_id = std::move(allocated->ref);
  }
  if (!ctx.include_bounds) node.bounds.reset();

  std::vector<AccessibilityNode> kept;
  kept.reserve(node.children.size());
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    AccessibilityNode& child = node.children[i];
    const bool collapsible = ctx.collapse_groups && is_collapsible(child);
    path.push_back(static_cast<std::uint32_t>(i));
    auto processed = allocate_at(std::move(child), map, ctx, path, anchors);
    path.pop_back();
    if (!processed) return std::unexpected(std::move(processed).error());
    if (collapsible) {
      for (auto& grandchild : processed->children) kept.push_back(std::move(grandchild));
    } else if (ctx.compact && !processed->ref_id &&
               !is_ref_able_role_actions(processed->role, processed->actions) &&
               processed->children.empty() && !processed->omitted_children) {
      continue;
    } else {
      kept.push_back(std::move(*processed));
    }
  }
  node.children = std::move(kept);
  return node;
}

}  // namespace

bool is_passive_action(std::string_view a) {
  return a == "RightClick" || a == "SetFocus" || a == "ScrollTo";
}

bool is_ref_able_role_actions(std::string_view role, const std::vector<std::string>& actions) {
  if (role_is_canonical(role) && role == role_as_str(role_from_token(role)) &&
      roles::is_interactive_role(role))
    return true;
  for (const auto& a : actions)
    if (!is_passive_action(a)) return true;
  return false;
}

bool is_collapsible(const AccessibilityNode& n) {
  return n.role == "group" && !n.ref_id && is_blank(n.name) && is_blank(n.value) &&
         is_blank(n.description) && is_blank(n.presentation_text) && !n.identifier &&
         n.states.empty() && n.actions.empty() && !n.bounds && !n.omitted_children &&
         n.children.size() == 1;
}

RefEntry ref_entry_from_node(const AccessibilityNode& node, const RefAllocationContext& ctx,
                             const std::optional<std::string>& label, const ChildPath& path) {
  RefEntry e;
  const std::optional<Rect>& chosen = node.refined_bounds ? node.refined_bounds : node.bounds;
  if (chosen && chosen->is_valid()) {
    e.bounds = *chosen;
    e.bounds_hash = chosen->bounds_hash();
  }
  e.bounds_origin = node.refined_bounds ? BoundsOrigin::refined : BoundsOrigin::plain;
  e.identity.role = node.role;
  e.identity.retained_object = node.retained_object;
  if (node.name && !node.name->empty()) e.identity.name = node.name;
  if (node.value && !node.value->empty()) e.identity.value = node.value;
  if (node.description && !node.description->empty()) e.identity.description = node.description;
  if (node.identifier && !is_blank(node.identifier->text)) e.identity.identifier = node.identifier;
  e.capabilities.states = node.states;
  e.capabilities.actions = node.actions;
  e.source.window_bounds_hash = ctx.window_bounds_hash;
  e.source.app = ctx.app;
  e.source.window_id = ctx.window_id;
  e.source.window_title = ctx.window_title;
  e.source.surface = ctx.surface;
  e.process_instance = ctx.process_instance;
  e.pid = ctx.pid;
  e.scope.label = label;
  e.scope.path = path;
  e.labelled = false;
  return e;
}

bool plan_skeleton_anchors(const AccessibilityNode& node, ChildPath& path, AnchorSet& anchors) {
  bool need = node.omitted_children.has_value();
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    path.push_back(static_cast<std::uint32_t>(i));
    need = plan_skeleton_anchors(node.children[i], path, anchors) || need;
    path.pop_back();
  }
  if (!need) return false;
  const Role role = role_from_token(node.role);
  const bool known = role != Role::unknown;
  if (known && is_ref_able_role_actions(node.role, node.actions)) return false;
  if (path.empty() || !known) return true;
  const bool has_name = !is_blank(node.name);
  const bool has_description = !is_blank(node.description);
  const bool has_identifier = node.identifier && !is_blank(node.identifier->text) &&
                              node.identifier->kind != IdentifierKind::untyped;
  const bool has_bounds = node.bounds && node.bounds->bounds_hash().has_value();
  if (!has_name && !has_description && !has_identifier && !has_bounds) return true;
  anchors.insert(key_of(path));
  return false;
}

Result<AccessibilityNode> allocate_refs(AccessibilityNode root, RefMap& map,
                                        const RefAllocationContext& context) {
  AnchorSet anchors;
  if (!context.label) {
    ChildPath empty;
    plan_skeleton_anchors(root, empty, anchors);
  }
  ChildPath path = context.base_path;
  return allocate_at(std::move(root), map, context, path, anchors);
}

}  // namespace drovik_core
