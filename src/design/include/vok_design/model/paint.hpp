// Colors and paints: a `ColorValue` is a literal color text or the id of a shared color
// style; a `Paint` is one solid color or a linear gradient of `GradientStop`s.
//
// JSON: ColorValue {"kind":"literal"|"style","value":"..."} (tag beside content: other keys
// skipped, either order); Paint {"kind":"solid","color":{..}} or
// {"kind":"linear_gradient","angle":90.0,"stops":[..]} (tagged inside, undeclared keys
// refused); GradientStop {"position","color"}. Readers judge form only; ranges and style
// references are the document check's.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "vok_core/json/declare.hpp"

namespace vok_design::model {

struct ColorValue {
  enum class Kind : std::uint8_t { literal, style };
  Kind kind = Kind::literal;
  std::string value;

  static ColorValue literal(std::string text) { return {Kind::literal, std::move(text)}; }
  static ColorValue style(std::string id) { return {Kind::style, std::move(id)}; }
  friend bool operator==(const ColorValue&, const ColorValue&) = default;
};
VOK_JSON_CODEC(ColorValue);

struct GradientStop {
  double position = 0;
  ColorValue color;
  friend bool operator==(const GradientStop&, const GradientStop&) = default;
};
VOK_JSON_CODEC(GradientStop);

struct Paint {
  struct Solid {
    ColorValue color;
    friend bool operator==(const Solid&, const Solid&) = default;
  };
  struct LinearGradient {
    double angle = 0;
    std::vector<GradientStop> stops;
    friend bool operator==(const LinearGradient&, const LinearGradient&) = default;
  };
  std::variant<Solid, LinearGradient> value;
  friend bool operator==(const Paint&, const Paint&) = default;
};
VOK_JSON_CODEC(Paint);

}  // namespace vok_design::model
