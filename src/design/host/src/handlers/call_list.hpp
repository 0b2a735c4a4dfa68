// The design host calls, each given the tool state, the call's project and its params.
#pragma once

#include "calls/calls.hpp"

namespace vok_os::sync {
// Named only by reference below, so a declaration is enough; a source that uses the token needs
// its full definition.
class CancelToken;
}  // namespace vok_os::sync

namespace vok_design_host::calls {

using Call = vok_host::Result<Value> (*)(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                         const Value&);
// A call that stops its work when its caller goes away.
using CancellableCall = vok_host::Result<Value> (*)(const ToolState&,
                                                    const vok_host::ProjectHandlerCtx&,
                                                    const Value&, const vok_os::sync::CancelToken&);

// status_calls.cpp
vok_host::Result<Value> status(const ToolState&, const vok_host::ProjectHandlerCtx&, const Value&);
// The declarations here keep the parameters of Call, so their addresses fit that pointer type.
// render_export takes a cancel token as well and fits CancellableCall instead.
vok_host::Result<Value> set_enabled(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                    const Value&);
vok_host::Result<Value> list(const ToolState&, const vok_host::ProjectHandlerCtx&, const Value&);
vok_host::Result<Value> create(const ToolState&, const vok_host::ProjectHandlerCtx&, const Value&);

// edit_calls.cpp
vok_host::Result<Value> command(const ToolState&, const vok_host::ProjectHandlerCtx&, const Value&);
vok_host::Result<Value> import_svg(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                   const Value&);
vok_host::Result<Value> inspect_html(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                     const Value&);
vok_host::Result<Value> import_html(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                    const Value&);

// abandon_calls.cpp
vok_host::Result<Value> abandon_manual(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                       const Value&);
// Reads its params as a HistoryCommand where abandon_manual reads a Command. Neither has an answer
// record below: their object is built key by key in abandon_calls.cpp, so a changed key is changed
// there.
vok_host::Result<Value> abandon_history(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                        const Value&);

// draft_calls.cpp
vok_host::Result<Value> draft_save(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                   const Value&);
vok_host::Result<Value> draft_upload_begin(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                           const Value&);
vok_host::Result<Value> draft_upload_chunk(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                           const Value&);
vok_host::Result<Value> draft_upload_finish(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                            const Value&);
vok_host::Result<Value> draft_list(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                   const Value&);
vok_host::Result<Value> draft_open(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                   const Value&);
vok_host::Result<Value> draft_asset(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                    const Value&);
vok_host::Result<Value> draft_remove(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                     const Value&);

// media_calls.cpp
vok_host::Result<Value> font(const ToolState&, const vok_host::ProjectHandlerCtx&, const Value&);
vok_host::Result<Value> inspect_staged_image(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                             const Value&);
vok_host::Result<Value> publish_staged_image(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                             const Value&);
vok_host::Result<Value> image_read(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                   const Value&);
vok_host::Result<Value> inspect_html_export(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                            const Value&);

// prepare_calls.cpp
vok_host::Result<Value> prepare_import(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                       const Value&);
vok_host::Result<Value> projection(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                   const Value&);
vok_host::Result<Value> prepare_detach(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                       const Value&);

// export_calls.cpp
vok_host::Result<Value> render_export(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                      const Value&, const vok_os::sync::CancelToken&);

// open_calls.cpp
vok_host::Result<Value> open(const ToolState&, const vok_host::ProjectHandlerCtx&, const Value&);

// review_calls.cpp
vok_host::Result<Value> history(const ToolState&, const vok_host::ProjectHandlerCtx&, const Value&);
vok_host::Result<Value> proposal(const ToolState&, const vok_host::ProjectHandlerCtx&,
                                 const Value&);
vok_host::Result<Value> keep(const ToolState&, const vok_host::ProjectHandlerCtx&, const Value&);
vok_host::Result<Value> discard(const ToolState&, const vok_host::ProjectHandlerCtx&, const Value&);

// The answers' records, for the declarations.
struct StudioStatus {
  // False until set, so a status left unfilled does not claim that the studio is on.
  bool enabled = false;
  std::uint64_t generation = 0;
  std::string owner;
};
// Each table pairs a JSON key with a member. The quoted key is what the answer carries, so
// renaming a member leaves the answer alone while changing the text changes it for every reader. A
// member added to the struct but not to its table has no entry to be written by.
inline constexpr auto kStatus = vok_host::answers::record<StudioStatus>(
    vok_core::json::field("enabled", &StudioStatus::enabled),
    vok_core::json::field("generation", &StudioStatus::generation),
    vok_core::json::field("owner", &StudioStatus::owner));

struct Enabled {
  // Held as JSON already, so a handler converts its typed receipt first and meets a failed
  // conversion before the answer is put together, as change_of does.
  Value receipt;
  // Three states: true, false, and none for a state that is not given. Testing the optional alone
  // tells whether there is a value, not whether it is true.
  std::optional<bool> enabled;
  std::optional<std::string> unavailable;
};
inline constexpr auto kEnabled =
    vok_host::answers::record<Enabled>(vok_core::json::field("receipt", &Enabled::receipt),
                                       vok_core::json::field("enabled", &Enabled::enabled),
                                       vok_core::json::field("unavailable", &Enabled::unavailable));

// The list sits under a key of its own and is not the bare answer, so further members can be added
// without changing the shape of this one.
struct Listed {
  Value designs;
};
inline constexpr auto kListed =
    vok_host::answers::record<Listed>(vok_core::json::field("designs", &Listed::designs));

struct Created {
  // A whole design, the kind of large member answer_moving is for. The key given to it must be the
  // one in the table, "document", or the moved JSON would land under another name.
  Value document;
};
inline constexpr auto kCreated =
    vok_host::answers::record<Created>(vok_core::json::field("document", &Created::document));

struct HtmlInspection {
  std::string source_digest;
  // An empty vector stands for no warnings; there is no separate none.
  std::vector<std::string> warnings;
};
inline constexpr auto kHtmlInspection = vok_host::answers::record<HtmlInspection>(
    vok_core::json::field("source_digest", &HtmlInspection::source_digest),
    vok_core::json::field("warnings", &HtmlInspection::warnings));

// Repeats the four members of Change, with the same keys, and adds the warnings. The two types are
// not linked, so a member added to Change has to be added here by hand if this answer is to have
// it.
struct HtmlChange {
  Value receipt;
  Value document;
  // None and an empty text are different values here, as in Change, whose targets change_of copies
  // from the snapshot.
  std::optional<std::string> undo;
  std::optional<std::string> redo;
  std::vector<std::string> warnings;
};
inline constexpr auto kHtmlChange =
    vok_host::answers::record<HtmlChange>(vok_core::json::field("receipt", &HtmlChange::receipt),
                                          vok_core::json::field("document", &HtmlChange::document),
                                          vok_core::json::field("undo", &HtmlChange::undo),
                                          vok_core::json::field("redo", &HtmlChange::redo),
                                          vok_core::json::field("warnings", &HtmlChange::warnings));

struct Opened {
  Value document;
  // Starts as false, so an answer whose maker forgets to set it offers no editing.
  bool editable = false;
  std::optional<std::string> undo;
  std::optional<std::string> redo;
  // The type does not tie this to `editable`; the code that fills the record has to keep the two
  // in agreement.
  std::optional<std::string> read_only_reason;
};
inline constexpr auto kOpened = vok_host::answers::record<Opened>(
    vok_core::json::field("document", &Opened::document),
    vok_core::json::field("editable", &Opened::editable),
    vok_core::json::field("undo", &Opened::undo), vok_core::json::field("redo", &Opened::redo),
    vok_core::json::field("read_only_reason", &Opened::read_only_reason));

// Two JSON values side by side. answer_moving moves one member per call, so the other is still
// written through the table.
struct ProposalView {
  Value proposal;
  Value preview;
};
inline constexpr auto kProposalView = vok_host::answers::record<ProposalView>(
    vok_core::json::field("proposal", &ProposalView::proposal),
    vok_core::json::field("preview", &ProposalView::preview));

// ---- the answers of the other calls ----

struct PreparedImport {
  // JSON and not a typed command, so nothing in this record checks its shape.
  Value command;
  std::vector<std::string> warnings;
  std::string format;
};
inline constexpr auto kPreparedImport = vok_host::answers::record<PreparedImport>(
    vok_core::json::field("command", &PreparedImport::command),
    vok_core::json::field("warnings", &PreparedImport::warnings),
    vok_core::json::field("format", &PreparedImport::format));

// A plain aggregate with several texts in a row. If it is filled by position, swapping two of
// them, such as `media_type` and `filename`, still compiles, so the order of members matters to
// whoever builds it.
struct Exported {
  Value receipt;
  std::string document_id;
  std::uint64_t revision = 0;
  std::string screen_id;
  std::string format;
  std::string media_type;
  std::string filename;
  std::string digest;
  // Carried as a number of its own; the record does not work it out from `data`, so both must be
  // set from the same export.
  std::uint64_t byte_count = 0;
  // A text, since JSON has no type for bytes. answer_moving takes only members of type Value, so
  // it cannot be used for this one.
  std::string data;
};
inline constexpr auto kExported = vok_host::answers::record<Exported>(
    vok_core::json::field("receipt", &Exported::receipt),
    vok_core::json::field("document_id", &Exported::document_id),
    vok_core::json::field("revision", &Exported::revision),
    vok_core::json::field("screen_id", &Exported::screen_id),
    vok_core::json::field("format", &Exported::format),
    vok_core::json::field("media_type", &Exported::media_type),
    vok_core::json::field("filename", &Exported::filename),
    vok_core::json::field("digest", &Exported::digest),
    vok_core::json::field("byte_count", &Exported::byte_count),
    vok_core::json::field("data", &Exported::data));

struct Projection {
  std::string document_id;
  // Goes with the id beside it, so a reader can tell which state of the design the resolutions
  // belong to.
  std::uint64_t revision = 0;
  Value resolutions;
};
inline constexpr auto kProjection = vok_host::answers::record<Projection>(
    vok_core::json::field("document_id", &Projection::document_id),
    vok_core::json::field("revision", &Projection::revision),
    vok_core::json::field("resolutions", &Projection::resolutions));

// Like Projection it names the design and its revision, and adds the instance concerned. The
// operations are handed over as JSON in the answer.
struct DetachPlan {
  std::string document_id;
  std::uint64_t revision = 0;
  std::string instance_id;
  Value operations;
};
inline constexpr auto kDetachPlan = vok_host::answers::record<DetachPlan>(
    vok_core::json::field("document_id", &DetachPlan::document_id),
    vok_core::json::field("revision", &DetachPlan::revision),
    vok_core::json::field("instance_id", &DetachPlan::instance_id),
    vok_core::json::field("operations", &DetachPlan::operations));

struct InstalledFont {
  std::string family;
  std::string asset_id;
  // The asset's JSON stands beside its id, so a reader has both without a second call.
  Value asset;
};
inline constexpr auto kInstalledFont = vok_host::answers::record<InstalledFont>(
    vok_core::json::field("family", &InstalledFont::family),
    vok_core::json::field("asset_id", &InstalledFont::asset_id),
    vok_core::json::field("asset", &InstalledFont::asset));

// Describes the image by digest, path and size but carries no bytes of it; ImageRead is the record
// with a `data` member.
struct PublishedImage {
  std::string draft_id;
  std::string document_id;
  std::uint64_t revision = 0;
  std::string digest;
  std::string path;
  std::string media_type;
  // Zero until set, as is the height; the type does not refuse an image without a size.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
inline constexpr auto kPublishedImage = vok_host::answers::record<PublishedImage>(
    vok_core::json::field("draft_id", &PublishedImage::draft_id),
    vok_core::json::field("document_id", &PublishedImage::document_id),
    vok_core::json::field("revision", &PublishedImage::revision),
    vok_core::json::field("digest", &PublishedImage::digest),
    vok_core::json::field("path", &PublishedImage::path),
    vok_core::json::field("media_type", &PublishedImage::media_type),
    vok_core::json::field("width", &PublishedImage::width),
    vok_core::json::field("height", &PublishedImage::height));

// Shares digest, media type and size with PublishedImage, but names an asset of the design where
// that one names a draft and a path.
struct ImageRead {
  std::string document_id;
  std::uint64_t revision = 0;
  std::string asset_id;
  std::string digest;
  std::string media_type;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string data;
};
inline constexpr auto kImageRead = vok_host::answers::record<ImageRead>(
    vok_core::json::field("document_id", &ImageRead::document_id),
    vok_core::json::field("revision", &ImageRead::revision),
    vok_core::json::field("asset_id", &ImageRead::asset_id),
    vok_core::json::field("digest", &ImageRead::digest),
    vok_core::json::field("media_type", &ImageRead::media_type),
    vok_core::json::field("width", &ImageRead::width),
    vok_core::json::field("height", &ImageRead::height),
    vok_core::json::field("data", &ImageRead::data));

// One JSON value under one key, so what the inspection holds can grow without a change to this
// record.
struct ExportInspected {
  Value inspection;
};
inline constexpr auto kExportInspected = vok_host::answers::record<ExportInspected>(
    vok_core::json::field("inspection", &ExportInspected::inspection));

struct DraftNamed {
  std::string draft_id;
};
inline constexpr auto kDraftNamed =
    vok_host::answers::record<DraftNamed>(vok_core::json::field("draft_id", &DraftNamed::draft_id));

// The id as in DraftNamed, with a status beside it.
struct UploadBegun {
  std::string draft_id;
  // A free text: no enumeration limits it here, so a new status needs no change to this record but
  // does reach its readers.
  std::string status;
};
inline constexpr auto kUploadBegun = vok_host::answers::record<UploadBegun>(
    vok_core::json::field("draft_id", &UploadBegun::draft_id),
    vok_core::json::field("status", &UploadBegun::status));

struct ChunkTaken {
  std::string draft_id;
  // Unsigned and 64 bits wide, the same range `whole` accepts from params. It starts at zero,
  // which looks like a real index, so it has to be set.
  std::uint64_t index = 0;
};
inline constexpr auto kChunkTaken =
    vok_host::answers::record<ChunkTaken>(vok_core::json::field("draft_id", &ChunkTaken::draft_id),
                                          vok_core::json::field("index", &ChunkTaken::index));

struct DraftsListed {
  Value drafts;
  // None when there is nothing to give, which spares readers from giving an empty text a special
  // meaning.
  std::optional<std::string> next;
};
inline constexpr auto kDraftsListed =
    vok_host::answers::record<DraftsListed>(vok_core::json::field("drafts", &DraftsListed::drafts),
                                            vok_core::json::field("next", &DraftsListed::next));

struct DraftOpened {
  Value draft;
};
inline constexpr auto kDraftOpened =
    vok_host::answers::record<DraftOpened>(vok_core::json::field("draft", &DraftOpened::draft));

struct AssetBytes {
  // The only member, so the answer by itself does not say which asset or draft it is from; the
  // caller has to remember what it asked for.
  std::string data;
};
inline constexpr auto kAssetBytes =
    vok_host::answers::record<AssetBytes>(vok_core::json::field("data", &AssetBytes::data));

struct DraftRemoved {
  // False until set, so a removal is reported only where the code says so.
  bool removed = false;
};
inline constexpr auto kDraftRemoved = vok_host::answers::record<DraftRemoved>(
    vok_core::json::field("removed", &DraftRemoved::removed));

}  // namespace vok_design_host::calls
