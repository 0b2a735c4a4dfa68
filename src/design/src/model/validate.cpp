// The whole-document check. The steps run in a fixed order and the first broken rule's
// message is the answer; within a map entries are visited in ascending id order, within a
// list in list order. Every step is one pass keeping only sets and maps of ids, and the
// limits (10,000 nodes, 64 levels, 16 MiB of sources, 64 KiB of path data, 10,000 expanded
// nodes) bound the work of one call whatever the document holds.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vok_core/hash.hpp"
#include "vok_design/model/document.hpp"
#include "vok_design/model/geometry.hpp"
#include "vok_design/model/layout.hpp"
#include "vok_design/model/path_data.hpp"
#include "vok_design/model/text_rules.hpp"

namespace vok_design::model {

namespace {

constexpr std::size_t kMostOverrides = 10'000;
constexpr std::size_t kMostOverrideChain = 64;
// One less than the chain of an override, because add_detached_roots appends the definition node
// id: the full address then has at most 64 steps too.
constexpr std::size_t kMostDetachmentChain = 63;
constexpr std::size_t kMostExpanded = 10'000;
constexpr std::size_t kMostNesting = 64;

template <class Source>
bool sound_source(const Node& node, const Source& source) {
  // The hash comes last, so a text that is empty or too large is refused without being hashed. The
  // stored digest must match the output of sha256_hex exactly, letter case included.
  return node.kind.is_container() && !source.text.empty() &&
         source.text.size() <= kMostSourceBytes &&
         source.sha256 == vok_core::hash::sha256_hex(source.text);
}

// A list counts as starting with itself. The size test comes first because std::equal reads as
// many elements of list as prefix has.
bool starts_with(const std::vector<std::string>& list, const std::vector<std::string>& prefix) {
  return list.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), list.begin());
}

bool all_ids(const std::vector<std::string>& ids) {
  return std::all_of(ids.begin(), ids.end(), [](const std::string& s) { return id(s); });
}

// The key under which one instance may set one property of one addressed node once.
std::string override_key(const InstanceOverride& o) {
  // The separators cannot occur in an id, so different addresses give different keys. The chain a,
  // b with node n begins "a/b/|n|", and the property follows.
  std::string key;
  for (const auto& step : o.instance_chain) {
    key += step;
    key.push_back('/');
  }
  key.push_back('|');
  key += o.definition_node_id;
  key.push_back('|');
  const OverrideProperty p = property(o.value);
  key.push_back(static_cast<char>('0' + static_cast<int>(p.kind)));
  if (p.kind == OverrideProperty::Kind::style) {
    key.push_back(static_cast<char>('0' + static_cast<int>(p.slot.kind)));
    // The index counts only for the two kinds that have one. Otherwise two overrides of the same
    // fill with different leftover indexes would pass as different properties.
    if (p.slot.kind == StyleSlot::Kind::gradient_stop || p.slot.kind == StyleSlot::Kind::shadow)
      key += std::to_string(p.slot.index);
  }
  return key;
}

Status check_overrides(const Document& d, const NodeKind::Instance& instance) {
  if (!d.component_defs.contains(instance.component_id) ||
      instance.overrides.size() > kMostOverrides)
    return fail("Invalid instance");
  std::unordered_set<std::string> seen;
  for (const InstanceOverride& o : instance.overrides) {
    if (o.instance_chain.size() > kMostOverrideChain || !id(o.definition_node_id) ||
        !all_ids(o.instance_chain))
      return fail("Invalid override address");
    // Comes after the id tests above, on which the key's separators rely.
    if (!seen.insert(override_key(o)).second) return fail("Duplicate instance override");
    if (const auto* text = std::get_if<OverrideValue::Text>(&o.value.value)) {
      if (text->text.size() > kMostTextBytes) return fail("Override text is too large");
    } else if (const auto* asset = std::get_if<OverrideValue::Asset>(&o.value.value)) {
      const auto it = d.assets.find(asset->asset_id);
      if (it == d.assets.end() || !it->second.media_type.starts_with("image/"))
        return fail("Missing override asset");
    } else if (const auto* style = std::get_if<OverrideValue::Style>(&o.value.value)) {
      const Style* s = Document::resolved_style(d.styles, style->style_id);
      const StyleSlot& slot = style->slot;
      // Typography takes a text style, and the other slots take a color style. The test is on the
      // style at the end of the reference chain, and a null result fits no slot.
      const bool fits = s != nullptr && (slot.kind == StyleSlot::Kind::typography
                                             ? std::holds_alternative<Style::Text>(s->value)
                                             : std::holds_alternative<Style::Color>(s->value));
      // The bounds follow validate_appearance: 16 gradient stops make 15 the last index, and 8
      // shadows make it 7.
      const bool index_ok = (slot.kind != StyleSlot::Kind::gradient_stop || slot.index <= 15) &&
                            (slot.kind != StyleSlot::Kind::shadow || slot.index <= 7);
      if (!fits || !index_ok) return fail("Invalid override style");
    }
  }
  return {};
}

// Checks what can be told from one node and the resources it names; the links between nodes are
// checked by walk_trees, which calls this once for each node it visits.
Status check_node(const Document& d, const std::string& node_id, const Node& node) {
  if (!id(node_id) || !name(node.name) || !dimensions(node.geometry) || !layout(node.layout))
    return fail("Invalid node properties");
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < node.breakpoints.size(); ++i) {
    const Breakpoint& b = node.breakpoints[i];
    // Only a fixed size has its value tested; an absent size or one of another kind passes.
    const auto sized = [](const std::optional<Sizing>& s) {
      return !s || s->kind != Sizing::Kind::fixed || length(s->value);
    };
    // Minimum widths must rise strictly: 600, 900 passes and 600, 600 fails. The first has no
    // predecessor, so it may also be 0.
    if (!sized(b.width) || !sized(b.height) || (b.layout && !layout(*b.layout)) ||
        (i > 0 && b.min_width <= previous))
      return fail("Invalid breakpoints");
    previous = b.min_width;
  }
  VOK_TRY(d.validate_appearance(node.appearance));
  if (!node.child_ids.empty() && !node.kind.is_screen() && !node.kind.is_container())
    return fail("This object cannot contain children");
  if (const auto* shape = std::get_if<NodeKind::Shape>(&node.kind.value)) {
    if (const auto* p = std::get_if<Shape::Path>(&shape->shape.value)) {
      if (!valid_path(p->data)) {
        // Only chooses the message for a path that has already failed. The size is tested first,
        // so a path over the limit is not searched for arcs.
        if (p->data.size() <= kMostPathBytes && path_has_arc(p->data))
          return fail("Elliptical arc paths are not supported");
        return fail("Invalid or excessive path data");
      }
    }
  } else if (const auto* text = std::get_if<NodeKind::Text>(&node.kind.value)) {
    if (text->text.size() > kMostTextBytes) return fail("Text is too large");
  } else if (const auto* image = std::get_if<NodeKind::Image>(&node.kind.value)) {
    const auto it = d.assets.find(image->asset_id);
    if (it == d.assets.end() || !it->second.media_type.starts_with("image/"))
      return fail("Missing image asset");
  } else if (const auto* instance = node.kind.instance()) {
    VOK_TRY(check_overrides(d, *instance));
  }
  return {};
}

}  // namespace

namespace {

// 1. Header: the version, identity, name and the sizes of every map.
Status check_header(const Document& d) {
  // Comes before all else, so a document of another version is told so and not blamed for some
  // later rule.
  if (d.schema_version != kSchemaVersion) return fail("Unsupported design version");
  // Equal sizes of page_ids and pages matter together with add_page_roots, which refuses repeated
  // and unknown ids: between them they prove that page_ids lists every page exactly once.
  if (!id(d.document_id) || !name(d.name) || d.nodes.size() > kMostEntries ||
      d.pages.size() > kMostEntries || d.styles.size() > kMostEntries ||
      d.assets.size() > kMostEntries || d.component_defs.size() > kMostEntries ||
      d.interaction_links.size() > kMostEntries || d.detachments.size() > kMostDetachments ||
      d.page_ids.size() != d.pages.size())
    return fail("Invalid design identity or size");
  return {};
}

// 2. Node by node: scalar style bindings, original sources, path data.
Status check_node_sources(const Document& d) {
  // One allowance for SVG and HTML sources together, counted down over all nodes; path data has
  // its own.
  std::size_t sources_left = kMostSourcesBytes;
  std::size_t path_left = kMostPathBytes;
  for (const auto& [node_id, node] : d.nodes) {
    // Only the success matters here, and the styled copy is dropped.
    if (!node.scalar_styles.empty()) (void)VOK_TRY(d.apply_scalar_styles(node));
    if (node.original_svg) {
      if (!sound_source(node, *node.original_svg)) return fail("Invalid original SVG source");
      // Compared with what is left before subtracting, because the unsigned remainder would
      // otherwise wrap round to a huge allowance.
      if (node.original_svg->text.size() > sources_left)
        return fail("Original SVG sources exceed limits");
      sources_left -= node.original_svg->text.size();
    }
    if (node.original_html) {
      if (!sound_source(node, *node.original_html)) return fail("Invalid original HTML source");
      if (node.original_html->text.size() > sources_left)
        return fail("Original sources exceed limits");
      sources_left -= node.original_html->text.size();
    }
    if (const auto* shape = std::get_if<NodeKind::Shape>(&node.kind.value))
      if (const auto* p = std::get_if<Shape::Path>(&shape->shape.value)) {
        if (p->data.size() > path_left) return fail("Design path data exceeds limits");
        path_left -= p->data.size();
      }
  }
  return {};
}

// A tree to walk: a screen, a component's root or a detached root.
struct TreeRoot {
  // Points at the key inside the document's node map, so it lasts while the document is unchanged.
  const std::string* id;
  // Handed down to every node of the tree by walk_trees, which refuses linked instances beneath a
  // detached root.
  bool detached;
};

// 3. Pages, in page order; their screens begin the list of roots.
Status add_page_roots(const Document& d, std::vector<TreeRoot>& roots) {
  std::unordered_set<std::string_view> page_seen;
  for (const std::string& page_id : d.page_ids) {
    if (!id(page_id) || !page_seen.insert(page_id).second) return fail("Duplicate or invalid page");
    const auto page = d.pages.find(page_id);
    if (page == d.pages.end()) return fail("Missing page");
    if (!name(page->second.name)) return fail("Invalid page name");
    for (const std::string& screen_id : page->second.screen_ids) {
      const auto screen = d.nodes.find(screen_id);
      if (screen == d.nodes.end()) return fail("Missing screen");
      if (screen->second.parent_id || !screen->second.kind.is_screen())
        return fail("Invalid screen root");
      // A screen listed twice is added twice here; screen_nodes refuses it when it meets the node
      // again.
      roots.push_back({&screen->first, false});
    }
  }
  return {};
}

// 4. What the screens reach.
Result<std::unordered_set<std::string_view>> screen_nodes(const Document& d,
                                                          const std::vector<TreeRoot>& roots) {
  // Views of the map's own keys, so the set may be returned and used as long as the document
  // stands.
  std::unordered_set<std::string_view> on_screens;
  std::vector<std::string_view> stack;
  for (const TreeRoot& r : roots) stack.push_back(*r.id);
  while (!stack.empty()) {
    const std::string_view at = stack.back();
    stack.pop_back();
    const auto node = d.nodes.find(at);
    if (node == d.nodes.end()) return fail("Missing screen object");
    // A second arrival means a shared child, a cycle or a screen listed twice. Stopping here is
    // also what ends the walk on a cycle, since it has no depth limit.
    if (!on_screens.insert(node->first).second) return fail("Invalid screen tree");
    for (const std::string& child : node->second.child_ids) stack.push_back(child);
  }
  return on_screens;
}

// 5. Component definitions.
Status add_component_roots(const Document& d, std::vector<TreeRoot>& roots) {
  for (const auto& [component_id, def] : d.component_defs) {
    if (!id(component_id) || !name(def.name)) return fail("Invalid component");
    const auto root = d.nodes.find(def.root_id);
    if (root == d.nodes.end()) return fail("Missing component root");
    // A root with a parent would belong to a second tree, and screens have their place on pages.
    if (root->second.parent_id || root->second.kind.is_screen())
      return fail("Invalid component root");
    // Two components naming the same root are not told apart here; walk_trees fails when it
    // reaches that node again.
    roots.push_back({&root->first, false});
  }
  return {};
}

// 6. Detachments: each owned by an instance on a screen, addressing content no override of
// its owner edits, rooted outside every tree, and no two of one owner overlapping.
Status add_detached_roots(const Document& d, const std::unordered_set<std::string_view>& on_screens,
                          std::vector<TreeRoot>& roots) {
  std::unordered_set<std::string_view> detached_roots;
  std::map<std::string_view, std::vector<std::vector<std::string>>> addresses;
  for (const Detachment& det : d.detachments) {
    const auto owner = d.nodes.find(det.owner_instance_id);
    // The order of the tests matters: owner is compared with end() before owner->second is read.
    if (!id(det.owner_instance_id) || !id(det.definition_node_id) || !id(det.root_id) ||
        det.instance_chain.size() > kMostDetachmentChain || !all_ids(det.instance_chain) ||
        !on_screens.contains(det.owner_instance_id) || owner == d.nodes.end() ||
        owner->second.kind.instance() == nullptr || detached_roots.contains(det.root_id))
      return fail("Invalid detached instance ownership");
    const auto root = d.nodes.find(det.root_id);
    if (root == d.nodes.end()) return fail("Missing detached root");
    // The full path to the detached content: with the chain a and the definition node b it is a,
    // b.
    std::vector<std::string> address = det.instance_chain;
    address.push_back(det.definition_node_id);
    // For the address a, b this refuses an override with chain a on node b itself, and any whose
    // chain begins a, b and so reaches inside it. An override with chain a on node c passes.
    for (const InstanceOverride& o : owner->second.kind.instance()->overrides)
      if ((o.instance_chain == det.instance_chain &&
           o.definition_node_id == det.definition_node_id) ||
          starts_with(o.instance_chain, address))
        return fail("Edit detached content directly");
    if (root->second.parent_id || root->second.kind.is_screen() ||
        root->second.kind.instance() != nullptr)
      return fail("Invalid detached root");
    addresses[owner->first].push_back(std::move(address));
    detached_roots.insert(root->first);
    roots.push_back({&root->first, true});
  }
  for (auto& [owner, list] : addresses) {
    // Sorting puts an address directly before those that extend it, so comparing neighbors finds
    // every overlap: in a; a, b; c the second starts with the first. Equal addresses are caught as
    // well.
    std::sort(list.begin(), list.end());
    for (std::size_t i = 1; i < list.size(); ++i)
      if (starts_with(list[i], list[i - 1])) return fail("Overlapping detached instances");
  }
  return {};
}

// 7. The walk of every tree from its root: each node once, within the depth, its children
// linked back to it, and no node left outside every tree.
Status walk_trees(const Document& d, const std::vector<TreeRoot>& roots) {
  struct Entry {
    const std::string* id;
    std::size_t level;
    bool detached;
  };
  std::vector<Entry> stack;
  // Roots stand at level 1. The stack is taken from its end, so the last root is walked first, and
  // that decides which of several faults is reported.
  for (const TreeRoot& r : roots) stack.push_back({r.id, 1, r.detached});
  std::unordered_set<std::string_view> visited;
  while (!stack.empty()) {
    const Entry e = stack.back();
    stack.pop_back();
    // Children are pushed without being looked up in visited, so cycles, shared nodes and repeated
    // roots all come to light here, when the node is taken off the stack again.
    if (e.level > kMostDepth || visited.contains(*e.id))
      return fail("Duplicate, cyclic or too-deep node");
    const auto found = d.nodes.find(*e.id);
    if (found == d.nodes.end()) return fail("Missing node");
    visited.insert(found->first);
    const Node& node = found->second;
    if (e.detached && node.kind.instance() != nullptr)
      return fail("Detached trees cannot contain linked instances");
    VOK_TRY(check_node(d, found->first, node));
    for (const std::string& child_id : node.child_ids) {
      const auto child = d.nodes.find(child_id);
      if (child == d.nodes.end()) return fail("Missing child");
      // The link must hold from both sides. A child without a parent differs from any id and fails
      // too.
      if (child->second.parent_id != found->first || child->second.kind.is_screen())
        return fail("Invalid parent link");
      stack.push_back({&child->first, e.level + 1, e.detached});
    }
  }
  // visited holds only keys of d.nodes, each once, so equal sizes mean that every node was
  // reached.
  if (visited.size() != d.nodes.size()) return fail("Orphan node");
  return {};
}

// 10. Interaction links: one per source, from a node to a screen.
Status check_links(const Document& d) {
  std::unordered_set<std::string_view> sources;
  for (const InteractionLink& link : d.interaction_links) {
    const auto destination = d.nodes.find(link.destination_screen_id);
    // The insertion is tested first and fails for a source that already has a link, which keeps it
    // to one link per source.
    if (!sources.insert(link.source_id).second || !d.nodes.contains(link.source_id) ||
        destination == d.nodes.end() || !destination->second.kind.is_screen())
      return fail("Invalid interaction link");
  }
  return {};
}

}  // namespace

Status Document::validate() const {
  // Each step's own answer is passed on as it is (the first broken rule's message).
  if (auto ok = check_header(*this); !ok) return ok;
  if (auto ok = check_node_sources(*this); !ok) return ok;
  // Filled in stages by steps 3, 5 and 6, and walked as a whole in step 7.
  std::vector<TreeRoot> roots;
  if (auto ok = add_page_roots(*this, roots); !ok) return ok;
  // Must run before component and detached roots are added: it walks everything in roots, and
  // detachments may be owned only by instances that stand on a screen.
  auto on_screens = screen_nodes(*this, roots);
  if (!on_screens) return fail(on_screens.error().message());
  if (auto ok = add_component_roots(*this, roots); !ok) return ok;
  if (auto ok = add_detached_roots(*this, *on_screens, roots); !ok) return ok;
  if (auto ok = walk_trees(*this, roots); !ok) return ok;
  // 8. Assets and styles; 9. component expansion.
  if (auto ok = validate_assets_and_styles(); !ok) return ok;
  // Must follow walk_trees, because its own walks keep no set of visited nodes and would not end
  // on a cycle of children.
  if (auto ok = validate_components(); !ok) return ok;
  return check_links(*this);
}

namespace {

// One definition's own tree: its node count, deepest level and the components its instance
// nodes place, with the level each instance stands at.
struct Measured {
  std::size_t count = 0;
  std::size_t deepest = 0;
  // A component placed several times appears once per placement, so that each copy counts. The ids
  // are pointed to inside the document.
  std::vector<std::pair<const std::string*, std::size_t>> references;
};

// The size of a component with all nested components put in place of their instances.
struct Expanded {
  std::size_t count = 0;
  std::size_t depth = 0;
};

class ExpansionCheck {
 public:
  // Keeps a reference, so the map must outlive the check and be complete before the first call of
  // expand.
  explicit ExpansionCheck(const std::map<std::string, Measured, std::less<>>& measured)
      : measured_(measured) {}

  // Works depth first and remembers finished components, so each is added up once however often it
  // is placed. active_ holds the ones still open on the current path, not all that were seen.
  Result<Expanded> expand(const std::string& component_id) {
    if (const auto done = results_.find(component_id); done != results_.end()) return done->second;
    // If a places b and b places a, the second call for a finds it still open. A component placed
    // twice side by side is no recursion: its result is already stored.
    if (active_.contains(component_id)) return fail("Recursive component graph");
    if (active_.size() == kMostNesting) return fail("Component nesting exceeds limit");
    active_.insert(component_id);
    const auto own_entry = measured_.find(component_id);
    if (own_entry == measured_.end()) return fail("Invalid instance");
    const Measured& own = own_entry->second;
    Expanded e{own.count, own.deepest};
    for (const auto& [ref, level] : own.references) {
      // An instance keeps its own node, and the component's root stands one level below it. With 5
      // own nodes 3 levels deep, an instance at level 2 and an inner component of 10 nodes and 4
      // levels, the count is 15 and the depth 6.
      const Expanded inner = VOK_TRY(expand(*ref));
      e.count += inner.count;
      e.depth = std::max(e.depth, level + inner.depth);
    }
    // Closed before the result is stored, so that other components may place this one. After a
    // failure the entry stays, which does no harm because the callers stop at the first error.
    active_.erase(component_id);
    if (e.count > kMostExpanded || e.depth > kMostDepth)
      return fail("Expanded component exceeds limits");
    results_.emplace(component_id, e);
    return e;
  }

 private:
  const std::map<std::string, Measured, std::less<>>& measured_;
  std::unordered_map<std::string, Expanded> results_;
  std::unordered_set<std::string> active_;
};

}  // namespace

// Measures each definition's own tree, expands every definition, then adds up the screens with
// their instances expanded. The document's trees are only counted; no expanded copy is built.
Status Document::validate_components() const {
  std::map<std::string, Measured, std::less<>> measured;
  for (const auto& [component_id, def] : component_defs) {
    Measured m;
    std::vector<std::pair<const std::string*, std::size_t>> stack{{&def.root_id, 1}};
    while (!stack.empty()) {
      const auto [at, level] = stack.back();
      stack.pop_back();
      const auto found = nodes.find(*at);
      if (found == nodes.end()) return fail("Missing node");
      const Node& node = found->second;
      ++m.count;
      m.deepest = std::max(m.deepest, level);
      if (const auto* instance = node.kind.instance())
        m.references.emplace_back(&instance->component_id, level);
      for (const std::string& child : node.child_ids) stack.emplace_back(&child, level + 1);
    }
    measured.emplace(component_id, std::move(m));
  }
  ExpansionCheck check(measured);
  // Covers definitions that no screen places too, so a recursive one is refused even while unused.
  // The screens below then read stored results.
  for (const auto& [component_id, def] : component_defs) (void)VOK_TRY(check.expand(component_id));

  // Runs over all screens of all pages, so the node limit holds for the whole design and not for
  // each screen.
  std::size_t total = 0;
  for (const std::string& page_id : page_ids) {
    const auto page = pages.find(page_id);
    if (page == pages.end()) return fail("Missing page");
    for (const std::string& screen_id : page->second.screen_ids) {
      std::vector<std::pair<const std::string*, std::size_t>> stack{{&screen_id, 1}};
      while (!stack.empty()) {
        const auto [at, level] = stack.back();
        stack.pop_back();
        const auto found = nodes.find(*at);
        if (found == nodes.end()) return fail("Missing node");
        const Node& node = found->second;
        total += 1;
        if (const auto* instance = node.kind.instance()) {
          const Expanded e = VOK_TRY(check.expand(instance->component_id));
          // With a limit of 64, an instance at level 60 has room for a component 4 levels deep,
          // and one of 5 is refused.
          if (level + e.depth > kMostDepth) return fail("Expanded design exceeds depth limit");
          total += e.count;
        }
        // Tested at every node, so the walk stops as soon as the limit is passed.
        if (total > kMostExpanded) return fail("Expanded design exceeds node limit");
        for (const std::string& child : node.child_ids) stack.emplace_back(&child, level + 1);
      }
    }
  }
  return {};
}

}  // namespace vok_design::model
