// The person's export of one screen as SVG or PNG: the request the editor sends with the
// inspection it showed, checked against the design as it is now, and turned into the finished
// SVG files or the render plan of a PNG, each with a manifest of the export and every project
// asset it used.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_design_export/bundle/bundle.hpp"
#include "vok_design_export/values/inspection.hpp"
#include "vok_design_export/values/render_plan.hpp"

namespace vok_design::core_source {
class CoreSource;
}

namespace vok_design_export {

struct ManualExportRequest {
  HtmlExportInspection inspection;
  std::string screen_id;
  std::string format;  // "svg" or "png"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t scale = 1;
  friend bool operator==(const ManualExportRequest&, const ManualExportRequest&) = default;
};
VOK_JSON_CODEC(ManualExportRequest);

// Each form carries the warnings its receipt reports: the SVG bundle's own (its manifest's
// `warnings`), or for a PNG those of the inspection the render draws.
struct PreparedSvg {
  ManualExportRequest request;
  std::string manifest;                      // compact JSON
  std::map<std::string, std::string> files;  // "{screen}.svg", "licenses/{notice}"
  std::vector<std::string> warnings;
};

struct PreparedPng {
  PngRenderPlan plan;
  ManualExportRequest request;
  std::filesystem::path renderer_root;
  std::string manifest;  // compact JSON
  std::vector<std::string> warnings;
};

using PreparedExport = std::variant<PreparedSvg, PreparedPng>;

// Prepares the export of `d`, the design as read now, as `prepare` does once it has read the
// design and opened the workspace: the tests' way in without a record source, with their own
// asset reader and renderer root; the design must still be the one inspected.
Result<PreparedExport> prepare_document_for_testing(
    const vok_design::model::Document& d, const ManualExportRequest& request,
    const AssetReader& read, const std::function<Result<std::filesystem::path>()>& renderer_root);

// The export over the design record source: the design read from a consistent point
// snapshot (also while the tool is switched off), the project's private workspace opened and
// checked (again after the export is built), every asset read from it bounded by its recorded size
// and proven by its digest, and the renderer root made under the runtime store.
Result<PreparedExport> prepare(const vok_design::core_source::CoreSource& source,
                               const ManualExportRequest& request);

}  // namespace vok_design_export
