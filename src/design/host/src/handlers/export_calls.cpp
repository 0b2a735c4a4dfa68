// The person's export of one screen: "reduzuv.design_render_export", a ZIP archive of a PNG
// image or an SVG bundle with its manifest, answered inline with its receipt, at most two at a
// time in the process.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "handlers/call_list.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_design/model/receipt.hpp"
#include "vok_design_export/bundle/bundle.hpp"
#include "vok_design_export/exports/manual_export.hpp"
#include "vok_design_render/render/render.hpp"
#include "vok_net/base64.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_design_host::calls {

namespace {

namespace model = vok_design::model;
namespace exports = vok_design_export;

// 64 MiB, measured on the archive before encoding. At this limit the base64 text in the answer is
// 89,478,488 characters long.
constexpr std::size_t kMostArchive = 67'108'864;

// The rendered image is the plan's: its design, revision and screen, its size at the scale,
// and the digest of its bytes.
bool verified(const exports::PngRenderPlan& plan, const vok_design_render::RenderedPng& image) {
  // The sizes are widened to 64 bits before multiplying, so a large width times the scale does not
  // wrap in a narrower type. A plan 390 wide at scale 2 needs an image 780 wide. The digest is
  // computed from the bytes received, and last, so a mismatch above saves the hashing.
  return image.document_id == plan.document_id && image.revision == plan.revision &&
         image.document_digest == plan.document_digest && image.screen_id == plan.screen_id &&
         std::uint64_t{image.width} == std::uint64_t{plan.width} * plan.scale &&
         std::uint64_t{image.height} == std::uint64_t{plan.height} * plan.scale &&
         vok_core::hash::sha256_hex(image.png) == image.sha256;
}

Result<Value> render_export_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                               const Value& params, const vok_os::sync::CancelToken& cancel) {
  const auto engine = VOK_TRY(engine_check(state));
  const auto request = VOK_TRY(record<exports::ManualExportRequest>(params));
  // Does not wait: when no permit is free the call is refused at once. The permit is taken after
  // the request was read, so a malformed one does not occupy a place, and it is held through
  // rendering, packing and encoding.
  auto permit = export_reads().try_acquire();
  if (!permit) return vok_design::fail("Export is busy");
  VOK_TRY(ensure_namespace(*engine, ctx.project.id.str()));
  const CoreSource source = VOK_TRY(open_source(engine, ctx.project.id.str()));
  const exports::PreparedExport prepared = VOK_TRY(exports::prepare(source, request));
  exports::HtmlBundle bundle;
  // The request's design and revision stand for an SVG export; the PNG branch replaces them with
  // those of the plan its image was verified against.
  bundle.document_id = request.inspection.document_id;
  bundle.revision = request.inspection.revision;
  std::string manifest;
  std::vector<std::string> warnings;
  if (const auto* png = std::get_if<exports::PreparedPng>(&prepared)) {
    // A caller that goes away stops the render, and its permit is free for the next.
    auto signal = std::make_shared<vok_design_render::CancelSignal>();
    const vok_os::sync::Waker gone = cancel.on_cancel([signal] { signal->cancel(); });
    auto image = vok_design_render::render_owned(png->plan, png->renderer_root, std::nullopt,
                                                 std::move(signal));
    if (!image) return std::unexpected(image.error());
    if (!verified(png->plan, *image))
      return vok_design::fail("Rendered image could not be verified");
    bundle.document_id = png->plan.document_id;
    bundle.revision = png->plan.revision;
    // Moved out after the check, since `verified` needs the bytes in place.
    bundle.files[request.screen_id + ".png"] = std::move(image->png);
    manifest = png->manifest;
    warnings = png->warnings;
  } else {
    // `prepared` is const, so the files are copied. Nothing is rendered here, and this branch does
    // not watch `cancel`.
    const auto& svg = std::get<exports::PreparedSvg>(prepared);
    bundle.files = svg.files;
    manifest = svg.manifest;
    warnings = svg.warnings;
  }
  // Added after the screen's files, with the manifest text parsed and written again with an indent
  // of two.
  bundle.files["manifest.json"] = Value::parse(manifest).dump(2);
  const std::string archive = VOK_TRY(exports::archive(bundle));
  if (archive.size() > kMostArchive) return vok_design::fail("Export exceeds 64 MB");
  const std::string digest = vok_core::hash::sha256_hex(archive);
  // Screen "home" in format "png" gives "home-png.zip".
  const std::string filename = request.screen_id + "-" + request.format + ".zip";
  model::ExportReceipt receipt;
  receipt.document_id = bundle.document_id;
  receipt.revision = bundle.revision;
  // Any format other than "png" is recorded as SVG.
  receipt.format = request.format == "png" ? model::ExportFormat::png : model::ExportFormat::svg;
  receipt.outputs.push_back(model::ExportOutput{filename, std::nullopt, digest});
  receipt.warnings = std::move(warnings);
  receipt.status = model::ExportStatus::complete;
  // The receipt is validated once all its fields are set, before it is turned into JSON and
  // answered.
  VOK_TRY(receipt.validate());
  // The digest and the size describe the raw archive, so a receiver must decode the base64 before
  // comparing either.
  return vok_host::answers::of(
      kExported, Exported{VOK_TRY(vok_core::json::to_value(receipt)), receipt.document_id,
                          receipt.revision, request.screen_id, request.format, "application/zip",
                          filename, digest, archive.size(), vok_net::base64(archive)});
}

}  // namespace

vok_host::Result<Value> render_export(const ToolState& state,
                                      const vok_host::ProjectHandlerCtx& ctx, const Value& params,
                                      const vok_os::sync::CancelToken& cancel) {
  return answered(render_export_of(state, ctx, params, cancel));
}

}  // namespace vok_design_host::calls
