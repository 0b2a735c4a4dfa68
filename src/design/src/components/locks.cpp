// The object locks of a document: an object's ancestor chain (and, for a detached tree, its
// owner instance's place in the resolved screen), and everything below an object. Defined
// here beside resolution, which the detached trees' check needs.
#include <unordered_set>

#include "vok_design/components/detach.hpp"
#include "vok_design/model/document.hpp"

namespace vok_design::model {

namespace {

constexpr std::size_t kMostAncestry = 64;
constexpr std::size_t kMostSubtree = 10'000;

}  // namespace

Status Document::ensure_unlocked(std::string_view id, bool include_self) const {
  const auto object = nodes.find(id);
  if (object == nodes.end()) return fail("Missing object");
  std::string_view top = object->first;
  if (include_self || object->second.parent_id) {
    std::string_view at =
        include_self ? object->first : std::string_view(*object->second.parent_id);
    for (std::size_t visited = 1;; ++visited) {
      const auto node = nodes.find(at);
      if (node == nodes.end()) return fail("Missing parent");
      if (node->second.locked) return fail("Unlock the object before editing");
      top = node->first;
      if (!node->second.parent_id) break;
      if (visited == kMostAncestry) return fail("Invalid object ancestry");
      at = *node->second.parent_id;
    }
  }
  for (const Detachment& det : detachments)
    if (det.root_id == top) return components::ensure_detached_root_unlocked(*this, det);
  return {};
}

Status Document::ensure_subtree_unlocked(std::string_view id) const {
  std::vector<std::string_view> stack{id};
  std::unordered_set<std::string_view> visited;
  while (!stack.empty()) {
    const std::string_view at = stack.back();
    stack.pop_back();
    if (!visited.insert(at).second || visited.size() > kMostSubtree)
      return fail("Invalid object tree");
    const auto node = nodes.find(at);
    if (node == nodes.end()) return fail("Missing object");
    if (node->second.locked) return fail("Unlock the object before editing");
    for (const std::string& child : node->second.child_ids) stack.push_back(child);
    for (const Detachment& det : detachments)
      if (det.owner_instance_id == node->first) stack.push_back(det.root_id);
  }
  return {};
}

}  // namespace vok_design::model
