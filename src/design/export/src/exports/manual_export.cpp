/*
 * Prepares one screen of a design as an SVG or PNG export, after confirming that the design still
 * gives the inspection in the request. prepare reads the document and its assets from the project
 * workspace, check_inspected compares the inspection, and build_export makes either finished SVG
 * files or a render plan for PNG. A recording reader notes the assets used along the way, so the
 * manifest can be written only after the bundle or plan has been built.
 */
#include "vok_design_export/exports/manual_export.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vok_core/json/record.hpp"
#include "vok_design/atomic/project_files.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design_export/svg/svg.hpp"

namespace vok_design_export {

namespace json = vok_core::json;
namespace model = vok_design::model;
using vok_design::fail;

namespace {

// A misspelt or additional key in a request is an error, so a caller does not get defaults in
// place of an option it meant to set.
constexpr json::Policy kManualPolicy{.refuse_unknown_keys = true, .accept_array_form = false};

constexpr auto kManualRequestTable = json::record<ManualExportRequest>(
    "struct Request", kManualPolicy, json::field("inspection", &ManualExportRequest::inspection),
    json::field("screen_id", &ManualExportRequest::screen_id),
    json::field("format", &ManualExportRequest::format),
    json::field("width", &ManualExportRequest::width),
    json::field("height", &ManualExportRequest::height),
    json::field("scale", &ManualExportRequest::scale));

// Accepts 1 to 128 ASCII letters, digits, underscores and hyphens. The id becomes a file name in
// build_export, and "home-2" passes while "a/b" and "a.b" do not.
bool screen_identity(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    // Plain ranges keep the result independent of the locale and refuse bytes outside ASCII.
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

// An absent value is written as null, so the key stays in the manifest and a reader can tell "not
// given" from "not recorded".
nlohmann::ordered_json nullable(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

VOK_JSON_CODEC_FROM(ManualExportRequest, kManualRequestTable)

namespace {

// The screen and format named, and `d` still the design the person inspected.
Status check_inspected(const model::Document& d, const ManualExportRequest& request) {
  if (!screen_identity(request.screen_id) || (request.format != "svg" && request.format != "png")) {
    return fail("Choose PNG or SVG and a screen");
  }
  // Inspected again with the request's own theme, then compared as a whole, so a changed warning
  // is enough to refuse the export.
  const HtmlExportInspection fresh = VOK_TRY(inspect_html_export(d, request.inspection.theme));
  if (fresh != request.inspection) return fail("Design changed; inspect the export again");
  return {};
}

// The export of `d`, checked against its inspection already.
Result<PreparedExport> build_export(
    const model::Document& d, const ManualExportRequest& request, const AssetReader& read,
    const std::function<Result<std::filesystem::path>()>& renderer_root) {
  // The reader records every project asset it hands out, by digest.
  std::map<std::string, nlohmann::ordered_json> used;
  AssetReader recording = [&](const model::Asset& asset) -> Result<std::string> {
    // Read before the entry is made: a failed read returns at once and leaves nothing in the
    // manifest.
    std::string bytes = VOK_TRY(read(asset));
    nlohmann::ordered_json entry;
    entry["digest"] = asset.digest;
    entry["media_type"] = asset.media_type;
    entry["byte_count"] = asset.byte_count;
    entry["source"] = nullable(asset.source);
    entry["attribution"] = nullable(asset.attribution);
    entry["license"] = nullable(asset.license);
    entry["embedding_allowed"] = asset.embedding_allowed
                                     ? nlohmann::ordered_json(*asset.embedding_allowed)
                                     : nlohmann::ordered_json(nullptr);
    // Keyed by digest, so two assets with the same bytes share one entry and the later one's
    // source and licence stand. The map also puts the assets in digest order.
    used[asset.digest] = std::move(entry);
    return bytes;
  };
  // Reads the recorded assets at the time of the call, so calling it before the bundle or plan
  // exists would give an empty list.
  auto manifest_of = [&](bool png, const std::vector<std::string>* warnings) {
    nlohmann::ordered_json m;
    m["document_id"] = d.document_id;
    m["revision"] = d.revision;
    m["document_digest"] = request.inspection.document_digest;
    m["screen_id"] = request.screen_id;
    m["format"] = png ? "png" : "svg";
    if (png) m["scale"] = request.scale;
    // Created as an object so that a screen without assets gives {} and not null.
    nlohmann::ordered_json assets = nlohmann::ordered_json::object();
    for (auto& [digest, entry] : used) assets[digest] = entry;
    m["assets"] = std::move(assets);
    if (warnings) m["warnings"] = *warnings;
    return m.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };

  if (request.format == "svg") {
    const vok_design::components::Address address{{}, request.screen_id};
    SvgBundle svg = VOK_TRY(svg_bundle(d, request.screen_id, address, request.width,
                                       request.inspection.theme, recording));
    // The bundle reports what it was made from, and a difference from the request stops the export
    // before its files are labelled with the wrong identity.
    if (svg.document_id != d.document_id || svg.revision != d.revision ||
        svg.document_digest != request.inspection.document_digest ||
        svg.screen_id != request.screen_id || svg.address != address ||
        svg.width != request.width || svg.theme != request.inspection.theme) {
      return fail("SVG export identity changed");
    }
    PreparedSvg out;
    out.request = request;
    out.files[request.screen_id + ".svg"] = std::move(svg.svg);
    // Notices go under licenses/, which keeps them apart from the screen's own file at the top
    // level.
    for (auto& [name, bytes] : svg.notices) out.files["licenses/" + name] = std::move(bytes);
    // Has to come before the warnings are moved on the next line, because the manifest reads them
    // through the pointer.
    out.manifest = manifest_of(false, &svg.warnings);
    out.warnings = std::move(svg.warnings);
    return out;
  }
  PngRenderPlan plan = VOK_TRY(png_render_plan(d, request.screen_id, request.width, request.height,
                                               request.scale, request.inspection.theme, recording));
  PreparedPng out;
  // The plan above has already pulled the assets through the recording reader. Warnings are left
  // out of this manifest and carried in the result instead.
  out.manifest = manifest_of(true, nullptr);
  // Asked for on the PNG path only; an SVG export succeeds without a renderer.
  out.renderer_root = VOK_TRY(renderer_root());
  out.plan = std::move(plan);
  out.request = request;
  out.warnings = request.inspection.warnings;
  return out;
}

}  // namespace

// Same check and build as prepare, with the document, reader and renderer root supplied by the
// caller instead of a project workspace.
Result<PreparedExport> prepare_document_for_testing(
    const model::Document& d, const ManualExportRequest& request, const AssetReader& read,
    const std::function<Result<std::filesystem::path>()>& renderer_root) {
  VOK_TRY(check_inspected(d, request));
  return build_export(d, request, read, renderer_root);
}

Result<PreparedExport> prepare(const vok_design::core_source::CoreSource& source,
                               const ManualExportRequest& request) {
  // Repeated from check_inspected so that a bad screen or format is refused before the project is
  // read.
  if (!screen_identity(request.screen_id) || (request.format != "svg" && request.format != "png")) {
    return fail("Choose PNG or SVG and a screen");
  }
  const std::string& project = source.owner();
  // Read as the inspection reads it: a design is exported while Design Studio is switched off.
  auto snapshot =
      vok_design::project::read_v2_snapshot(source, project, request.inspection.document_id, false);
  if (!snapshot) return std::unexpected(snapshot.error().error());
  const model::Document& document = snapshot->document;
  VOK_TRY(check_inspected(document, request));
  vok_os::fs::File workspace = VOK_TRY(source.workspace().open(project));
  VOK_TRY(source.workspace().verify(project, workspace));
  // Refers to the local workspace handle, which stays open until build_export has returned.
  AssetReader read = [&](const model::Asset& asset) -> Result<std::string> {
    return vok_design::atomic::read_project_asset(workspace, asset.path, asset.byte_count,
                                                  asset.digest);
  };
  // The workspace is verified again at the moment the root is requested, which on the PNG path is
  // after the assets were read.
  std::function<Result<std::filesystem::path>()> root = [&]() -> Result<std::filesystem::path> {
    VOK_TRY(source.workspace().verify(project, workspace));
    return source.workspace().renderer_root();
  };
  PreparedExport prepared = VOK_TRY(build_export(document, request, read, root));
  // The SVG path never calls root, so its check after the asset reads happens here; PNG has had
  // its own there.
  if (std::holds_alternative<PreparedSvg>(prepared))
    VOK_TRY(source.workspace().verify(project, workspace));
  return prepared;
}

}  // namespace vok_design_export
