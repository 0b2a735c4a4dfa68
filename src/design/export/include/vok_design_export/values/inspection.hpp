// An export is reviewed before it is made: the inspection names the document, its revision,
// a digest of its exact content, the theme and the warnings the export will carry, and the
// export is produced only while the design still matches it. Also the small functions the
// HTML and SVG exports share: a colour value as CSS under the theme, style references
// followed to their end, HTML escaping and the numbers of the exported texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_design/error.hpp"
#include "vok_design/model/document.hpp"

namespace vok_design_export {

using vok_design::Result;
using vok_design::Status;

enum class ExportTheme : std::uint8_t { light, dark };
VOK_JSON_CODEC(ExportTheme);

inline constexpr std::string_view kInteractionWarning =
    "Screen interactions are not included in HTML export";

struct HtmlExportInspection {
  std::string document_id;
  std::uint64_t revision = 0;
  std::string document_digest;
  ExportTheme theme = ExportTheme::light;
  std::vector<std::string> warnings;
  friend bool operator==(const HtmlExportInspection&, const HtmlExportInspection&) = default;
};
VOK_JSON_CODEC(HtmlExportInspection);

Result<HtmlExportInspection> inspect_html_export(const vok_design::model::Document& d,
                                                 ExportTheme theme);

// The style `id` finally names, following at most 64 references.
Result<const vok_design::model::Style*> referenced_style(const vok_design::model::StyleMap& styles,
                                                         std::string_view id);
// A colour value as CSS: a literal as it is, a colour style's dark or light text.
Result<std::string> color(const vok_design::model::StyleMap& styles,
                          const vok_design::model::ColorValue& value, bool dark);
// "&", "<", ">", the double quote and the apostrophe as entities; all else as it is.
std::string escaped(std::string_view text);
// The shortest decimal that reads back as the same double, never with an exponent, an
// integer without a decimal point.
std::string number(double v);

}  // namespace vok_design_export
