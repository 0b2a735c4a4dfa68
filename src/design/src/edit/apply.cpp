// Applying a command: the command's own check, the document identity and base revision, the
// operations one after the other on a private working copy, the next revision, the whole-
// document check and the 16 MiB bound. The first refusal is the answer and the given document
// is never touched. The operations that change the object tree run the lock checks first;
// the others check little and leave the rest to the whole-document check.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "vok_design/components/detach.hpp"
#include "vok_design/model/canonical.hpp"
#include "vok_design/model/operation.hpp"
#include "vok_design/model/text_rules.hpp"

namespace vok_design::model {

namespace {

constexpr std::uint64_t kMostRevision = UINT64_MAX;
// 16 times 1024 times 1024 bytes, compared with the canonical encoding in apply.
constexpr std::size_t kMostEncodedBytes = 16'777'216;
constexpr std::size_t kMostPayload = 10'000;

namespace op = operations;

// Removes every copy of the id; a list without it stays as it is.
void erase_all(std::vector<std::string>& list, std::string_view id) {
  std::erase_if(list, [&](const std::string& s) { return s == id; });
}

// Adds a single object without children, so a subtree is built parent first by several inserts.
// The parent named by the operation and the one inside the node must agree, or the tree's two
// directions would differ.
Status insert_node(Document& d, const op::InsertNode& o) {
  if (!id(o.id) || d.nodes.contains(o.id) || o.node.parent_id != o.parent_id ||
      !o.node.child_ids.empty())
    return fail("Invalid new object");
  if (o.parent_id) {
    VOK_TRY(d.ensure_unlocked(*o.parent_id, true));
    const auto parent = d.nodes.find(*o.parent_id);
    if (parent == d.nodes.end()) return fail("Missing parent");
    auto& children = parent->second.child_ids;
    // An index equal to the size appends: with three children, 0 to 3 are valid.
    if (o.index > children.size()) return fail("Invalid object position");
    children.insert(children.begin() + static_cast<std::ptrdiff_t>(o.index), o.id);
  } else if (o.index != 0) {
    // A root has no sibling list here, so 0 is its only position. Page membership is set
    // separately through set_page.
    return fail("Invalid root position");
  }
  d.nodes.insert_or_assign(o.id, o.node);
  return {};
}

// Swaps an object's content but not its place in the tree, its lock flag or its original sources.
Status replace_node(Document& d, const op::ReplaceNode& o) {
  VOK_TRY(d.ensure_unlocked(o.id, true));
  const auto stored = d.nodes.find(o.id);
  if (stored == d.nodes.end()) return fail("Missing object");
  const Node& old = stored->second;
  if (old.original_svg != o.node.original_svg) return fail("Original SVG source cannot be changed");
  if (old.original_html != o.node.original_html)
    return fail("Original HTML source cannot be changed");
  // Parent, children and lock flag have operations of their own, which run the checks those
  // changes need.
  if (old.parent_id != o.node.parent_id || old.child_ids != o.node.child_ids ||
      old.locked != o.node.locked)
    return fail("Use explicit operations to change the object tree");
  // Must stay last, because "old" refers to this same map entry and would already show the new
  // values.
  stored->second = o.node;
  return {};
}

Status set_text(Document& d, const op::SetText& o) {
  if (o.text.size() > kMostTextBytes) return fail("Text is too large");
  VOK_TRY(d.ensure_unlocked(o.id, true));
  const auto stored = d.nodes.find(o.id);
  if (stored == d.nodes.end()) return fail("Missing object");
  auto* text = std::get_if<NodeKind::Text>(&stored->second.kind.value);
  if (text == nullptr) return fail("Object is not text");
  text->text = o.text;
  return {};
}

// Deletes an object with everything that hangs on it: child list entry, page entries, descendants,
// detached subtrees owned by removed instances, and links at either end.
Status remove_node(Document& d, const op::RemoveNode& o) {
  VOK_TRY(d.ensure_unlocked(o.id, true));
  VOK_TRY(d.ensure_subtree_unlocked(o.id));
  const auto stored = d.nodes.find(o.id);
  if (stored == d.nodes.end()) return fail("Missing object");
  if (stored->second.parent_id) {
    const auto parent = d.nodes.find(*stored->second.parent_id);
    if (parent == d.nodes.end()) return fail("Missing parent");
    erase_all(parent->second.child_ids, o.id);
  }
  for (auto& [page_id, page] : d.pages) erase_all(page.screen_ids, o.id);
  std::vector<std::string> stack{o.id};
  std::set<std::string, std::less<>> removed;
  while (!stack.empty()) {
    const std::string at = std::move(stack.back());
    stack.pop_back();
    // Meeting an id twice means that two paths lead to one object, which no valid tree has.
    if (removed.contains(at)) return fail("Invalid object tree");
    const auto node = d.nodes.find(at);
    if (node == d.nodes.end()) return fail("Missing child");
    // Taken out before the erase because its child ids are still needed below.
    Node taken = std::move(node->second);
    d.nodes.erase(node);
    removed.insert(at);
    for (auto& child : taken.child_ids) stack.push_back(std::move(child));
    // A detached root is not reached through child ids, so it is found through its owner. If
    // removed instance A owns detached root R, then R and its children go too.
    std::vector<std::string> roots;
    std::erase_if(d.detachments, [&](const Detachment& det) {
      if (det.owner_instance_id != at) return false;
      roots.push_back(det.root_id);
      return true;
    });
    for (auto& root : roots) stack.push_back(std::move(root));
  }
  // Runs after the walk, since it needs the full set of removed ids.
  std::erase_if(d.interaction_links, [&](const InteractionLink& link) {
    return removed.contains(link.source_id) || removed.contains(link.destination_screen_id);
  });
  return {};
}

// Requires the object, its subtree and the new parent to be unlocked. Then it detaches, reinserts
// and updates the parent id, so that both directions of the link agree.
Status move_node(Document& d, const op::MoveNode& o) {
  VOK_TRY(d.ensure_unlocked(o.id, true));
  VOK_TRY(d.ensure_subtree_unlocked(o.id));
  if (o.parent_id) VOK_TRY(d.ensure_unlocked(*o.parent_id, true));
  const auto stored = d.nodes.find(o.id);
  if (stored == d.nodes.end()) return fail("Missing object");
  if (o.parent_id == o.id) return fail("An object cannot contain itself");
  if (stored->second.parent_id) {
    const auto parent = d.nodes.find(*stored->second.parent_id);
    if (parent == d.nodes.end()) return fail("Missing parent");
    erase_all(parent->second.child_ids, o.id);
  }
  if (o.parent_id) {
    const auto parent = d.nodes.find(*o.parent_id);
    if (parent == d.nodes.end()) return fail("Missing parent");
    auto& children = parent->second.child_ids;
    // The index counts after the object has left its old place. Moving a within [a,b,c] to index 2
    // gives [b,c,a]; index 3 is refused.
    if (o.index > children.size()) return fail("Invalid object position");
    children.insert(children.begin() + static_cast<std::ptrdiff_t>(o.index), o.id);
  } else if (o.index != 0) {
    return fail("Invalid root position");
  }
  stored->second.parent_id = o.parent_id;
  return {};
}

Status set_locked(Document& d, const op::SetLocked& o) {
  VOK_TRY(d.ensure_unlocked(o.id, false));
  const auto stored = d.nodes.find(o.id);
  if (stored == d.nodes.end()) return fail("Missing object");
  stored->second.locked = o.locked;
  return {};
}

// Stores a page, but first runs the lock checks on the screens the change affects: those added,
// removed or reordered. Screens that keep their relative order need not be unlocked.
Status set_page(Document& d, const op::SetPage& o) {
  if (!id(o.id)) return fail("Invalid page id");
  const auto existing = d.pages.find(o.id);
  const std::vector<std::string> old =
      existing == d.pages.end() ? std::vector<std::string>{} : existing->second.screen_ids;
  const std::vector<std::string>& now = o.page.screen_ids;
  const std::set<std::string_view> old_set(old.begin(), old.end());
  const std::set<std::string_view> new_set(now.begin(), now.end());
  std::set<std::string, std::less<>> affected;
  for (const auto& s : old)
    if (!new_set.contains(s)) affected.insert(s);
  for (const auto& s : now)
    if (!old_set.contains(s)) affected.insert(s);
  // The screens present in both lists, each once, in old and in new order. Old [s1,s2,s3] and new
  // [s2,s1,s4] give [s1,s2] and [s2,s1], so both moved, while s3 and s4 count as removed and
  // added. Putting s0 in front of [s1,s2] affects s0 alone.
  std::vector<std::string_view> a, b;
  std::set<std::string_view> seen_a, seen_b;
  for (const auto& s : old)
    if (new_set.contains(s) && seen_a.insert(s).second) a.push_back(s);
  for (const auto& s : now)
    if (old_set.contains(s) && seen_b.insert(s).second) b.push_back(s);
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i]) {
      affected.emplace(a[i]);
      affected.emplace(b[i]);
    }
  for (const auto& screen : affected) {
    // Ids without an object have no lock to ask about; the whole-document check deals with them.
    if (!d.nodes.contains(screen)) continue;
    VOK_TRY(d.ensure_unlocked(screen, true));
    VOK_TRY(d.ensure_subtree_unlocked(screen));
  }
  // A new page joins the end of the page order, an existing one keeps its place.
  if (existing == d.pages.end()) d.page_ids.push_back(o.id);
  d.pages.insert_or_assign(o.id, o.page);
  return {};
}

Status remove_page(Document& d, const op::RemovePage& o) {
  const auto page = d.pages.find(o.id);
  if (page == d.pages.end()) return fail("Missing page");
  // Screens must be taken off the page first, so a removal here never drops screen entries
  // silently.
  if (!page->second.screen_ids.empty()) return fail("Remove the page's screens first");
  d.pages.erase(page);
  erase_all(d.page_ids, o.id);
  return {};
}

// Adds or replaces an entry after checking only the form of its id.
template <class Map, class Value>
Status set_entry(Map& map, const std::string& key, const Value& value, std::string_view refusal) {
  if (!id(key)) return fail(refusal);
  map.insert_or_assign(key, value);
  return {};
}

// Refuses an unknown key, but does not look for users of the entry here.
template <class Map>
Status remove_entry(Map& map, const std::string& key, std::string_view refusal) {
  if (map.erase(key) == 0) return fail(refusal);
  return {};
}

// Replaces the complete link list, but asks for an unlocked source only where a link appears,
// disappears or gets another destination.
Status set_links(Document& d, const op::SetLinks& o) {
  std::map<std::string_view, std::string_view> before, after;
  for (const auto& l : d.interaction_links) before.emplace(l.source_id, l.destination_screen_id);
  for (const auto& l : o.links) after.emplace(l.source_id, l.destination_screen_id);
  // The map keeps one entry per source, so three links from two sources give size 2 and are
  // refused.
  if (after.size() < o.links.size()) return fail("Duplicate interaction source");
  std::set<std::string_view> sources;
  for (const auto& [s, _] : before) sources.insert(s);
  for (const auto& [s, _] : after) sources.insert(s);
  for (const std::string_view source : sources) {
    const auto b = before.find(source);
    const auto a = after.find(source);
    if (b == before.end() || a == after.end() || a->second != b->second)
      VOK_TRY(d.ensure_unlocked(source, true));
  }
  // Kept after the loop because the keys in "before" are views into the list replaced here.
  d.interaction_links = o.links;
  return {};
}

// Tells whether an override targets the detached occurrence itself or something nested in it. With
// head chain [x] and definition node n, chain [x] with node n matches, and so does any chain
// starting [x,n]; [x,m] does not. The size test comes first so that the index is in range.
bool addresses_occurrence(const InstanceOverride& o, const Detachment& det) {
  if (o.instance_chain == det.instance_chain && o.definition_node_id == det.definition_node_id)
    return true;
  const auto& chain = o.instance_chain;
  const auto& head = det.instance_chain;
  return chain.size() > head.size() && std::equal(head.begin(), head.end(), chain.begin()) &&
         chain[head.size()] == det.definition_node_id;
}

// Brings in a detached subtree with its links and records the detachment on its owner instance.
// Payload, size limits and id collisions are checked before the document changes, so no existing
// object can be overwritten by the inserts below.
Status attach_detachment(Document& d, const op::AttachDetachment& o) {
  VOK_TRY(
      components::verify_detachment_payload(d, o.detachment, o.nodes, o.links, o.allocated_ids));
  const bool bad =
      o.nodes.empty() || o.nodes.size() > kMostPayload || !o.nodes.contains(o.detachment.root_id) ||
      d.nodes.size() + o.nodes.size() > kMostEntries ||
      std::any_of(o.nodes.begin(), o.nodes.end(),
                  [&](const auto& entry) { return d.nodes.contains(entry.first); }) ||
      std::any_of(o.links.begin(), o.links.end(),
                  [&](const InteractionLink& l) { return !o.nodes.contains(l.source_id); }) ||
      d.interaction_links.size() + o.links.size() > kMostEntries;
  if (bad) return fail("Invalid detached subtree");
  const auto owner = d.nodes.find(o.detachment.owner_instance_id);
  if (owner == d.nodes.end()) return fail("Missing instance owner");
  auto* instance = owner->second.kind.instance();
  if (instance == nullptr) return fail("Invalid instance owner");
  // The detached occurrence now has real objects of its own, so overrides aimed at it or below it
  // are dropped.
  std::erase_if(instance->overrides,
                [&](const InstanceOverride& ov) { return addresses_occurrence(ov, o.detachment); });
  for (const auto& [node_id, node] : o.nodes) d.nodes.insert_or_assign(node_id, node);
  d.interaction_links.insert(d.interaction_links.end(), o.links.begin(), o.links.end());
  d.detachments.push_back(o.detachment);
  return {};
}

// Turns a detached subtree back into an ordinary child of a screen or container. The occurrence is
// found by owner, instance chain and definition node together.
Status recover_detachment(Document& d, const op::RecoverDetachment& o) {
  const auto found = std::find_if(d.detachments.begin(), d.detachments.end(), [&](const auto& det) {
    return det.owner_instance_id == o.owner_instance_id && det.instance_chain == o.instance_chain &&
           det.definition_node_id == o.definition_node_id;
  });
  if (found == d.detachments.end()) return fail("Missing detached occurrence");
  // A copy, so the checks and the final erase do not depend on an iterator into the list.
  const Detachment record = *found;
  VOK_TRY(d.ensure_unlocked(o.owner_instance_id, true));
  VOK_TRY(d.ensure_unlocked(o.parent_id, true));
  VOK_TRY(components::ensure_orphan_recoverable(d, record, o.parent_id));
  const auto parent = d.nodes.find(o.parent_id);
  if (parent == d.nodes.end()) return fail("Missing recovery parent");
  auto& children = parent->second.child_ids;
  if ((!parent->second.kind.is_screen() && !parent->second.kind.is_container()) ||
      o.index > children.size())
    return fail("Invalid recovery position");
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(o.index), record.root_id);
  const auto root = d.nodes.find(record.root_id);
  if (root == d.nodes.end()) return fail("Missing detached root");
  // The parent id completes the child entry made above; the detachment record is then dropped, as
  // the root now has a place in the tree.
  root->second.parent_id = o.parent_id;
  d.detachments.erase(std::find(d.detachments.begin(), d.detachments.end(), record));
  return {};
}

// Picks the handler by operation type at compile time. A type without a branch reaches the last
// return and succeeds with no effect, so each new operation needs a line here.
Status apply_one(Document& d, const Operation& operation) {
  return std::visit(
      [&](const auto& o) -> Status {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, op::InsertNode>) return insert_node(d, o);
        if constexpr (std::is_same_v<T, op::ReplaceNode>) return replace_node(d, o);
        if constexpr (std::is_same_v<T, op::SetText>) return set_text(d, o);
        if constexpr (std::is_same_v<T, op::RemoveNode>) return remove_node(d, o);
        if constexpr (std::is_same_v<T, op::MoveNode>) return move_node(d, o);
        if constexpr (std::is_same_v<T, op::SetLocked>) return set_locked(d, o);
        if constexpr (std::is_same_v<T, op::SetPage>) return set_page(d, o);
        if constexpr (std::is_same_v<T, op::RemovePage>) return remove_page(d, o);
        if constexpr (std::is_same_v<T, op::ReorderPages>) {
          // The new order is taken as given and left to the whole-document check.
          d.page_ids = o.page_ids;
          return {};
        }
        if constexpr (std::is_same_v<T, op::SetComponent>)
          return set_entry(d.component_defs, o.id, o.component, "Invalid component id");
        if constexpr (std::is_same_v<T, op::RemoveComponent>)
          return remove_entry(d.component_defs, o.id, "Missing component");
        if constexpr (std::is_same_v<T, op::SetStyle>)
          return set_entry(d.styles, o.id, o.style, "Invalid style id");
        if constexpr (std::is_same_v<T, op::RemoveStyle>)
          return remove_entry(d.styles, o.id, "Missing style");
        if constexpr (std::is_same_v<T, op::SetAsset>)
          return set_entry(d.assets, o.id, o.asset, "Invalid asset id");
        if constexpr (std::is_same_v<T, op::RemoveAsset>)
          return remove_entry(d.assets, o.id, "Missing asset");
        if constexpr (std::is_same_v<T, op::SetLinks>) return set_links(d, o);
        if constexpr (std::is_same_v<T, op::AttachDetachment>) return attach_detachment(d, o);
        if constexpr (std::is_same_v<T, op::RecoverDetachment>) return recover_detachment(d, o);
        if constexpr (std::is_same_v<T, op::Rename>) {
          d.name = o.name;
          return {};
        }
        return {};
      },
      operation.value);
}

}  // namespace

// Runs all steps except the size bound, which apply adds.
Result<Document> apply_unmeasured(const Document& d, const Command& command) {
  VOK_TRY(command.validate());
  // A command built on revision 7 is refused once the document is at 8, so it cannot overwrite
  // changes its sender has not seen.
  if (command.document_id != d.document_id || command.base_revision != d.revision)
    return fail("Design changed. Reload before applying this command");
  // All edits go to this copy, so operations may stop halfway; a refusal simply discards it.
  Document work = d;
  for (const Operation& operation : command.operations) VOK_TRY(apply_one(work, operation));
  // Tested before the increment, which would wrap to 0 at the largest value.
  if (work.revision == kMostRevision) return fail("Revision limit reached");
  // One command raises the revision by one, however many operations it holds.
  work.revision += 1;
  VOK_TRY(work.validate());
  return work;
}

Result<Document> apply(const Document& d, const Command& command) {
  Document work = VOK_TRY(apply_unmeasured(d, command));
  // Only the length of the canonical form is asked for. Exactly 16,777,216 bytes still pass.
  vok_core::json::CountingSink size;
  if (auto written = write_canonical(size, work); !written)
    return fail("Cannot encode design: " + written.error().message());
  if (size.count() > kMostEncodedBytes) return fail("Design exceeds 16 MiB");
  return work;
}

}  // namespace vok_design::model
