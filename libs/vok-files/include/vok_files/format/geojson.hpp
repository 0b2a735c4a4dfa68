// The GeoJSON format (geojson): map sources are text files that must stay valid GeoJSON, so
// every read, edit and creation checks them: one JSON text (UTF-8, no byte-order mark) whose
// value is an object with a "type" member naming one of the nine GeoJSON object types. An
// edit that would leave an invalid map is refused and nothing is written.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_files/format/format.hpp"

namespace vok_files::format::geojson {

// Error::Format "Map source must be UTF-8 JSON" or "Map source needs a GeoJSON object".
Status valid(std::string_view bytes);

class GeoJson final : public Format {
 public:
  std::string_view name() const override { return "geojson"; }
  std::span<const std::string_view> extensions() const override;
  model::Kind kind() const override { return model::Kind::Map; }
  Result<model::Content> read(std::string_view bytes) const override;
  Result<std::string> edit(std::string_view bytes,
                           const std::vector<model::Edit>& edits) const override;
  Result<std::string> create(const model::Content& content) const override;
};

}  // namespace vok_files::format::geojson
