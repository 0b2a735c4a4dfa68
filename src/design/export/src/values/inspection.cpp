/*
 * Summarises a design before HTML export and resolves the style and text values that markup needs.
 * The summary ties the document's id, revision and theme to a SHA-256 of its canonical text, so a
 * later export can tell whether the design has changed. Colors are looked up through the style
 * map, following references until a concrete style is reached. Lookups and the inspection report
 * failure through Result, while the two text helpers return plain strings.
 */
#include "vok_design_export/values/inspection.hpp"

#include <fmt/format.h>
#include <charconv>

#include "vok_core/hash.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/text/markup.hpp"
#include "vok_design/model/canonical.hpp"

namespace vok_design_export {

namespace json = vok_core::json;
namespace model = vok_design::model;
using vok_design::Error;
using vok_design::fail;

namespace {

constexpr json::Policy kStrictObject{.refuse_unknown_keys = true, .accept_array_form = false};

constexpr auto kThemes =
    json::vocabulary<ExportTheme>({{"light", ExportTheme::light}, {"dark", ExportTheme::dark}});

constexpr auto kInspectionTable = json::record<HtmlExportInspection>(
    "struct HtmlExportInspection", kStrictObject,
    json::field("document_id", &HtmlExportInspection::document_id),
    json::field("revision", &HtmlExportInspection::revision),
    json::field("document_digest", &HtmlExportInspection::document_digest),
    json::field("theme", &HtmlExportInspection::theme),
    json::field("warnings", &HtmlExportInspection::warnings));

}  // namespace

VOK_JSON_CODEC_FROM(ExportTheme, kThemes)
VOK_JSON_CODEC_FROM(HtmlExportInspection, kInspectionTable)

Result<HtmlExportInspection> inspect_html_export(const model::Document& d, ExportTheme theme) {
  // Validation comes first, so an invalid document returns its own error, without the prefix that
  // a canonical text failure gets below.
  VOK_TRY(d.validate());
  auto text = model::canonical_text(d);
  if (!text)
    return std::unexpected(Error(fmt::format("Cannot inspect design: {}", text.error().message())));
  HtmlExportInspection out;
  out.document_id = d.document_id;
  out.revision = d.revision;
  out.document_digest = vok_core::hash::sha256_hex(*text);
  out.theme = theme;
  if (!d.interaction_links.empty()) out.warnings.emplace_back(kInteractionWarning);
  return out;
}

// The result points into `styles`, so the map must outlive it. A chain may hold 64 references
// before its concrete style; a 65th fails, which also ends a cycle.
Result<const model::Style*> referenced_style(const model::StyleMap& styles, std::string_view id) {
  std::string current(id);
  for (int hops = 0;; ++hops) {
    auto it = styles.find(current);
    if (it == styles.end()) return fail("Missing style");
    const auto* reference = std::get_if<model::Style::Reference>(&it->second.value);
    if (reference == nullptr) return &it->second;
    if (hops == 64) return fail("Style reference exceeds limits");
    current = reference->style_id;
  }
}

Result<std::string> color(const model::StyleMap& styles, const model::ColorValue& value,
                          bool dark) {
  if (value.kind == model::ColorValue::Kind::literal) return value.value;
  const model::Style* style = VOK_TRY(referenced_style(styles, value.value));
  const auto* c = std::get_if<model::Style::Color>(&style->value);
  if (c == nullptr) return fail("Color style has the wrong type");
  // A style with no dark value falls back to its light one.
  if (dark && c->dark) return *c->dark;
  return c->light;
}

std::string escaped(std::string_view text) {
  return vok_core::text::escaped(text, vok_core::text::MarkupPlace::any_attribute);
}

// Fixed notation keeps exponents out of the markup: 1e-7 becomes 0.0000001. The buffer leaves room
// for the 300 and more digits that extreme doubles need.
std::string number(double v) {
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  std::string out(buffer, end);
  if (out == "-0") out = "0";
  return out;
}

}  // namespace vok_design_export
