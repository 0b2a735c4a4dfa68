// The HTML export: a small static website that opens without a server or network, one page per
// screen, the default font with its licence, every image and font the pages use, and a
// manifest of the assets with their provenance; packed as a ZIP archive whose bytes depend on
// the bundle alone. Also the asset and glyph checks the HTML and SVG exports share, and the
// render plan of a PNG export.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vok_design/error.hpp"
#include "vok_design/model/document.hpp"
#include "vok_design_export/values/inspection.hpp"
#include "vok_design_export/values/render_plan.hpp"

namespace vok_design_export {

inline constexpr std::uint64_t kMostExportBytes = 230686720;
inline constexpr std::size_t kMostExportFiles = 10100;

struct HtmlBundle {
  std::string document_id;
  std::uint64_t revision = 0;
  std::map<std::string, std::string> files;  // by relative path, in byte order
  std::vector<std::string> warnings;
  std::vector<RequiredFont> required_fonts;
};

// Reads an asset's stored bytes. This is where a kept revision's project assets are read: the
// caller supplies the reader over the revision it exports.
using AssetReader = std::function<Result<std::string>(const vok_design::model::Asset&)>;

// The bundle of every screen (no screen selected) or of one screen.
Result<HtmlBundle> html_bundle_selected(const vok_design::model::Document& d, ExportTheme theme,
                                        const std::optional<std::string>& screen_id,
                                        const AssetReader& read);
// The bundle of every screen, made only while the design still matches the reviewed inspection.
Result<HtmlBundle> html_bundle_matching_inspection(const vok_design::model::Document& d,
                                                   const HtmlExportInspection& reviewed,
                                                   const AssetReader& read);
// The ZIP archive: entries stored, in path order, dated 1980-01-01 00:00:00, mode 0644.
Result<std::string> archive(const HtmlBundle& bundle);

// The bytes are the recorded ones and of the recorded kind; an image is inspected whole (its
// structure walked and its pixels decoded) under an inspection's admission, and must have the
// recorded type, width and height.
Status verify_asset(const vok_design::model::Asset& asset, std::string_view bytes);
// The font (none: the default face) provides every weight and character used.
Status verify_glyphs(const std::optional<std::string_view>& font,
                     const std::map<std::uint16_t, std::set<char32_t>>& usage);

// What a PNG render of one screen needs.
Result<PngRenderPlan> png_render_plan(const vok_design::model::Document& d,
                                      std::string_view screen_id, std::uint32_t width,
                                      std::uint32_t height, std::uint32_t scale, ExportTheme theme,
                                      const AssetReader& read);

}  // namespace vok_design_export
