// Fonts, staged images, image reads and the HTML export's inspection: "reduzuv.design_font",
// "reduzuv.design_inspect_staged_image", "reduzuv.design_publish_staged_image",
// "reduzuv.design_image_read" and "reduzuv.design_inspect_html_export".
#include <nlohmann/json.hpp>

#include "handlers/call_list.hpp"
#include "ports/publication_port.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design_drafts/files/retained_assets.hpp"
#include "vok_design_drafts/publish/image_publish.hpp"
#include "vok_design_drafts/store/draft_store.hpp"
#include "vok_design_export/values/inspection.hpp"
#include "vok_design_images/admission.hpp"
#include "vok_design_images/image_inspector.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_net/base64.hpp"

namespace vok_design_host::calls {

namespace {

namespace drafts = vok_design_drafts;
namespace images = vok_design_images;
namespace project = vok_design::project;

// Does not wait: with no permit free the call fails at once. Callers bind the permit to a local,
// which keeps the place taken until their function returns.
Result<vok_os::sync::Semaphore::Permit> image_read_permit() {
  auto permit = image_reads().try_acquire();
  if (!permit) return vok_design::fail("Image reading is busy");
  return std::move(*permit);
}

Result<Value> font_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                      const Value& params) {
  const auto engine = VOK_TRY(engine_check(state));
  const std::string family = VOK_TRY(text(params, "family", "Choose a font"));
  VOK_TRY(ensure_namespace(*engine, ctx.project.id.str()));
  const CoreSource source = VOK_TRY(open_source(engine, ctx.project.id.str()));
  const vok_design::model::Asset asset = VOK_TRY(drafts::publish_font(source, family));
  // The asset identity is built from the digest, so a font with the same digest gets the same
  // identity: digest "ab12..." becomes "font-ab12...".
  return vok_host::answers::of(
      kInstalledFont,
      InstalledFont{family, "font-" + asset.digest, VOK_TRY(vok_core::json::to_value(asset))});
}

// The saved edit named by a staged-image call, checked before any store work.
Result<std::string> staged_id(const Value& params) {
  std::string id = VOK_TRY(text(params, "draft_id", "Saved image identity is required"));
  // Besides being present, the identity must have a valid form, so a malformed one takes no image
  // permit and opens no records.
  if (!vok_design::encoding::valid_id(id)) return vok_design::fail("Invalid saved image identity");
  return id;
}

// Finds the runtime the same way the saved-edit calls do, so both work on the same saved edits.
// The store is built over `source`, so callers declare the source first and keep it in place while
// the store is used.
Result<drafts::DraftStore> draft_store(const std::shared_ptr<const Engine>& engine,
                                       const CoreSource& source) {
  std::string runtime =
      VOK_TRY(source.records().runtime_id(vok_interact::held::runtime_id(*engine)));
  return drafts::DraftStore(source, std::move(runtime));
}

Result<Value> inspect_staged_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                                const Value& params) {
  const auto engine = VOK_TRY(engine_check(state));
  const std::string id = VOK_TRY(staged_id(params));
  const auto permit = VOK_TRY(image_read_permit());
  const CoreSource source = VOK_TRY(open_source(engine, ctx.project.id.str()));
  const drafts::DraftStore store = VOK_TRY(draft_store(engine, source));
  // The edit must pass for the store's runtime and the source's owner before its image is looked
  // at.
  const auto loaded =
      VOK_TRY(store.load_validated(id, drafts::payload_validator(store.runtime(), source.owner())));
  // The loaded edit is JSON text; it is parsed into a Draft to reach the pending image, which is
  // optional.
  const drafts::Draft draft = VOK_TRY(drafts::parse_bounded(loaded.first.json));
  if (!draft.pending_image) return vok_design::fail("Saved image is missing");
  Value out = Value::object();
  out["draft_id"] = id;
  out["document_id"] = draft.document.document_id;
  out["revision"] = draft.document.revision;
  auto inspected = images::inspect_encoded_image(draft.pending_image->data);
  if (!inspected) {
    // Two kinds of failure part here. When inspection itself is unavailable nothing is known about
    // the image, so the call fails. Any other error is a finding about the image and is answered
    // with supported set to false and the reason.
    if (inspected.error().kind == images::EncodedImageError::Kind::unavailable)
      return vok_design::fail(inspected.error().message);
    out["supported"] = false;
    // With no inspection result to draw on, the digest is the one recorded in the saved edit. This
    // answer has no media type, width or height, so readers must look at "supported" first.
    out["digest"] = draft.pending_image->digest;
    out["reason"] = inspected.error().message;
    return out;
  }
  out["supported"] = true;
  out["digest"] = inspected->digest;
  out["media_type"] = std::string(inspected->media_type);
  out["width"] = inspected->width;
  out["height"] = inspected->height;
  return out;
}

Result<Value> publish_staged_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                                const Value& params) {
  const auto engine = VOK_TRY(engine_check(state));
  const std::string id = VOK_TRY(staged_id(params));
  const auto permit = VOK_TRY(image_read_permit());
  // Publishing ensures the project's namespace before opening the source; the inspection above,
  // which publishes nothing, goes without this step.
  VOK_TRY(ensure_namespace(*engine, ctx.project.id.str()));
  const CoreSource source = VOK_TRY(open_source(engine, ctx.project.id.str()));
  const drafts::DraftStore store = VOK_TRY(draft_store(engine, source));
  // publish_image gets the store and the identity, and its result supplies the whole answer.
  const drafts::PublishedImage p = VOK_TRY(drafts::publish_image(store, id));
  return vok_host::answers::of(
      kPublishedImage, PublishedImage{p.draft_id, p.document_id, p.revision, p.digest, p.path,
                                      p.media_type, p.width, p.height});
}

Result<Value> image_read_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                            const Value& params) {
  const auto engine = VOK_TRY(engine_check(state));
  const std::string document_id =
      VOK_TRY(text(params, "document_id", "Design identity is required"));
  const std::string asset_id = VOK_TRY(text(params, "asset_id", "Image identity is required"));
  const std::uint64_t revision = VOK_TRY(whole(params, "revision", "Design revision is required"));
  // Both identities are checked before the permit is taken, so a malformed request does not use up
  // a reading place.
  if (!vok_design::encoding::valid_id(document_id) || !vok_design::encoding::valid_id(asset_id))
    return vok_design::fail("Invalid image identity");
  const auto permit = VOK_TRY(image_read_permit());
  const auto designs = VOK_TRY(open_publication(state, engine, ctx.project.id.str()));
  // A reference into `designs`, which must therefore live until the last use of the workspace
  // below.
  const CoreSource& source = designs->source();
  const auto snapshot = VOK_TRY(designs->snapshot(document_id));
  const auto& document = snapshot.document;
  // Any difference is refused, older or newer: a caller asking for revision 7 of a design now at 8
  // has to reload and does not get an image from another state.
  if (document.revision != revision) return vok_design::fail("Design changed; reload the image");
  auto it = document.assets.find(asset_id);
  if (it == document.assets.end()) return vok_design::fail("Image is missing");
  const vok_design::model::Asset& asset = it->second;
  // Tested on the recorded media type before the workspace is opened, so a font asset is turned
  // away without reading its file.
  if (!asset.media_type.starts_with("image/")) return vok_design::fail("Asset is not an image");
  const vok_os::fs::File workspace = VOK_TRY(source.workspace().open(source.owner()));
  // The opened workspace is verified for its owner before the read and again after it. The second
  // check keeps bytes from being answered if the workspace stopped passing while they were being
  // read.
  VOK_TRY(source.workspace().verify(source.owner(), workspace));
  // A lower-case copy, since the asset belongs to the const snapshot. The retained asset is then
  // requested by path, digest and byte count together.
  std::string digest = asset.digest;
  for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string bytes = VOK_TRY(drafts::read_retained_asset(
      workspace, drafts::RetainedAsset{asset.path, digest, asset.byte_count}));
  VOK_TRY(source.workspace().verify(source.owner(), workspace));
  images::ImageInspection inspected;
  {
    // The inner block gives up this inspection slot as soon as the image is examined, before the
    // comparison and the base64 encoding. The image-read permit stays held to the end.
    const auto inspection = VOK_TRY(images::acquire_image_inspection());
    inspected = VOK_TRY(images::inspect_image_with_limit(bytes));
  }
  // Compares what the bytes really are with what the design records. The media type must match;
  // width and height are compared when the asset records them, so an asset without a width passes
  // on that point.
  if (inspected.media_type != asset.media_type ||
      (asset.width && *asset.width != inspected.width) ||
      (asset.height && *asset.height != inspected.height))
    return vok_design::fail("Image metadata changed");
  // Type, size and digest come from the inspection of these very bytes and not from the design's
  // record.
  return vok_host::answers::of(
      kImageRead, ImageRead{document_id, revision, asset_id, inspected.digest,
                            std::string(inspected.media_type), inspected.width, inspected.height,
                            vok_net::base64(bytes)});
}

Result<Value> inspect_html_export_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                                     const Value& params) {
  const auto engine = VOK_TRY(engine_check(state));
  const std::string document_id =
      VOK_TRY(text(params, "document_id", "Design identity is required"));
  // Light is the default when the call has no theme. A given theme that cannot be read fails the
  // call and does not fall back to light.
  auto theme = vok_design_export::ExportTheme::light;
  if (const Value* given = member(params, "theme"))
    theme = VOK_TRY(record<vok_design_export::ExportTheme>(*given));
  const auto designs = VOK_TRY(open_publication(state, engine, ctx.project.id.str()));
  // Works on what `shown` returns for the design, and unlike image_read_of takes no revision from
  // the caller. No image permit is needed, as no image bytes are read here.
  const auto snapshot = VOK_TRY(designs->shown(document_id));
  const auto inspection = VOK_TRY(vok_design_export::inspect_html_export(snapshot.document, theme));
  return vok_host::answers::of(kExportInspected,
                               ExportInspected{VOK_TRY(vok_core::json::to_value(inspection))});
}

}  // namespace

// As with the other calls, `answered` converts the inner result for the host; the entry points
// hold no logic of their own.
vok_host::Result<Value> font(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                             const Value& params) {
  return answered(font_of(state, ctx, params));
}

vok_host::Result<Value> inspect_staged_image(const ToolState& state,
                                             const vok_host::ProjectHandlerCtx& ctx,
                                             const Value& params) {
  return answered(inspect_staged_of(state, ctx, params));
}

vok_host::Result<Value> publish_staged_image(const ToolState& state,
                                             const vok_host::ProjectHandlerCtx& ctx,
                                             const Value& params) {
  return answered(publish_staged_of(state, ctx, params));
}

vok_host::Result<Value> image_read(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                                   const Value& params) {
  return answered(image_read_of(state, ctx, params));
}

vok_host::Result<Value> inspect_html_export(const ToolState& state,
                                            const vok_host::ProjectHandlerCtx& ctx,
                                            const Value& params) {
  return answered(inspect_html_export_of(state, ctx, params));
}

}  // namespace vok_design_host::calls
