// The design document: the complete state of one design as a plain value. It owns its pages
// (ordered by `page_ids`), one flat map of nodes whose trees hang under the screens, the
// component roots and the detached roots, the component definitions, shared styles, assets,
// interaction links and detachment records. It is copied whole and compared field by field;
// every map is ordered by id in ascending byte order, so the same content always gives the
// same canonical bytes (model/canonical.hpp) and the same digests.
//
// JSON: {"schema_version","document_id","revision","name","page_ids","pages","nodes",
// "component_defs","styles","assets","interaction_links","detachments"}, every key required
// and written, undeclared keys refused, objects only; Page {"name","screen_ids"} likewise.
//
// The checks below are pure functions of the document: each answers success or the message of
// the first rule broken, in a fixed order (the order is part of the contract), and changes
// nothing. Their rules live in validate.cpp (the whole document), styles.cpp (assets, styles,
// appearances, scalar style bindings) and, for the locks, components/locks.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_design/error.hpp"
#include "vok_design/model/asset.hpp"
#include "vok_design/model/component.hpp"
#include "vok_design/model/link.hpp"
#include "vok_design/model/node.hpp"
#include "vok_design/model/style.hpp"

namespace vok_design::model {

struct Page {
  std::string name;
  std::vector<std::string> screen_ids;
  friend bool operator==(const Page&, const Page&) = default;
};
VOK_JSON_CODEC(Page);

using StyleMap = std::map<std::string, Style, std::less<>>;

// Limits of one document.
inline constexpr std::size_t kMostEntries = 10'000;  // nodes, pages, styles, assets, ...
inline constexpr std::size_t kMostDetachments = 1'024;
inline constexpr std::size_t kMostDepth = 64;
inline constexpr std::size_t kMostSourceBytes = 1'048'576;    // one original source
inline constexpr std::size_t kMostSourcesBytes = 16'777'216;  // all of them
inline constexpr std::size_t kMostPathBytes = 65'536;         // all path data
inline constexpr std::size_t kMostTextBytes = 1'048'576;      // one text, one text override
inline constexpr std::uint32_t kSchemaVersion = 1;

struct Document {
  std::uint32_t schema_version = kSchemaVersion;
  std::string document_id;
  std::uint64_t revision = 0;
  std::string name;
  std::vector<std::string> page_ids;
  std::map<std::string, Page, std::less<>> pages;
  NodeMap nodes;
  std::map<std::string, ComponentDef, std::less<>> component_defs;
  StyleMap styles;
  std::map<std::string, Asset, std::less<>> assets;
  std::vector<InteractionLink> interaction_links;
  std::vector<Detachment> detachments;

  friend bool operator==(const Document&, const Document&) = default;

  // Whether the document is well formed as a whole.
  Status validate() const;
  // The component expansion check (step 9 of validate); assumes the earlier steps passed.
  Status validate_components() const;
  // The assets in id order, then the shared styles in id order.
  Status validate_assets_and_styles() const;
  // One appearance against the document's styles.
  Status validate_appearance(const Appearance& a) const;
  // The node with its scalar style bindings written in, in slot order; the node itself is
  // not changed, and nothing is returned on failure.
  Result<Node> apply_scalar_styles(const Node& node) const;
  // The style `id` resolves to through at most 64 references, or none.
  static const Style* resolved_style(const StyleMap& styles, std::string_view id);

  // The lock of an object and its ancestors (include_self: the object's own lock too), and of
  // a detached tree's owner instance in its resolved screen.
  Status ensure_unlocked(std::string_view id, bool include_self) const;
  // Everything below an object, trees detached from instances inside it included.
  Status ensure_subtree_unlocked(std::string_view id) const;
};
VOK_JSON_CODEC(Document);

// A new empty design at revision 0.
Document empty_document(std::string document_id, std::string name);
// A copy of `d` with no nodes: what a writer that takes the nodes' texts or values from
// elsewhere writes around them.
Document without_nodes(const Document& d);

}  // namespace vok_design::model
