// Where a node sits and how large it is: `Geometry` with its two `Sizing` rules and optional
// size bounds, and the `Insets` of a row or stack layout's padding. All values in pixels.
//
// JSON: Geometry {"x","y","width","height","min_width","max_width","min_height","max_height"}
// (every key written, an absent bound as null); Sizing {"kind":"fixed","value":120.0},
// {"kind":"fill"}, {"kind":"hug"} (tag and content beside each other: other keys are skipped
// on reading, `value` may come first); Insets {"top","right","bottom","left"}. Geometry and
// Insets refuse undeclared keys and accept the array form of their values in key order.
#pragma once

#include <cstdint>
#include <optional>

#include "vok_core/json/declare.hpp"

namespace vok_design::model {

// A finite float of magnitude at most 1,000,000 that is not negative zero.
bool coordinate(double v);
// A coordinate that is also at least 0.
bool length(double v);

struct Sizing {
  enum class Kind : std::uint8_t { fixed, fill, hug };
  Kind kind = Kind::fixed;
  double value = 0;  // the length of a fixed size; unused by fill and hug

  static Sizing fixed(double v) { return {Kind::fixed, v}; }
  static Sizing fill() { return {Kind::fill, 0}; }
  static Sizing hug() { return {Kind::hug, 0}; }
  friend bool operator==(const Sizing& a, const Sizing& b) {
    return a.kind == b.kind && (a.kind != Kind::fixed || a.value == b.value);
  }
};
VOK_JSON_CODEC(Sizing);

struct Insets {
  double top = 0;
  double right = 0;
  double bottom = 0;
  double left = 0;
  friend bool operator==(const Insets&, const Insets&) = default;
};
VOK_JSON_CODEC(Insets);

struct Geometry {
  double x = 0;
  double y = 0;
  Sizing width;
  Sizing height;
  std::optional<double> min_width;
  std::optional<double> max_width;
  std::optional<double> min_height;
  std::optional<double> max_height;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};
VOK_JSON_CODEC(Geometry);

// The range test of a node's geometry: x and y coordinates, a fixed width or height a length,
// each present bound a length, and each minimum not above its maximum.
bool dimensions(const Geometry& g);

}  // namespace vok_design::model
