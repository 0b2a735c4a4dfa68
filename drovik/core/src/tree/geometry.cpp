// Geometry validation, the bounds fingerprint and the two records' JSON forms.
#include "drovik_core/tree/geometry.hpp"

#include <bit>
#include <cmath>

#include "vok_core/json/record.hpp"

namespace drovik_core {

bool coordinate_in_bounds(double v) {
  return std::isfinite(v) && std::fabs(v) <= kGeometryBound;
}

bool dimension_in_bounds(double v) {
  return std::isfinite(v) && v >= 0 && v <= kGeometryBound;
}

Result<void> Point::validate() const {
  if (coordinate_in_bounds(x) && coordinate_in_bounds(y)) return {};
  return std::unexpected(
      AdapterError(ErrorCode::invalid_args,
                   "Point coordinates must be finite and within platform geometry bounds"));
}

bool Rect::is_valid() const {
  return coordinate_in_bounds(x) && coordinate_in_bounds(y) && dimension_in_bounds(width) &&
         dimension_in_bounds(height);
}

Result<Rect> Rect::validate() const {
  if (is_valid()) return *this;
  return std::unexpected(AdapterError(
      ErrorCode::invalid_args,
      "Rectangle must contain finite bounded coordinates and non-negative bounded dimensions"));
}

std::optional<std::uint64_t> Rect::bounds_hash() const {
  if (!is_valid()) return std::nullopt;
  constexpr std::uint64_t kMultiplier = 0xf1357aea2e62a9c5ULL;
  std::uint64_t h = 0;
  for (const double v : {x, y, width, height}) {
    // std::llround rounds halves away from zero; |v| * 100 stays far inside 64 bits.
    const std::int64_t q = std::llround(v * 100.0);
    h = (h + static_cast<std::uint64_t>(q)) * kMultiplier;
  }
  return std::rotl(h, 26);
}

namespace {

constexpr auto kRect =
    json::record<Rect>("struct Rect", json::field("x", &Rect::x), json::field("y", &Rect::y),
                       json::field("width", &Rect::width), json::field("height", &Rect::height));
constexpr auto kPoint =
    json::record<Point>("struct Point", json::field("x", &Point::x), json::field("y", &Point::y));

}  // namespace

VOK_JSON_CODEC_FROM(Rect, kRect)
VOK_JSON_CODEC_FROM(Point, kPoint)

}  // namespace drovik_core
