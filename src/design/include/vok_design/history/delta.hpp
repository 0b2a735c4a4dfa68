// The reversible difference between two consecutive revisions of one design: for every part
// that changed, the value before and the value after, so one delta applies forwards (redo,
// replay) or backwards (undo), each time checking that the document holds exactly what the
// delta expects. Nodes that changed on both sides carry a field-wise patch with the digests of
// the node before and after; a text edit is a splice on character boundaries.
//
// JSON: Delta {"name","page_ids","pages","nodes","components","styles","assets","links",
// "detachments"} (every key written, absent changes as null); MapChange {"key","before",
// "after"}; ValueChange {"before","after"}; NodeChange tagged "insert"/"remove"/"update";
// NodePatch with its 13 members ("scalar_styles" left out when unchanged); ContentChange
// tagged "text" (a splice) or "replace". Read strictly, also from the array forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vok_core/json/record.hpp"
#include "vok_design/error.hpp"
#include "vok_design/model/document.hpp"

namespace vok_design::history {

template <class T>
struct ValueChange {
  T before{};
  T after{};
  friend bool operator==(const ValueChange&, const ValueChange&) = default;
};

template <class T>
struct MapChange {
  std::string key;
  std::optional<T> before;
  std::optional<T> after;
  friend bool operator==(const MapChange&, const MapChange&) = default;
};

namespace contents {
struct Text {
  std::uint64_t prefix = 0;
  std::string before;
  std::string after;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Replace {
  model::NodeKind before;
  model::NodeKind after;
  friend bool operator==(const Replace&, const Replace&) = default;
};
}  // namespace contents

struct ContentChange {
  std::variant<contents::Text, contents::Replace> value;
  friend bool operator==(const ContentChange&, const ContentChange&) = default;
};
VOK_JSON_CODEC(ContentChange);

struct NodePatch {
  std::string before_digest;
  std::string after_digest;
  std::optional<ValueChange<std::string>> name;
  std::optional<ValueChange<std::optional<std::string>>> parent_id;
  std::optional<ValueChange<std::vector<std::string>>> child_ids;
  std::optional<ValueChange<model::Geometry>> geometry;
  std::optional<ValueChange<model::Layout>> layout;
  std::optional<ValueChange<model::Appearance>> appearance;
  std::optional<ValueChange<model::ScalarStyles>> scalar_styles;
  std::optional<ValueChange<std::vector<model::Breakpoint>>> breakpoints;
  std::optional<ValueChange<bool>> visible;
  std::optional<ValueChange<bool>> locked;
  std::optional<ContentChange> content;
  friend bool operator==(const NodePatch&, const NodePatch&) = default;
};
VOK_JSON_CODEC(NodePatch);

namespace node_changes {
struct Insert {
  std::string key;
  model::Node node;
  friend bool operator==(const Insert&, const Insert&) = default;
};
struct Remove {
  std::string key;
  model::Node node;
  friend bool operator==(const Remove&, const Remove&) = default;
};
struct Update {
  std::string key;
  NodePatch patch;
  friend bool operator==(const Update&, const Update&) = default;
};
}  // namespace node_changes

struct NodeChange {
  std::variant<node_changes::Insert, node_changes::Remove, node_changes::Update> value;
  const std::string& key() const {
    return std::visit([](const auto& v) -> const std::string& { return v.key; }, value);
  }
  friend bool operator==(const NodeChange&, const NodeChange&) = default;
};
VOK_JSON_CODEC(NodeChange);

struct Delta {
  std::optional<ValueChange<std::string>> name;
  std::optional<ValueChange<std::vector<std::string>>> page_ids;
  std::vector<MapChange<model::Page>> pages;
  std::vector<NodeChange> nodes;
  std::vector<MapChange<model::ComponentDef>> components;
  std::vector<MapChange<model::Style>> styles;
  std::vector<MapChange<model::Asset>> assets;
  std::optional<ValueChange<std::vector<model::InteractionLink>>> links;
  std::optional<ValueChange<std::vector<model::Detachment>>> detachments;
  friend bool operator==(const Delta&, const Delta&) = default;
};
VOK_JSON_CODEC(Delta);

enum class Direction : std::uint8_t { forwards, backwards };

// The delta from `before` to `after` (consecutive revisions of one document), or "Invalid
// design transition".
Result<Delta> between(const model::Document& before, const model::Document& after);
// SHA-256 of the node's compact JSON, 64 lowercase hexadecimal digits.
Result<std::string> node_digest(const model::Node& node);
// The document with the delta applied in `direction`, its revision one higher, checked whole;
// the given document is never changed.
Result<model::Document> apply(const Delta& delta, const model::Document& document,
                              Direction direction);
// The same on the caller's document itself, for replays that go on from each result; after a
// failure the document is left part-way and must be dropped.
Status apply_in_place(const Delta& delta, model::Document& document, Direction direction);

}  // namespace vok_design::history

namespace vok_core::json {

// The codecs of the two generic change records, one record table per instantiation.
template <class T>
struct Codec<vok_design::history::ValueChange<T>> {
  using V = vok_design::history::ValueChange<T>;
  static constexpr auto table = record<V>("struct ValueChange", Policy{.refuse_unknown_keys = true},
                                          field("before", &V::before), field("after", &V::after));
  static Status write(Writer& w, const V& v) { return table.write(w, v); }
  static Status read(const In& in, V& out) { return table.read(in, out); }
};

template <class T>
struct Codec<vok_design::history::MapChange<T>> {
  using V = vok_design::history::MapChange<T>;
  static constexpr auto table =
      record<V>("struct MapChange", Policy{.refuse_unknown_keys = true}, field("key", &V::key),
                field("before", &V::before), field("after", &V::after));
  static Status write(Writer& w, const V& v) { return table.write(w, v); }
  static Status read(const In& in, V& out) { return table.read(in, out); }
};

}  // namespace vok_core::json
