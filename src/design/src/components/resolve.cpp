// Resolution of one root by a Resolver: a depth-first expansion that keeps one scope per
// instance being expanded (innermost on top), applies the scopes' overrides to each copied
// node, substitutes detached content for detached occurrences, and charges every copy to the
// byte budget before it is made. Recursion is bounded by the depth limit of 64, checked first.
#include "vok_design/components/resolve.hpp"

#include <map>
#include <set>
#include <unordered_map>

#include "model/read_forms.hpp"

namespace vok_design::components {

namespace json = vok_core::json;
using model::Document;
using model::Node;

namespace {

// Each call of node counts as one visit within a run, and the check comes before the count, so
// visit 10,000 passes and the next one fails. A detached occurrence costs two visits: its own and
// that of the root that replaces it.
constexpr std::size_t kMostVisits = 10'000;
// The root is at depth 1, so 64 levels resolve and a node on level 65 fails the whole resolution.
// Entering an instance's definition costs a level just as a child does.
constexpr std::size_t kMostResolveDepth = 64;

constexpr auto kAddressTable =
    json::record<Address>("struct Address", model::detail::kClosedObject,
                          json::field("instance_chain", &Address::instance_chain),
                          json::field("definition_node_id", &Address::definition_node_id));

constexpr auto kResolvedNodeTable = json::record<ResolvedNode>(
    "struct ResolvedNode", model::detail::kClosedObject,
    json::field("address", &ResolvedNode::address), json::field("node", &ResolvedNode::node),
    json::field("children", &ResolvedNode::children));

constexpr auto kOrphanTable =
    json::record<OrphanOverride>("struct OrphanOverride", model::detail::kClosedObject,
                                 json::field("instance", &OrphanOverride::instance),
                                 json::field("value", &OrphanOverride::value));

constexpr auto kResolutionTable = json::record<Resolution>(
    "struct Resolution", model::detail::kClosedObject, json::field("root", &Resolution::root),
    json::field("orphans", &Resolution::orphans),
    json::field("orphaned_detachments", &Resolution::orphaned_detachments));

// A list of ids as one key: each id with its length in front, so no id can run into another.
std::string chain_key(std::span<const std::string> chain, std::string_view last) {
  // The chain {"ab", "c"} with last "d" gives 2:ab1:c|d, while {"a", "bc"} gives 1:a2:bc|d.
  std::string key;
  for (const auto& id : chain) {
    key += std::to_string(id.size());
    key.push_back(':');
    key += id;
  }
  // The last id needs no length because it runs to the end of the key. An empty chain gives just
  // |d.
  key.push_back('|');
  key += last;
  return key;
}

// The size test must come first: this form of std::equal reads as many ids from chain as prefix
// holds. An empty prefix matches every chain.
bool is_prefix(const std::vector<std::string>& prefix, const std::vector<std::string>& chain) {
  return prefix.size() <= chain.size() && std::equal(prefix.begin(), prefix.end(), chain.begin());
}

// True when list continues head with the id then, whatever follows. With head {"a"} and then "b",
// both {"a", "b"} and {"a", "b", "c"} match, but {"a"} does not. The size test also keeps
// list[head.size()] in range.
bool begins_with(std::span<const std::string> list, std::span<const std::string> head,
                 std::string_view then) {
  if (list.size() < head.size() + 1) return false;
  return std::equal(head.begin(), head.end(), list.begin()) && list[head.size()] == then;
}

// Applies one override to the copy of its node; false when the node lacks the property.
bool apply_override(Node& node, const model::OverrideValue& value) {
  using model::ColorValue;
  using model::OverrideValue;
  using model::StyleSlot;
  // Every refusal below returns before the node is changed. The caller then leaves the override
  // unmarked, which is how it ends up among the orphans.
  if (const auto* t = std::get_if<OverrideValue::Text>(&value.value)) {
    auto* text = std::get_if<model::NodeKind::Text>(&node.kind.value);
    if (text == nullptr) return false;
    text->text = t->text;
    return true;
  }
  if (const auto* a = std::get_if<OverrideValue::Asset>(&value.value)) {
    auto* image = std::get_if<model::NodeKind::Image>(&node.kind.value);
    if (image == nullptr) return false;
    image->asset_id = a->asset_id;
    return true;
  }
  if (const auto* v = std::get_if<OverrideValue::Visible>(&value.value)) {
    node.visible = v->visible;
    return true;
  }
  // std::get throws for an alternative not handled above, so a new kind of override needs its own
  // branch before this line.
  const auto& s = std::get<OverrideValue::Style>(value.value);
  model::Appearance& a = node.appearance;
  switch (s.slot.kind) {
    case StyleSlot::Kind::fill: {
      // Only a solid fill takes this slot; a gradient is recolored stop by stop through
      // gradient_stop. The color becomes a reference to the style, not the style's own value.
      auto* solid = a.fill ? std::get_if<model::Paint::Solid>(&a.fill->value) : nullptr;
      if (solid == nullptr) return false;
      solid->color = ColorValue::style(s.style_id);
      return true;
    }
    case StyleSlot::Kind::text_color:
      // An override replaces what is there and does not add it: a node without a text color
      // refuses the slot, and stroke and typography follow the same rule.
      if (!a.text_color) return false;
      a.text_color = ColorValue::style(s.style_id);
      return true;
    case StyleSlot::Kind::stroke:
      if (!a.stroke) return false;
      a.stroke->color = ColorValue::style(s.style_id);
      return true;
    case StyleSlot::Kind::typography:
      if (!a.text_style) return false;
      a.text_style = s.style_id;
      return true;
    case StyleSlot::Kind::gradient_stop: {
      auto* g = a.fill ? std::get_if<model::Paint::LinearGradient>(&a.fill->value) : nullptr;
      // The index counts from zero, so with three stops index 2 is the last one accepted. The null
      // test must stay in front, since g is null for a missing or solid fill.
      if (g == nullptr || g->stops.size() <= s.slot.index) return false;
      g->stops[s.slot.index].color = ColorValue::style(s.style_id);
      return true;
    }
    case StyleSlot::Kind::shadow:
      if (a.shadows.size() <= s.slot.index) return false;
      a.shadows[s.slot.index].color = ColorValue::style(s.style_id);
      return true;
  }
  return false;
}

// The state of one instance while its definition is expanded. chain ends with the instance's own
// id, so it is never empty, whereas address holds the chain above the instance and is what orphans
// are reported under. used runs parallel to overrides, and index maps a chain_key to positions in
// it.
struct Scope {
  std::vector<std::string> chain;
  Address address;
  std::vector<model::InstanceOverride> overrides;
  std::vector<bool> used;
  // One node can have several overrides, such as a text and a visibility, so a key holds a list of
  // positions. They stay in stored order, and the later of two for the same property wins.
  std::unordered_map<std::string, std::vector<std::size_t>> index;
};

// Good for one run: visits, orphans and detachment marks pile up in the members and are not reset.
// The visit limit therefore applies per root, while the two byte budgets can be carried from root
// to root by the caller.
class Resolver {
 public:
  Resolver(const Document& d, std::uint64_t bytes, std::uint64_t path_bytes)
      : d_(d),
        used_detachments_(d.detachments.size(), false),
        bytes_left_(bytes),
        path_bytes_left_(path_bytes) {}

  Result<Resolution> run(std::string_view root_id) {
    // The whole list is paid for up front, whether or not this root meets any of the detachments.
    VOK_TRY(charge(bytes_left_, d_.detachments));
    for (std::size_t p = 0; p < d_.detachments.size(); ++p) {
      const model::Detachment& det = d_.detachments[p];
      // node builds the same key from the chain it is in, so the two places must change together.
      std::string key = det.owner_instance_id;
      key.push_back('#');
      key += chain_key(det.instance_chain, det.definition_node_id);
      // emplace keeps the first entry for a key, so of two detachments with the same place only
      // the earlier one is ever substituted.
      detachment_index_.emplace(std::move(key), p);
    }
    Resolution out;
    // Must finish before the loop below, which reads the marks and the screen instances that the
    // expansion leaves behind.
    out.root = VOK_TRY(node(root_id, {}, 1));
    out.orphans = std::move(orphans_);
    for (std::size_t p = 0; p < d_.detachments.size(); ++p) {
      const model::Detachment& det = d_.detachments[p];
      // A detachment counts as orphaned only if its owner was met here and its occurrence was not.
      // When the owner was not met, it may belong to another root and is passed over.
      if (used_detachments_[p] || !screen_instances_.contains(det.owner_instance_id)) continue;
      VOK_TRY(charge(bytes_left_, det));
      out.orphaned_detachments.push_back(det);
    }
    return out;
  }

  std::uint64_t bytes_left() const { return bytes_left_; }
  std::uint64_t path_bytes_left() const { return path_bytes_left_; }

 private:
  // Resolves one stored node as seen through chain, the ids of the instances entered on the way to
  // it. The chain is empty on the root's own nodes and starts empty again inside detached content.
  Result<ResolvedNode> node(std::string_view id, const std::vector<std::string>& chain,
                            std::size_t depth) {
    if (depth > kMostResolveDepth || visits_ >= kMostVisits)
      return fail("Component expansion exceeds limits");
    ++visits_;
    const auto found = d_.nodes.find(id);
    if (found == d_.nodes.end()) return fail("Missing component object");
    const Node& stored = found->second;
    const auto* instance = stored.kind.instance();

    // A detached occurrence: its detached content takes its place.
    if (instance != nullptr && !chain.empty()) {
      // The first id of the chain is the owner and the rest is the path below it. Occurrence "c"
      // in chain {"s", "b"} gives s#1:b|c, which matches a detachment with owner "s", instance
      // chain {"b"} and definition node "c".
      std::string key = chain.front();
      key.push_back('#');
      key += chain_key(std::span(chain).subspan(1), id);
      if (const auto hit = detachment_index_.find(key); hit != detachment_index_.end()) {
        used_detachments_[hit->second] = true;
        // Overrides aimed at the replaced occurrence, or at something inside it, no longer have a
        // node to land on. Marking them used keeps them out of the orphans, since the detachment
        // is the reason they go unapplied.
        for (auto s = scopes_.rbegin(); s != scopes_.rend(); ++s) {
          if (!is_prefix(s->chain, chain)) continue;
          const std::span<const std::string> rest = std::span(chain).subspan(s->chain.size());
          for (std::size_t k = 0; k < s->overrides.size(); ++k) {
            const model::InstanceOverride& o = s->overrides[k];
            // The override's chain is relative to its scope, so it is compared with what remains
            // of chain after the scope's part. The four-iterator std::equal also compares the
            // lengths.
            const bool at_occurrence = o.definition_node_id == id &&
                                       std::equal(o.instance_chain.begin(), o.instance_chain.end(),
                                                  rest.begin(), rest.end());
            if (at_occurrence || begins_with(o.instance_chain, rest, id)) s->used[k] = true;
          }
        }
        // The content starts with an empty chain, so its nodes are addressed like the root's own,
        // and no open scope can match its top node. It takes the occurrence's level, hence the
        // unchanged depth.
        return node(d_.detachments[hit->second].root_id, {}, depth);
      }
    }
    // Instances inside detached content are recorded too, because their chain is empty as well,
    // and they can own detachments themselves.
    if (instance != nullptr && chain.empty()) screen_instances_.insert(found->first);

    if (const auto* shape = std::get_if<model::NodeKind::Shape>(&stored.kind.value))
      if (const auto* p = std::get_if<model::Shape::Path>(&shape->shape.value)) {
        // Path data has a budget of its own on top of the general one. Comparing before
        // subtracting keeps the unsigned remainder from wrapping around.
        if (p->data.size() > path_bytes_left_) return fail("Resolved path data exceeds limits");
        path_bytes_left_ -= p->data.size();
      }

    // These three charges cover the copies made next: the node, then the chain and id that form
    // its address.
    VOK_TRY(charge_stored(stored));
    VOK_TRY(charge(bytes_left_, chain));
    VOK_TRY(charge(bytes_left_, found->first));

    ResolvedNode out;
    // Scalar styles go in before the overrides, so an override has the last word on a property
    // both of them set.
    if (stored.scalar_styles.empty()) {
      out.node = stored;
    } else {
      out.node = VOK_TRY(d_.apply_scalar_styles(stored));
    }
    out.address = Address{chain, found->first};

    // Innermost first, so the outermost instance is applied last and wins: if the inner scope sets
    // a text to "A" and the outer one to "B", the result is "B".
    for (auto s = scopes_.rbegin(); s != scopes_.rend(); ++s) {
      // Inside detached content the scopes around it are still on the stack, though their chains
      // do not lead to this node. The prefix test skips them.
      if (s->index.empty() || !is_prefix(s->chain, chain)) continue;
      // The same node has a different key in each scope. For node "t" in chain {"s", "b"}, the
      // scope {"s"} looks up 1:b|t and the scope {"s", "b"} looks up |t.
      const auto positions =
          s->index.find(chain_key(std::span(chain).subspan(s->chain.size()), id));
      if (positions == s->index.end()) continue;
      for (const std::size_t k : positions->second) {
        VOK_TRY(charge(bytes_left_, s->overrides[k].value));
        // A value that does not fit the node is charged but not marked, and so becomes an orphan
        // just like one whose node was never reached.
        if (apply_override(out.node, s->overrides[k].value)) s->used[k] = true;
      }
    }

    if (instance == nullptr) {
      for (const std::string& child : stored.child_ids)
        out.children.push_back(VOK_TRY(node(child, chain, depth + 1)));
      return out;
    }
    const auto def = d_.component_defs.find(instance->component_id);
    if (def == d_.component_defs.end()) return fail("Missing component");
    // An instance gets a single resolved child, its component's root; its own child_ids are not
    // read. The chain grows only here, so a definition's nodes all share the instance's chain.
    std::vector<std::string> inner = chain;
    inner.push_back(found->first);
    VOK_TRY(charge(bytes_left_, inner));
    VOK_TRY(charge(bytes_left_, instance->overrides));
    VOK_TRY(charge(bytes_left_, instance->overrides));
    Scope scope{.chain = inner,
                .address = out.address,
                .overrides = instance->overrides,
                .used = std::vector<bool>(instance->overrides.size(), false),
                .index = {}};
    for (std::size_t k = 0; k < scope.overrides.size(); ++k)
      scope
          .index[chain_key(scope.overrides[k].instance_chain,
                           scope.overrides[k].definition_node_id)]
          .push_back(k);
    // Pushed before the definition is expanded so that its nodes find these overrides. Nested
    // instances can make the vector reallocate, so no reference to a scope may be held across the
    // call.
    scopes_.push_back(std::move(scope));
    auto root = node(def->second.root_id, inner, depth + 1);
    Scope done = std::move(scopes_.back());
    scopes_.pop_back();
    // The error is looked at only after the pop, so the stack is balanced on failure too. VOK_TRY
    // on the call itself would return with the scope still in place.
    if (!root) return std::unexpected(std::move(root).error());
    out.children.push_back(std::move(*root));
    // Runs after the whole definition is expanded, when the marks are final. A nested instance
    // gets here first, so its orphans precede those of the instance around it.
    for (std::size_t k = 0; k < done.overrides.size(); ++k) {
      if (done.used[k]) continue;
      // Only the address is charged here. The overrides were charged twice when the scope was
      // built, which covers both the scope's copy and this one.
      VOK_TRY(charge(bytes_left_, done.address));
      orphans_.push_back(OrphanOverride{done.address, done.overrides[k]});
    }
    return out;
  }

  // A definition node is charged once per expansion that copies it: its compact length is
  // measured once per resolution and taken from the budget as a number after that.
  Status charge_stored(const Node& stored) {
    // Keyed by the stored node's address, which stays put while the document is unchanged. A node
    // of 300 bytes copied by five expansions costs 1,500 bytes but is written out only once.
    auto [known, fresh] = stored_sizes_.try_emplace(&stored, 0);
    if (fresh) {
      vok_core::json::CountingSink counter;
      if (auto written = model::write_canonical(counter, stored); !written)
        return fail(std::string(kCannotResolve) + written.error().message());
      known->second = counter.count();
    }
    if (known->second > bytes_left_)
      return fail(std::string(kCannotResolve) + std::string(kOverBudget));
    bytes_left_ -= known->second;
    return {};
  }

  // Held by reference, so the document must outlive the resolver and stay unchanged during the
  // run.
  const Document& d_;
  std::unordered_map<const Node*, std::uint64_t> stored_sizes_;
  std::vector<Scope> scopes_;
  std::vector<OrphanOverride> orphans_;
  std::vector<bool> used_detachments_;
  std::size_t visits_ = 0;
  std::uint64_t bytes_left_;
  std::uint64_t path_bytes_left_;
  std::unordered_map<std::string, std::size_t> detachment_index_;
  std::set<std::string, std::less<>> screen_instances_;
};

// Visits a node before its children and stops at the first match. on_found receives the lock state
// from above the node, without the node's own lock. done is shared by all levels of the recursion,
// so one hit ends them all.
template <class Pred>
void search(const ResolvedNode& at, const Address& address, bool locked, Pred&& on_found,
            bool& done) {
  if (done) return;
  if (at.address == address) {
    on_found(at, locked);
    done = true;
    return;
  }
  // A node's own lock counts from its children down, which leaves each caller to decide whether
  // the found node's lock matters.
  const bool below = locked || at.node.locked;
  for (const ResolvedNode& child : at.children) {
    search(child, address, below, on_found, done);
    if (done) return;
  }
}

}  // namespace

VOK_JSON_CODEC_FROM(Address, kAddressTable)
VOK_JSON_CODEC_FROM(ResolvedNode, kResolvedNodeTable)
VOK_JSON_CODEC_FROM(OrphanOverride, kOrphanTable)
VOK_JSON_CODEC_FROM(Resolution, kResolutionTable)

Result<Resolution> resolve_root_with_budget(const Document& d, std::string_view root_id,
                                            std::uint64_t& bytes_left,
                                            std::uint64_t& path_bytes_left) {
  Resolver resolver(d, bytes_left, path_bytes_left);
  Resolution out = VOK_TRY(resolver.run(root_id));
  // The resolver works on its own copies of the budgets, and they are written back only on
  // success. After a failure the caller's numbers are as they were.
  bytes_left = resolver.bytes_left();
  path_bytes_left = resolver.path_bytes_left();
  return out;
}

Result<Resolution> resolve_screen_with_budget(const Document& d, std::string_view screen_id,
                                              std::uint64_t& bytes_left,
                                              std::uint64_t& path_bytes_left) {
  bool listed = false;
  for (const auto& [page_id, page] : d.pages)
    for (const std::string& s : page.screen_ids)
      if (s == screen_id) listed = true;
  // resolve_root_with_budget would expand any object id it is given, so this is what limits the
  // call to screens listed on a page.
  if (!listed) return fail("Screen is not in this design");
  return resolve_root_with_budget(d, screen_id, bytes_left, path_bytes_left);
}

// Validates once and then lets all screens draw on the same two budgets, so a late screen can fail
// because of what earlier ones used. One failure discards the whole result. Results follow
// page_ids, then each page's screen_ids.
Result<std::vector<Resolution>> resolve_all_screens(const Document& d) {
  VOK_TRY(d.validate());
  std::uint64_t bytes = kResolveBytes;
  std::uint64_t path_bytes = kResolvePathBytes;
  std::vector<Resolution> out;
  for (const std::string& page_id : d.page_ids) {
    const auto page = d.pages.find(page_id);
    if (page == d.pages.end()) return fail("Missing page");
    for (const std::string& screen_id : page->second.screen_ids)
      out.push_back(VOK_TRY(resolve_root_with_budget(d, screen_id, bytes, path_bytes)));
  }
  return out;
}

// Resolves the definition by itself, with full budgets: no instance surrounds it, so its nodes get
// an empty chain and no outer overrides apply.
Result<Resolution> resolve_component(const Document& d, std::string_view component_id) {
  VOK_TRY(d.validate());
  const auto def = d.component_defs.find(component_id);
  if (def == d.component_defs.end()) return fail("Missing component");
  std::uint64_t bytes = kResolveBytes;
  std::uint64_t path_bytes = kResolvePathBytes;
  return resolve_root_with_budget(d, def->second.root_id, bytes, path_bytes);
}

// Climbs the parent links to the nearest screen, which may be the starting node itself.
Result<std::string> owner_screen(const model::NodeMap& nodes, std::string_view node_id) {
  std::string_view at = node_id;
  for (std::size_t links = 0;; ++links) {
    const auto found = nodes.find(at);
    if (found == nodes.end()) return fail("Missing instance owner");
    if (found->second.kind.is_screen()) return found->first;
    if (!found->second.parent_id) return fail("Instance is not on a screen");
    // Stops a loop in the parent links from running forever. A screen exactly 64 links up is still
    // found, because it is tested before this line.
    if (links == 64) return fail("Invalid instance ancestry");
    at = *found->second.parent_id;
  }
}

// The pointer leads into root and is valid only as long as root is neither changed nor destroyed.
// It is null when no node has the address.
const ResolvedNode* find(const ResolvedNode& root, const Address& address) {
  const ResolvedNode* hit = nullptr;
  bool done = false;
  search(
      root, address, false, [&](const ResolvedNode& n, bool) { hit = &n; }, done);
  return hit;
}

// locked is the state already in force above root. The answer includes the node's own lock: a
// locked node under unlocked parents reports true here and false from find_ancestor_locks.
std::optional<Located> find_with_locks(const ResolvedNode& root, const Address& address,
                                       bool locked) {
  std::optional<Located> hit;
  bool done = false;
  search(
      root, address, locked,
      [&](const ResolvedNode& n, bool above) {
        hit = Located{&n, above || n.node.locked};
      },
      done);
  return hit;
}

// Leaves the node's own lock out, for callers that need to know only whether something above it is
// locked.
std::optional<Located> find_ancestor_locks(const ResolvedNode& root, const Address& address,
                                           bool locked) {
  std::optional<Located> hit;
  bool done = false;
  search(
      root, address, locked,
      [&](const ResolvedNode& n, bool above) {
        hit = Located{&n, above};
      },
      done);
  return hit;
}

}  // namespace vok_design::components
