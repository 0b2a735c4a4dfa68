// GeoJSON map sources: the text format's reading and editing with the map check after both.
#include "vok_files/format/geojson.hpp"

#include <algorithm>
#include <array>

#include "vok_core/json/doc.hpp"
#include "vok_files/format/text.hpp"

namespace vok_files::format::geojson {

namespace {

// GeoJSON type names are case-sensitive and the lookup compares them exactly, so "feature" does
// not match "Feature".
constexpr std::array<std::string_view, 9> kTypes = {
    "Point",        "MultiPoint",         "LineString", "MultiLineString",  "Polygon",
    "MultiPolygon", "GeometryCollection", "Feature",    "FeatureCollection"};

}  // namespace

// Accepts bytes that parse as JSON and whose root is an object with a known "type". Nothing deeper
// is looked at: coordinates, features and the types of nested geometries pass unchecked.
Status valid(std::string_view bytes) {
  // The JSON reader would not take a byte-order mark either; it is named here because a
  // map source with one is refused whatever follows.
  if (bytes.starts_with("\xef\xbb\xbf"))
    return std::unexpected(Error::format("Map source must be UTF-8 JSON"));
  auto doc = vok_core::json::Doc::parse(bytes);
  if (!doc) return std::unexpected(Error::format("Map source must be UTF-8 JSON"));
  const auto& root = doc->node(vok_core::json::Doc::root);
  std::optional<std::string_view> type;
  // Kept apart from `type` because a member of another kind also fills `type`; {"type": 5} must
  // fail on its kind, not on whatever its text holds.
  bool string = false;
  if (root.kind == vok_core::json::Kind::object)
    for (std::uint32_t i = root.first; i != 0; i = doc->node(i).next) {
      // There is no early exit, so if the list holds "type" twice the last one decides.
      const auto& member = doc->node(i);
      if (member.key != "type") continue;
      string = member.kind == vok_core::json::Kind::string;
      type = member.str;
    }
  if (string && type && std::ranges::find(kTypes, *type) != kTypes.end()) return {};
  return std::unexpected(Error::format("Map source needs a GeoJSON object"));
}

std::span<const std::string_view> GeoJson::extensions() const {
  static constexpr std::array<std::string_view, 1> kExtensions = {"geojson"};
  return kExtensions;
}

// The check runs on the raw bytes before decoding, so a refused map never reaches the text
// decoder.
Result<model::Content> GeoJson::read(std::string_view bytes) const {
  VOK_TRY(valid(bytes));
  auto text = VOK_TRY(text::decode(bytes));
  return model::Content(std::move(text.first));
}

Result<std::string> GeoJson::edit(std::string_view bytes,
                                  const std::vector<model::Edit>& edits) const {
  // Only the edited result is checked, not the source, so an edit may turn an invalid map into a
  // valid one. An edit that breaks the map returns the error and no text.
  std::string after = VOK_TRY(text::plain().edit(bytes, edits));
  VOK_TRY(valid(after));
  return after;
}

Result<std::string> GeoJson::create(const model::Content& content) const {
  const auto* text = std::get_if<std::string>(&content);
  if (!text) return std::unexpected(Error::input("a text file takes `text`"));
  VOK_TRY(valid(*text));
  return *text;
}

}  // namespace vok_files::format::geojson
