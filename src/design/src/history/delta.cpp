// Deltas: their codecs, computing one between two revisions and applying one in either
// direction with every expectation checked on a working copy.
#include "vok_design/history/delta.hpp"

#include <set>

#include "model/read_forms.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_design/model/canonical.hpp"

namespace vok_design::history {

namespace json = vok_core::json;
using model::Document;
using model::Node;

namespace {

// Counted in bytes of UTF-8, not characters. A text of exactly this size is still accepted.
constexpr std::size_t kMostText = 1'048'576;

// These names are part of the stored record and of the text that the history digest covers.
// Renaming one would keep older journals from being read and would change the digest of the same
// history.
constexpr auto kContentTable = json::tagged<decltype(ContentChange::value)>(
    "internally tagged enum ContentChange", "kind",
    json::variant<contents::Text>(
        "text",
        json::record<contents::Text>("struct variant ContentChange::Text", model::detail::kClosed,
                                     json::field("prefix", &contents::Text::prefix),
                                     json::field("before", &contents::Text::before),
                                     json::field("after", &contents::Text::after))),
    json::variant<contents::Replace>(
        "replace", json::record<contents::Replace>(
                       "struct variant ContentChange::Replace", model::detail::kClosed,
                       json::field("before", &contents::Replace::before),
                       json::field("after", &contents::Replace::after))));

// An unset member means that the field didn't change. The two digests cover the whole node before
// and after, which lets apply_patch check fields the patch doesn't mention.
constexpr auto kPatchTable = json::record<NodePatch>(
    "struct NodePatch", model::detail::kClosed,
    json::field("before_digest", &NodePatch::before_digest),
    json::field("after_digest", &NodePatch::after_digest), json::field("name", &NodePatch::name),
    json::field("parent_id", &NodePatch::parent_id),
    json::field("child_ids", &NodePatch::child_ids), json::field("geometry", &NodePatch::geometry),
    json::field("layout", &NodePatch::layout), json::field("appearance", &NodePatch::appearance),
    json::field("scalar_styles", &NodePatch::scalar_styles).optional(),
    json::field("breakpoints", &NodePatch::breakpoints),
    json::field("visible", &NodePatch::visible), json::field("locked", &NodePatch::locked),
    json::field("content", &NodePatch::content));

// Insert and remove carry the whole node, so either can be reversed from the record alone. An
// update carries only a patch, with both sides of each changed field.
constexpr auto kNodeChangeTable = json::tagged<decltype(NodeChange::value)>(
    "internally tagged enum NodeChange", "kind",
    json::variant<node_changes::Insert>(
        "insert", json::record<node_changes::Insert>(
                      "struct variant NodeChange::Insert", model::detail::kClosed,
                      json::field("key", &node_changes::Insert::key),
                      json::field("node", &node_changes::Insert::node))),
    json::variant<node_changes::Remove>(
        "remove", json::record<node_changes::Remove>(
                      "struct variant NodeChange::Remove", model::detail::kClosed,
                      json::field("key", &node_changes::Remove::key),
                      json::field("node", &node_changes::Remove::node))),
    json::variant<node_changes::Update>(
        "update", json::record<node_changes::Update>(
                      "struct variant NodeChange::Update", model::detail::kClosed,
                      json::field("key", &node_changes::Update::key),
                      json::field("patch", &node_changes::Update::patch))));

// A delta holds neither the design's id nor its revision. The caller must pair it with the right
// design, and apply_in_place advances the revision itself.
constexpr auto kDeltaTable = json::record<Delta>(
    "struct Delta", model::detail::kClosed, json::field("name", &Delta::name),
    json::field("page_ids", &Delta::page_ids), json::field("pages", &Delta::pages),
    json::field("nodes", &Delta::nodes), json::field("components", &Delta::components),
    json::field("styles", &Delta::styles), json::field("assets", &Delta::assets),
    json::field("links", &Delta::links), json::field("detachments", &Delta::detachments));

// Keeps both sides, so that one record serves undo and redo and each can check the value it is
// about to replace.
template <class T>
std::optional<ValueChange<T>> changed(const T& before, const T& after) {
  if (before == after) return std::nullopt;
  return ValueChange<T>{before, after};
}

// Walks the sorted union of both key sets, so the changes come out in key order and equal inputs
// give equal text. From {a:1, b:2} to {b:3, c:4} it yields a (1, none), b (2, 3) and c (none, 4).
template <class Map>
auto map_changes(const Map& before, const Map& after) {
  using T = typename Map::mapped_type;
  std::vector<MapChange<T>> out;
  // The views point into the keys of `before` and `after`, which outlive this set; a key becomes
  // an owned string only when its change is recorded.
  std::set<std::string_view> keys;
  for (const auto& [k, _] : before) keys.insert(k);
  for (const auto& [k, _] : after) keys.insert(k);
  for (const std::string_view key : keys) {
    const auto b = before.find(key);
    const auto a = after.find(key);
    std::optional<T> was = b == before.end() ? std::nullopt : std::optional<T>(b->second);
    std::optional<T> now = a == after.end() ? std::nullopt : std::optional<T>(a->second);
    if (was == now) continue;
    out.push_back(MapChange<T>{std::string(key), std::move(was), std::move(now)});
  }
  return out;
}

// The byte length of the longest common run of whole characters at the start of a and b.
std::size_t common_prefix(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size()) {
    // Compares whole characters because a byte comparison could stop inside one. "é" and "è" share
    // their first byte in UTF-8, yet their common prefix here is 0.
    const auto da = vok_core::text::decode_at(a, i);
    const auto db = vok_core::text::decode_at(b, i);
    if (da.length != db.length || a.substr(i, da.length) != b.substr(i, db.length)) break;
    i += da.length;
  }
  return i;
}

// The start of the character that ends at byte `end` (exclusive).
std::size_t char_start_before(std::string_view s, std::size_t end) {
  // Steps back over continuation bytes, those of the form 10xxxxxx. `end` must be at least 1, or
  // the subtraction wraps; splice ensures it by calling only while the end lies beyond the prefix.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
  return i;
}

// Reduces an edit to one replaced middle part by cutting the common start and then the common end.
// "red cat" to "red hat" gives prefix 4, before "c" and after "h".
contents::Text splice(std::string_view before, std::string_view after) {
  const std::size_t prefix = common_prefix(before, after);
  std::size_t b_end = before.size();
  std::size_t a_end = after.size();
  // The common end may not reach into the prefix already counted. For "aa" to "aaa" the prefix is
  // 2, which uses up the shorter text, so the loop doesn't run and the result is an insertion of
  // "a" at 2.
  while (b_end > prefix && a_end > prefix) {
    const std::size_t bs = char_start_before(before, b_end);
    const std::size_t as = char_start_before(after, a_end);
    if (bs < prefix || as < prefix || before.substr(bs, b_end - bs) != after.substr(as, a_end - as))
      break;
    b_end = bs;
    a_end = as;
  }
  return contents::Text{prefix, std::string(before.substr(prefix, b_end - prefix)),
                        std::string(after.substr(prefix, a_end - prefix))};
}

// Each field is compared on its own, while the digests are taken over the complete nodes.
Result<NodePatch> patch_of(const Node& before, const Node& after) {
  NodePatch p;
  p.before_digest = VOK_TRY(node_digest(before));
  p.after_digest = VOK_TRY(node_digest(after));
  p.name = changed(before.name, after.name);
  p.parent_id = changed(before.parent_id, after.parent_id);
  p.child_ids = changed(before.child_ids, after.child_ids);
  p.geometry = changed(before.geometry, after.geometry);
  p.layout = changed(before.layout, after.layout);
  p.appearance = changed(before.appearance, after.appearance);
  p.scalar_styles = changed(before.scalar_styles, after.scalar_styles);
  p.breakpoints = changed(before.breakpoints, after.breakpoints);
  p.visible = changed(before.visible, after.visible);
  p.locked = changed(before.locked, after.locked);
  if (before.kind != after.kind) {
    const auto* bt = std::get_if<model::NodeKind::Text>(&before.kind.value);
    const auto* at = std::get_if<model::NodeKind::Text>(&after.kind.value);
    // Only a change from text to text is stored as a splice. Any other change of kind keeps both
    // kinds whole, since there is no common text to cut.
    if (bt != nullptr && at != nullptr)
      p.content = ContentChange{splice(bt->text, at->text)};
    else
      p.content = ContentChange{contents::Replace{before.kind, after.kind}};
  }
  return p;
}

constexpr std::string_view kMismatch = "History no longer matches the design";

// Moves one field across a recorded change. Forwards it must hold the before value and receives
// the after value; backwards the roles swap. On a mismatch the field stays as it was.
template <class T>
Status apply_value(T& field, const std::optional<ValueChange<T>>& change, Direction d) {
  // An unrecorded change leaves the field alone and doesn't check it.
  if (!change) return {};
  const T& expected = d == Direction::forwards ? change->before : change->after;
  const T& target = d == Direction::forwards ? change->after : change->before;
  if (!(field == expected)) return fail(kMismatch);
  field = target;
  return {};
}

template <class Map, class T>
Status apply_map(Map& map, const std::vector<MapChange<T>>& changes, Direction d) {
  // A second change for the same key would be checked against the result of the first, so one
  // delta may name a key only once.
  std::set<std::string_view> seen;
  for (const MapChange<T>& c : changes) {
    if (!seen.insert(c.key).second) return fail("Duplicate history change");
    const std::optional<T>& expected = d == Direction::forwards ? c.before : c.after;
    const std::optional<T>& target = d == Direction::forwards ? c.after : c.before;
    const auto entry = map.find(c.key);
    // An entry that exists must equal the expected value, and one that doesn't exist must not be
    // expected. So a forward insertion fails when the key is already taken.
    if (entry != map.end() ? !(expected && *expected == entry->second) : expected.has_value())
      return fail(kMismatch);
    // No target means the entry is absent on the far side of the change. With nothing expected
    // either, there is no entry to erase and the change does nothing.
    if (!target) {
      if (entry != map.end()) map.erase(entry);
    } else {
      map.insert_or_assign(c.key, *target);
    }
  }
  return {};
}

bool oversized_text(const model::NodeKind& kind) {
  const auto* t = std::get_if<model::NodeKind::Text>(&kind.value);
  return t != nullptr && t->text.size() > kMostText;
}

// True at both ends of the text and where a character starts. In the two bytes of "é", 0 and 2 are
// boundaries and 1 is not; a position past the end isn't one either.
bool on_boundary(std::string_view s, std::size_t at) {
  return at == 0 || at == s.size() ||
         (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xc0) != 0x80);
}

Status apply_patch(Node& node, const NodePatch& p, Direction d) {
  const bool fwd = d == Direction::forwards;
  // The digest covers the whole node, so a difference in a field that the patch leaves out is
  // found before anything is changed.
  if (VOK_TRY(node_digest(node)) != (fwd ? p.before_digest : p.after_digest))
    return fail("History no longer matches the object");
  VOK_TRY(apply_value(node.name, p.name, d));
  VOK_TRY(apply_value(node.parent_id, p.parent_id, d));
  VOK_TRY(apply_value(node.child_ids, p.child_ids, d));
  VOK_TRY(apply_value(node.geometry, p.geometry, d));
  VOK_TRY(apply_value(node.layout, p.layout, d));
  VOK_TRY(apply_value(node.appearance, p.appearance, d));
  VOK_TRY(apply_value(node.scalar_styles, p.scalar_styles, d));
  VOK_TRY(apply_value(node.breakpoints, p.breakpoints, d));
  VOK_TRY(apply_value(node.visible, p.visible, d));
  VOK_TRY(apply_value(node.locked, p.locked, d));
  if (p.content) {
    if (const auto* s = std::get_if<contents::Text>(&p.content->value)) {
      auto* text = std::get_if<model::NodeKind::Text>(&node.kind.value);
      if (text == nullptr) return fail("History no longer matches the text");
      const std::string& expected = fwd ? s->before : s->after;
      const std::string& target = fwd ? s->after : s->before;
      // The prefix may come from a stored record, so the sum is checked for overflow before `end`
      // is computed.
      if (s->prefix > UINT64_MAX - expected.size()) return fail("Invalid text history");
      const std::uint64_t end = s->prefix + expected.size();
      // The end must lie within the text before compare and replace use the range. Both ends must
      // also be character boundaries, or the replacement would cut a character in two.
      if (end > text->text.size() || !on_boundary(text->text, s->prefix) ||
          !on_boundary(text->text, end) ||
          text->text.compare(s->prefix, expected.size(), expected) != 0)
        return fail("History no longer matches the text");
      // The subtraction can't wrap, because the expected part was just found inside the text.
      if (text->text.size() - expected.size() + target.size() > kMostText)
        return fail("Text is too large");
      text->text.replace(s->prefix, expected.size(), target);
    } else {
      const auto& r = std::get<contents::Replace>(p.content->value);
      // Both sides are measured, not just the target, so an oversized text in the record is
      // refused in either direction.
      if (oversized_text(r.before) || oversized_text(r.after)) return fail("Text is too large");
      const model::NodeKind& expected = fwd ? r.before : r.after;
      if (!(node.kind == expected)) return fail(kMismatch);
      node.kind = fwd ? r.after : r.before;
    }
  }
  // Checks that the changes together produce the node the patch promises. By now the node has been
  // altered, so a failure here leaves it changed and the caller must drop the working design.
  if (VOK_TRY(node_digest(node)) != (fwd ? p.after_digest : p.before_digest))
    return fail("Invalid object history");
  return {};
}

// Changes run in list order, and parents and children may disagree until the last one is done. The
// design is therefore validated only at the end of apply_in_place.
Status apply_nodes(model::NodeMap& nodes, const std::vector<NodeChange>& changes, Direction d) {
  std::set<std::string_view> seen;
  for (const NodeChange& change : changes) {
    if (!seen.insert(change.key()).second) return fail("Duplicate object history change");
    const auto add = [&](const std::string& key, const Node& node) -> Status {
      if (oversized_text(node.kind)) return fail("Text is too large");
      // Checked because emplace would silently keep the existing node and drop the new one.
      if (nodes.contains(key)) return fail("Object already exists");
      nodes.emplace(key, node);
      return {};
    };
    // Requires the stored node to equal the recorded one in full, so a removal can't discard edits
    // the history doesn't know of.
    const auto remove = [&](const std::string& key, const Node& node) -> Status {
      const auto found = nodes.find(key);
      if (found == nodes.end() || !(found->second == node))
        return fail("History no longer matches the object");
      nodes.erase(found);
      return {};
    };
    if (const auto* ins = std::get_if<node_changes::Insert>(&change.value)) {
      // Undoing an insertion is a removal of the same node, and undoing a removal below is an
      // insertion, so the two helpers swap roles with the direction.
      VOK_TRY(d == Direction::forwards ? add(ins->key, ins->node) : remove(ins->key, ins->node));
    } else if (const auto* rem = std::get_if<node_changes::Remove>(&change.value)) {
      VOK_TRY(d == Direction::forwards ? remove(rem->key, rem->node) : add(rem->key, rem->node));
    } else {
      const auto& up = std::get<node_changes::Update>(change.value);
      const auto found = nodes.find(up.key);
      if (found == nodes.end()) return fail("Missing object");
      // Edits the node inside the map; the key stays the same, as a patch has no field for it.
      VOK_TRY(apply_patch(found->second, up.patch, d));
    }
  }
  return {};
}

}  // namespace

json::Status json_write(json::Writer& w, const ContentChange& v) {
  return kContentTable.write(w, v.value);
}
json::Status json_read(const json::In& in, ContentChange& out) {
  return kContentTable.read(in, out.value);
}
VOK_JSON_CODEC_FROM(NodePatch, kPatchTable)
json::Status json_write(json::Writer& w, const NodeChange& v) {
  return kNodeChangeTable.write(w, v.value);
}
json::Status json_read(const json::In& in, NodeChange& out) {
  return kNodeChangeTable.read(in, out.value);
}
VOK_JSON_CODEC_FROM(Delta, kDeltaTable)

Result<std::string> node_digest(const Node& node) {
  // SHA-256 over the node's canonical text, so nodes that encode alike have the same digest
  // whichever way they were built.
  std::string bytes;
  json::StringSink sink(bytes);
  if (auto written = model::write_canonical(sink, node); !written)
    return fail("Cannot encode object: " + written.error().message());
  return vok_core::hash::sha256_hex(bytes);
}

// Records the step between two neighbouring revisions of one design. The delta can then be
// replayed in either direction by apply_in_place.
Result<Delta> between(const Document& before, const Document& after) {
  // The maximum revision is ruled out before 1 is added, which would wrap to 0. From revision 7
  // only 8 is accepted.
  if (before.document_id != after.document_id || before.schema_version != after.schema_version ||
      before.revision == UINT64_MAX || after.revision != before.revision + 1)
    return fail("Invalid design transition");
  Delta d;
  d.name = changed(before.name, after.name);
  d.page_ids = changed(before.page_ids, after.page_ids);
  d.pages = map_changes(before.pages, after.pages);
  std::set<std::string_view> keys;
  for (const auto& [k, _] : before.nodes) keys.insert(k);
  for (const auto& [k, _] : after.nodes) keys.insert(k);
  for (const std::string_view key : keys) {
    const auto b = before.nodes.find(key);
    const auto a = after.nodes.find(key);
    // Each key comes from at least one of the two maps, so a node missing after the change must
    // exist before it and `b` can be read.
    if (a == after.nodes.end()) {
      d.nodes.push_back(NodeChange{node_changes::Remove{std::string(key), b->second}});
    } else if (b == before.nodes.end()) {
      d.nodes.push_back(NodeChange{node_changes::Insert{std::string(key), a->second}});
    } else if (!(b->second == a->second)) {
      NodePatch p = VOK_TRY(patch_of(b->second, a->second));
      d.nodes.push_back(NodeChange{node_changes::Update{std::string(key), std::move(p)}});
    }
  }
  d.components = map_changes(before.component_defs, after.component_defs);
  d.styles = map_changes(before.styles, after.styles);
  d.assets = map_changes(before.assets, after.assets);
  // Links and detachments are compared as whole values, so one altered link stores both complete
  // collections.
  d.links = changed(before.interaction_links, after.interaction_links);
  d.detachments = changed(before.detachments, after.detachments);
  return d;
}

// Works on a copy, so a failure leaves the caller's design untouched.
Result<Document> apply(const Delta& delta, const Document& document, Direction direction) {
  Document work = document;
  VOK_TRY(apply_in_place(delta, work, direction));
  return work;
}

// Saves the copy but gives no rollback: after a failure `work` may hold some of the changes and
// must be thrown away.
Status apply_in_place(const Delta& delta, Document& work, Direction direction) {
  VOK_TRY(apply_value(work.name, delta.name, direction));
  VOK_TRY(apply_value(work.page_ids, delta.page_ids, direction));
  VOK_TRY(apply_map(work.pages, delta.pages, direction));
  VOK_TRY(apply_nodes(work.nodes, delta.nodes, direction));
  VOK_TRY(apply_map(work.component_defs, delta.components, direction));
  VOK_TRY(apply_map(work.styles, delta.styles, direction));
  VOK_TRY(apply_map(work.assets, delta.assets, direction));
  VOK_TRY(apply_value(work.interaction_links, delta.links, direction));
  VOK_TRY(apply_value(work.detachments, delta.detachments, direction));
  if (work.revision == UINT64_MAX) return fail("Revision limit reached");
  // The revision rises in both directions. Undoing the change that led to revision 8 gives
  // revision 9, not 7, so a revision number isn't used again.
  work.revision += 1;
  // Each part was only checked against its own expectation; this checks the resulting design as a
  // whole.
  return work.validate();
}

}  // namespace vok_design::history
