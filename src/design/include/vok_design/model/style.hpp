// Shared styles and the slots that bind them. A `Style` is a color (light, optional dark), a
// spacing, a radius, a text style or a reference to another style; a `StyleSlot` names what
// an instance override binds (fill, text color, stroke, typography, one gradient stop, one
// shadow); a `ScalarStyleSlot` names a number of a node that a spacing or radius style
// supplies, and `ScalarStyles` maps those slots to style ids in slot order.
//
// JSON: Style and StyleSlot are tagged inside the object by `kind`; Style's variants refuse
// undeclared keys ({"kind":"color","light":"#335eb7","dark":null}); the slots without an
// index ignore keys beside `kind`, the two with one refuse them. ScalarStyles is an object
// keyed by slot name, written in slot order ("radius" first, "padding_left" last).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "vok_core/json/declare.hpp"

namespace vok_design::model {

struct Style {
  struct Color {
    std::string light;
    std::optional<std::string> dark;
    friend bool operator==(const Color&, const Color&) = default;
  };
  struct Spacing {
    double value = 0;
    friend bool operator==(const Spacing&, const Spacing&) = default;
  };
  struct Radius {
    double value = 0;
    friend bool operator==(const Radius&, const Radius&) = default;
  };
  struct Text {
    std::string font_asset_id;
    double size = 0;
    std::uint16_t weight = 0;
    double line_height = 0;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Reference {
    std::string style_id;
    friend bool operator==(const Reference&, const Reference&) = default;
  };
  std::variant<Color, Spacing, Radius, Text, Reference> value;
  friend bool operator==(const Style&, const Style&) = default;
};
VOK_JSON_CODEC(Style);

struct StyleSlot {
  enum class Kind : std::uint8_t { fill, text_color, stroke, typography, gradient_stop, shadow };
  Kind kind = Kind::fill;
  std::uint8_t index = 0;  // for gradient_stop and shadow only

  friend bool operator==(const StyleSlot& a, const StyleSlot& b) {
    const bool indexed = a.kind == Kind::gradient_stop || a.kind == Kind::shadow;
    return a.kind == b.kind && (!indexed || a.index == b.index);
  }
};
VOK_JSON_CODEC(StyleSlot);

enum class ScalarStyleSlot : std::uint8_t {
  radius,
  gap,
  padding_top,
  padding_right,
  padding_bottom,
  padding_left
};
VOK_JSON_CODEC(ScalarStyleSlot);

struct ScalarStyles {
  std::map<ScalarStyleSlot, std::string> entries;  // slot order
  bool empty() const { return entries.empty(); }
  friend bool operator==(const ScalarStyles&, const ScalarStyles&) = default;
};
VOK_JSON_CODEC(ScalarStyles);

}  // namespace vok_design::model
