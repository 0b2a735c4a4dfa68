// Screen geometry in global coordinates measured in points. Rectangles and points check
// themselves against one coordinate bound (10,000,000 points) before they are used for
// input or stored as evidence, and a rectangle reduces to a 64-bit fingerprint that refs
// keep as identity evidence and compare with live elements. The fingerprint has no seed: it
// is the same in every process and run.
#pragma once

#include <cstdint>
#include <optional>

#include "drovik_core/response/adapter_error.hpp"

namespace drovik_core {

inline constexpr double kGeometryBound = 10'000'000.0;

// Finite with an absolute value of at most the bound.
bool coordinate_in_bounds(double v);
// Finite, not negative and at most the bound.
bool dimension_in_bounds(double v);

struct Point {
  double x = 0;
  double y = 0;

  // INVALID_ARGS "Point coordinates must be finite and within platform geometry bounds".
  Result<void> validate() const;

  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  // INVALID_ARGS "Rectangle must contain finite bounded coordinates and non-negative bounded
  // dimensions".
  Result<Rect> validate() const;
  bool is_valid() const;
  // The fingerprint: absent when the rectangle would fail validate().
  std::optional<std::uint64_t> bounds_hash() const;
  Point center() const { return {x + width / 2, y + height / 2}; }

  friend bool operator==(const Rect&, const Rect&) = default;
};

// JSON: {"x","y","width","height"} (also the array of four, "struct Rect"); a Point
// {"x","y"} (also an array of two, "struct Point").
VOK_JSON_CODEC(Rect);
VOK_JSON_CODEC(Point);

}  // namespace drovik_core
