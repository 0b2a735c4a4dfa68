// The snapshot tree: one AccessibilityNode per observed element, owned by its parent, as the
// projection of an observed tree gives it, with the refs that allocation writes into it and
// the structural hints the snapshot adds. Also the identifier record every layer shares.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovik_core/tree/geometry.hpp"

namespace drovik_core {

// The kinds of an element identifier (one byte, set by the platform reader). The sixth,
// `untyped`, marks an identifier that cannot serve as identity.
enum class IdentifierKind : std::uint8_t {
  element = 0,     // the toolkit's accessible id of the element (AT-SPI AccessibleId)
  dom = 1,         // a web document's "id" attribute
  toolkit = 2,     // a toolkit's own object name (a widget's builder id)
  automation = 3,  // an id a test or automation framework put on the element
  resource = 4,    // a resource name (a menu action's name)
  untyped = 5,     // an identifier of unknown meaning: never identity
};

std::string_view identifier_kind_name(IdentifierKind kind);

struct ElementIdentifier {
  std::string text;
  IdentifierKind kind = IdentifierKind::element;

  friend bool operator==(const ElementIdentifier&, const ElementIdentifier&) = default;
};

struct AccessibilityNode {
  std::string role = "unknown";
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<std::string> description;
  std::optional<ElementIdentifier> identifier;
  std::optional<std::string> retained_object;
  std::vector<std::string> states;
  std::vector<std::string> actions;
  std::optional<Rect> bounds;
  std::optional<Rect> refined_bounds;
  std::vector<std::string> child_labels;
  std::array<std::optional<std::string>, 3> platform_texts;
  // Present when the depth limit stopped the walk here although the element has children.
  std::optional<std::uint32_t> omitted_children;
  // Something in this element's subtree was not read completely.
  bool children_incomplete = false;
  std::vector<AccessibilityNode> children;
  // A structural hint ("column 2 of 3"), absent after projection.
  std::optional<std::string> presentation_text;
  std::optional<std::string> ref_id;
};

}  // namespace drovik_core
