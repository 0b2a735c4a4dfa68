// Building the arena from the reader's subtrees, and projecting it into the snapshot tree.
// Both walks use explicit stacks: a reader may hand over a chain as deep as its depth limit
// allows, and the projection of 50,000 nodes must not depend on the thread's stack.
#include "drovik_core/locator/observed_tree.hpp"

#include "vok_core/json/value.hpp"

namespace drovik_core {

Result<ObservedTree> ObservedTree::from_roots(std::vector<ObservedSubtree> roots,
                                              ObservationSource source, LocatorStats stats,
                                              bool reader_complete) {
  if (roots.empty())
    return std::unexpected(AdapterError(ErrorCode::internal, "observation contains no roots"));
  ObservedTree tree(std::move(source), stats);
  // One allocation for the arena: count the nodes first.
  std::size_t count = 0;
  std::vector<const ObservedSubtree*> stack;
  for (const auto& r : roots) stack.push_back(&r);
  while (!stack.empty()) {
    const ObservedSubtree* s = stack.back();
    stack.pop_back();
    ++count;
    for (const auto& c : s->children) stack.push_back(&c);
  }
  tree.nodes_.reserve(count);
  bool complete = reader_complete;
  for (auto& root : roots) {
    const std::uint32_t index = VOK_TRY(tree.append(std::move(root), ChildPath{}));
    tree.roots_.push_back(index);
    complete = complete && tree.nodes_[index].complete;
  }
  tree.complete_ = complete;
  return tree;
}

Result<std::uint32_t> ObservedTree::append(ObservedSubtree subtree, const ChildPath& parent_path) {
  struct Frame {
    ObservedSubtree* subtree;
    std::uint32_t node;
    std::size_t next_child = 0;
    std::int64_t last_position = -1;
  };
  const auto push_node = [&](ObservedSubtree& s, ChildPath path) -> Result<std::uint32_t> {
    if (nodes_.size() >= (std::uint64_t{1} << 32))
      return std::unexpected(AdapterError(ErrorCode::internal, "observed tree exceeds u32"));
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    ObservedNode n;
    n.evidence = std::move(s.evidence);
    n.omitted_children = s.omitted_children;
    n.path = std::move(path);
    n.index = index;
    n.children_complete = s.children_complete;
    n.evidence_complete = s.evidence_complete;
    n.index_authoritative = s.index_authoritative;
    n.complete = s.children_complete;
    nodes_.push_back(std::move(n));
    return index;
  };

  const std::uint32_t root = VOK_TRY(push_node(subtree, parent_path));
  std::vector<Frame> stack;
  stack.push_back({&subtree, root});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next_child == f.subtree->children.size()) {
      const std::uint32_t done = f.node;
      stack.pop_back();
      if (done >= nodes_.size())
        return std::unexpected(
            AdapterError(ErrorCode::internal, "observed node disappeared during build"));
      if (!stack.empty()) {
        ObservedNode& parent = nodes_[stack.back().node];
        parent.complete = parent.complete && nodes_[done].complete;
      }
      continue;
    }
    const std::size_t i = f.next_child++;
    ObservedSubtree& child = f.subtree->children[i];
    const std::int64_t position =
        child.native_index ? *child.native_index : static_cast<std::int64_t>(i);
    if (position <= f.last_position)
      return std::unexpected(AdapterError(
          ErrorCode::internal, "locator tree children are not in native document order"));
    f.last_position = position;
    ChildPath path = nodes_[f.node].path;
    path.push_back(static_cast<std::uint32_t>(position));
    const std::uint32_t parent = f.node;
    const std::uint32_t index = VOK_TRY(push_node(child, std::move(path)));
    nodes_[parent].children.push_back(index);
    stack.push_back({&child, index});
  }
  return root;
}

namespace {

AccessibilityNode take_node(ObservedNode& n) {
  AccessibilityNode a;
  LocatorEvidence& e = n.evidence;
  a.role = e.role.has_value() ? e.role.take() : std::string("unknown");
  const auto text = [](LocatorField<std::string>& f) -> std::optional<std::string> {
    if (f.has_value() && !f.value().empty()) return f.take();
    return std::nullopt;
  };
  a.name = text(e.name);
  a.value = text(e.value);
  a.description = text(e.description);
  if (const ElementIdentifier* id = e.identifiers.preferred_identifier()) a.identifier = *id;
  a.retained_object = std::move(e.identifiers.retained_object);
  if (e.states.has_value()) a.states = e.states.take();
  if (e.actions.has_value()) a.actions = e.actions.take();
  if (e.bounds.has_value()) a.bounds = e.bounds.value();
  if (e.refined_bounds.has_value()) a.refined_bounds = e.refined_bounds.value();
  a.child_labels = std::move(e.child_labels);
  a.platform_texts = std::move(e.platform_texts);
  a.omitted_children = n.omitted_children;
  a.children_incomplete = !n.complete;
  a.ref_id = std::move(n.ref_id);
  return a;
}

}  // namespace

Result<AccessibilityNode> ObservedTree::project(std::uint32_t index) {
  if (index >= nodes_.size())
    return std::unexpected(
        AdapterError(ErrorCode::internal, "observed child index is out of bounds"));
  // Depth first with an explicit stack; each frame fills its node's children in order.
  struct Frame {
    AccessibilityNode* out;
    std::uint32_t node;
    std::size_t next_child = 0;
  };
  AccessibilityNode root = take_node(nodes_[index]);
  std::vector<Frame> stack;
  stack.push_back({&root, index});
  while (!stack.empty()) {
    Frame& f = stack.back();
    const std::vector<std::uint32_t>& kids = nodes_[f.node].children;
    if (f.next_child == 0) f.out->children.reserve(kids.size());
    if (f.next_child == kids.size()) {
      stack.pop_back();
      continue;
    }
    const std::uint32_t child = kids[f.next_child++];
    if (child >= nodes_.size())
      return std::unexpected(
          AdapterError(ErrorCode::internal, "observed child index is out of bounds"));
    f.out->children.push_back(take_node(nodes_[child]));
    AccessibilityNode* out = &f.out->children.back();
    stack.push_back({out, child});
  }
  return root;
}

Result<AccessibilityNode> ObservedTree::into_accessibility_tree() && {
  if (!complete_) {
    return std::unexpected(
        errors::timeout("Accessibility observation was incomplete")
            .with_suggestion("Retry with a larger timeout or a narrower tree depth")
            .with_details(json::Value{{"kind", "observation_incomplete"},
                                      {"nodes_observed", nodes_.size()},
                                      {"query_stats", to_json(stats_)}}));
  }
  if (roots_.size() != 1)
    return std::unexpected(
        AdapterError(ErrorCode::internal, "accessibility projection requires exactly one root"));
  return project(roots_[0]);
}

Result<ObservedTree::Partial> ObservedTree::into_accessibility_tree_partial() && {
  if (roots_.size() != 1)
    return std::unexpected(
        AdapterError(ErrorCode::internal, "accessibility projection requires exactly one root"));
  const std::uint64_t count = nodes_.size();
  AccessibilityNode root = VOK_TRY(project(roots_[0]));
  return Partial{std::move(root), complete_, count};
}

}  // namespace drovik_core
