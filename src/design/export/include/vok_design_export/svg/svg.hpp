// One object of a design screen (for the person's export: the whole screen) as a single
// self-contained SVG file: vector shapes, single-line text in embedded fonts, linear
// gradients and clip paths, with the fonts' notices in the metadata and as files of their own.
// Free layout, fixed sizes, no images and no shadows; everything else is refused, most
// refusals naming PNG or HTML as the alternative.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vok_design/components/resolve.hpp"
#include "vok_design/model/document.hpp"
#include "vok_design_export/bundle/bundle.hpp"
#include "vok_design_export/values/inspection.hpp"

namespace vok_design_export {

inline constexpr std::size_t kMostSvgBytes = 33554432;

struct SvgBundle {
  std::string document_id;
  std::string document_digest;
  std::string screen_id;
  vok_design::components::Address address;
  std::string svg;
  std::vector<std::pair<std::string, std::string>> notices;  // file name, bytes
  std::vector<std::string> warnings;                         // distinct, ascending
  std::uint64_t revision = 0;
  std::uint32_t width = 0;
  ExportTheme theme = ExportTheme::light;
};

Result<SvgBundle> svg_bundle(const vok_design::model::Document& d, std::string_view screen_id,
                             const vok_design::components::Address& address, std::uint32_t width,
                             ExportTheme theme, const AssetReader& read);

}  // namespace vok_design_export
