// Geometry, sizing and insets: their codecs and the range test of a node's geometry.
#include "vok_design/model/geometry.hpp"

#include <array>
#include <cmath>

#include "model/read_forms.hpp"

namespace vok_design::model {

namespace json = vok_core::json;

namespace {

// Indexed by Sizing::Kind when writing and cast back to it when reading, so the order must match
// the enum's.
constexpr std::array<std::string_view, 3> kSizingNames{"fixed", "fill", "hug"};

constexpr auto kInsetsTable = json::record<Insets>(
    "struct Insets", detail::kClosed, json::field("top", &Insets::top),
    json::field("right", &Insets::right), json::field("bottom", &Insets::bottom),
    json::field("left", &Insets::left));

constexpr auto kGeometryTable = json::record<Geometry>(
    "struct Geometry", detail::kClosed, json::field("x", &Geometry::x),
    json::field("y", &Geometry::y), json::field("width", &Geometry::width),
    json::field("height", &Geometry::height), json::field("min_width", &Geometry::min_width),
    json::field("max_width", &Geometry::max_width),
    json::field("min_height", &Geometry::min_height),
    json::field("max_height", &Geometry::max_height));

}  // namespace

// Accepts -1000000 to 1000000 inclusive and refuses NaN, the infinities and negative zero.
// Negative zero needs its own test because it compares equal to 0.
bool coordinate(double v) {
  return std::isfinite(v) && std::fabs(v) <= 1'000'000.0 && !(v == 0 && std::signbit(v));
}

// A coordinate that is not negative, hence 0 to 1000000; negative zero is already refused by
// coordinate().
bool length(double v) {
  return coordinate(v) && v >= 0;
}

json::Status json_write(json::Writer& w, const Sizing& v) {
  VOK_TRY(w.begin_object());
  VOK_TRY(w.key("kind"));
  VOK_TRY(w.string(kSizingNames[static_cast<std::size_t>(v.kind)]));
  // Only a fixed size has a value to write: {"kind":"fixed","value":12}, but {"kind":"fill"}
  // alone.
  if (v.kind == Sizing::Kind::fixed) {
    VOK_TRY(w.key("value"));
    VOK_TRY(w.f64(v.value));
  }
  return w.end_object();
}

json::Status json_read(const json::In& in, Sizing& out) {
  // "fill" and "hug" carry no content: null alone stands for it, as the content and as the
  // value of a one-member tag.
  return detail::read_adjacent(in, "adjacently tagged enum Sizing", kSizingNames, {.loose = true},
                               [&](std::size_t which, const json::In* content) -> json::Status {
                                 // `which` is the position in kSizingNames, so 0 gives fixed, 1
                                 // fill and 2 hug.
                                 out.kind = static_cast<Sizing::Kind>(which);
                                 if (out.kind == Sizing::Kind::fixed) {
                                   if (content == nullptr)
                                     return std::unexpected(json::missing_field("value"));
                                   return json::read(*content, out.value);
                                 }
                                 // Clears what a reused `out` may hold, so that no old length
                                 // stays behind a fill or hug size.
                                 out.value = 0;
                                 if (content == nullptr) return {};
                                 return detail::read_null_unit(*content);
                               });
}

VOK_JSON_CODEC_FROM(Insets, kInsetsTable)
VOK_JSON_CODEC_FROM(Geometry, kGeometryTable)

bool dimensions(const Geometry& g) {
  if (!coordinate(g.x) || !coordinate(g.y)) return false;
  // The value matters only for a fixed size; fill and hug skip the test.
  if (g.width.kind == Sizing::Kind::fixed && !length(g.width.value)) return false;
  if (g.height.kind == Sizing::Kind::fixed && !length(g.height.value)) return false;
  // Absent bounds pass; a present one must be a length.
  for (const auto& bound : {g.min_width, g.max_width, g.min_height, g.max_height})
    if (bound && !length(*bound)) return false;
  // Equal bounds pass: 100 and 100 is fine, 200 and 100 is not. A fixed width is not compared with
  // its bounds.
  if (g.min_width && g.max_width && *g.min_width > *g.max_width) return false;
  if (g.min_height && g.max_height && *g.min_height > *g.max_height) return false;
  return true;
}

}  // namespace vok_design::model
