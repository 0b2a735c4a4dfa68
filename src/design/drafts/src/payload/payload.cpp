// The saved edit's payload: its record codecs (objects only, unknown keys refused, null read
// as absent for the optional members) and the checks of `validate`, in their fixed order, the
// first failure ending the call.
#include "vok_design_drafts/payload/payload.hpp"

#include <cmath>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/model/canonical.hpp"
#include "vok_design/model/unique_json.hpp"
#include "vok_design_drafts/files/retained_assets.hpp"
#include "vok_design_drafts/files/staged_image.hpp"

namespace vok_design_drafts {

namespace json = vok_core::json;
namespace model = vok_design::model;

namespace {

constexpr json::Policy kPayloadPolicy{.refuse_unknown_keys = true};

constexpr auto kLocationTable = json::record<DraftLocation>(
    "struct DraftLocation", kPayloadPolicy, json::field("runtime", &DraftLocation::runtime),
    json::field("project", &DraftLocation::project),
    json::field("session", &DraftLocation::session));

constexpr auto kSnapshotTable = json::record<Snapshot>(
    "struct Snapshot", kPayloadPolicy, json::field("document", &Snapshot::document),
    json::field("editable", &Snapshot::editable), json::field("undo", &Snapshot::undo),
    json::field("redo", &Snapshot::redo));

constexpr auto kIntentTable = json::record<ImageIntent>(
    "struct ImageIntent", kPayloadPolicy, json::field("command_id", &ImageIntent::command_id),
    json::field("asset_id", &ImageIntent::asset_id), json::field("node_id", &ImageIntent::node_id),
    json::field("parent_id", &ImageIntent::parent_id), json::field("x", &ImageIntent::x),
    json::field("y", &ImageIntent::y));

constexpr auto kPendingImageTable = json::record<PendingImage>(
    "struct PendingImage", kPayloadPolicy, json::field("digest", &PendingImage::digest),
    json::field("data", &PendingImage::data),
    json::field("intent", &PendingImage::intent).optional());

constexpr auto kDraftTable = json::record<Draft>(
    "struct Draft", kPayloadPolicy, json::field("location", &Draft::location),
    json::field("document", &Draft::document), json::field("command", &Draft::command),
    json::field("history_command", &Draft::history_command).optional(),
    json::field("pending_image", &Draft::pending_image).optional(),
    json::field("remote", &Draft::remote), json::field("alternates", &Draft::alternates),
    json::field("checkpoint", &Draft::checkpoint).optional(),
    json::field("asset_checkpoints", &Draft::asset_checkpoints).optional());

// No character below U+0020 and none of U+007F to U+009F.
bool printable_session(std::string_view s) {
  // UTF-8 writes U+0080 to U+009F as the byte C2 followed by 80 to 9F, hence the look at two
  // bytes. C2 85 is refused, while C2 A0, the no-break space, passes.
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// Screens and containers are the kinds accepted as the parent of an inserted image; validate
// refuses an intent that names another kind.
bool holds_children(const model::Node& node) {
  return std::holds_alternative<model::NodeKind::Screen>(node.kind.value) ||
         std::holds_alternative<model::NodeKind::Container>(node.kind.value);
}

Status add_document_assets(RetainedSet& set, const model::Document& d) {
  for (const auto& [id, asset] : d.assets) VOK_TRY(add_asset(set, asset));
  return {};
}

}  // namespace

VOK_JSON_CODEC_FROM(DraftLocation, kLocationTable)
VOK_JSON_CODEC_FROM(Snapshot, kSnapshotTable)
VOK_JSON_CODEC_FROM(ImageIntent, kIntentTable)
VOK_JSON_CODEC_FROM(PendingImage, kPendingImageTable)
VOK_JSON_CODEC_FROM(Draft, kDraftTable)

vok_core::json::Status Bounded::write(std::string_view bytes) {
  // Comparing with the room left avoids a sum that could overflow. With 10 bytes left, a write of
  // 11 fails and appends nothing, so the held text stays within the limit and the subtraction
  // cannot wrap.
  if (bytes.size() > kMostDraftJson - bytes_.size())
    return std::unexpected(json::Error::io("Saved edit exceeds its size limit"));
  bytes_.append(bytes);
  return {};
}

// The limit acts while the value is being encoded, so an oversized one stops at the write that
// would cross it instead of being built whole and measured afterwards.
Result<std::string> bounded_text(const vok_core::json::Value& value) {
  Bounded sink;
  if (auto written = json::write_to(sink, value); !written) return fail(written.error().message());
  return std::move(sink).take();
}

Result<Draft> parse_bounded(std::string_view bytes) {
  // Tested before parsing, so an oversized text costs no parse.
  if (bytes.size() > kMostDraftJson) return fail("Saved edit exceeds its size limit");
  const json::Doc doc = VOK_TRY(model::unique_json(bytes));
  auto draft = model::read_parsed<Draft>(doc);
  if (!draft) return std::unexpected(Error("Invalid saved edit: " + draft.error().message()));
  return std::move(*draft);
}

// Used for the draft's own document and for each other saved version. The draft's own is compared
// with its own identity, which cannot differ; the comparison matters for the remote and alternate
// versions.
Status validate_document(const model::Document& d, std::string_view document_id) {
  if (d.document_id != document_id) return fail("Saved versions belong to different designs");
  VOK_TRY(d.validate());
  // The canonical text is written only to be measured. The budget starts afresh in each call, so
  // one version's size does not reduce what another may use.
  std::uint64_t left = kMostVersionDocument;
  model::BudgetSink budget(left, "Saved design exceeds its size limit");
  if (!model::write_canonical(budget, d)) return fail("Saved design exceeds its size limit");
  return {};
}

// Checks a parsed draft and gathers what storing it needs: its text, its document identity, its
// assets with their total size, and its asset checkpoints. The output is filled only after the
// checks on the draft's parts have passed.
Result<ValidatedDraft> validate(const Draft& draft, std::string_view runtime,
                                std::string_view project) {
  const DraftLocation& at = draft.location;
  // Runtime and project must equal the caller's exactly, so an edit saved for one project is
  // refused in another. The counts are bounded here because the loops below depend on them.
  if (at.runtime != runtime || at.project != project || at.session.size() > kMostSession ||
      !printable_session(at.session) || draft.alternates.size() > kMostAlternates ||
      draft.asset_checkpoints.size() > kMostAssetCheckpoints)
    return fail("Saved edit location or version count is invalid");
  const model::Document& d = draft.document;
  VOK_TRY(validate_document(d, d.document_id));

  if (const auto& image = draft.pending_image) {
    // A staged image needs a checkpoint and cannot share the draft with a command, a history
    // command, a remote version or alternates. The length of its text is bounded here, ahead of
    // the decoding further down.
    if (!draft.checkpoint || draft.command || draft.history_command || draft.remote ||
        !draft.alternates.empty() || image->data.size() > kMostStagedImageText ||
        !valid_digest(image->digest))
      return fail("Invalid staged image");
    // The intent is optional. When present, its asset and node identities must still be free in
    // the document, while its parent must already exist there.
    if (const auto& intent = image->intent) {
      const bool ids = vok_design::encoding::valid_id(intent->command_id) &&
                       vok_design::encoding::valid_id(intent->asset_id) &&
                       vok_design::encoding::valid_id(intent->node_id) &&
                       vok_design::encoding::valid_id(intent->parent_id);
      // The bound is inclusive and holds on both sides of zero; NaN and the infinities are
      // refused.
      const auto near = [](double v) {
        return std::isfinite(v) && std::fabs(v) <= kMostIntentCoordinate;
      };
      if (!ids || d.assets.contains(intent->asset_id) || d.nodes.contains(intent->node_id) ||
          !near(intent->x) || !near(intent->y))
        return fail("Invalid image insertion intent");
      const auto parent = d.nodes.find(intent->parent_id);
      if (parent == d.nodes.end()) return fail("Image parent is missing");
      if (!holds_children(parent->second)) return fail("Image parent cannot contain objects");
    }
    // Decoding and hashing the image is the costly step, so it waits until the cheap tests have
    // passed.
    if (VOK_TRY(verify_staged_image(image->data)) != image->digest)
      return fail("Staged image content changed");
  }

  // Collects the assets of the document, of the command and of the other versions; their total is
  // only tested at the end.
  RetainedSet retained;
  VOK_TRY(add_document_assets(retained, d));

  if (draft.command && draft.history_command) return fail("Saved edit has more than one command");
  // A history command must start from the revision held in the draft: with the document at
  // revision 7, a base of 7 passes and 6 is refused.
  if (const auto& h = draft.history_command) {
    if (h->document_id != d.document_id || h->base_revision != d.revision ||
        !vok_design::encoding::valid_id(h->command_id) ||
        !vok_design::encoding::valid_id(h->target_id))
      return fail("Saved history command does not match its design");
  } else if (const auto& c = draft.command) {
    if (c->document_id != d.document_id || c->base_revision != d.revision)
      return fail("Saved command does not match its design");
    (void)VOK_TRY(model::apply(d, *c));  // the command must still apply to its base
    // The document that apply returns is dropped, so assets the command would set are not among
    // those gathered from the base and must be added here.
    for (const model::Operation& op : c->operations)
      if (const auto* set = std::get_if<model::Operation::SetAsset>(&op.value))
        VOK_TRY(add_asset(retained, set->asset));
  } else if (!draft.checkpoint && !draft.remote && draft.alternates.empty()) {
    // Reached with neither command present. A checkpoint, a remote version or an alternate is then
    // enough to justify the saved edit, and a staged image always passes because it requires a
    // checkpoint.
    return fail("There is no unsaved edit or conflict");
  }

  for (std::size_t i = 0; i < draft.asset_checkpoints.size(); ++i) {
    const std::string& id = draft.asset_checkpoints[i];
    bool repeated = false;
    // Compares with the earlier entries only: in the list A, B, A the third entry meets the first
    // and is refused. The pairwise search stays small because the count was bounded above.
    for (std::size_t j = 0; j < i; ++j) repeated = repeated || draft.asset_checkpoints[j] == id;
    if (!valid_identity(id) || repeated) return fail("Invalid asset checkpoints");
  }

  // Holds pointers into the draft, which outlives this list, so no version is copied. The remote
  // comes first, and its failure is therefore reported before an alternate's.
  std::vector<const Snapshot*> versions;
  if (draft.remote) versions.push_back(&*draft.remote);
  for (const Snapshot& s : draft.alternates) versions.push_back(&s);
  for (const Snapshot* s : versions) {
    VOK_TRY(validate_document(s->document, d.document_id));
    // An absent undo or redo is fine; one that is present must be a valid identity.
    if ((s->undo && !vok_design::encoding::valid_id(*s->undo)) ||
        (s->redo && !vok_design::encoding::valid_id(*s->redo)))
      return fail("Saved history identity is invalid");
    VOK_TRY(add_document_assets(retained, s->document));
  }

  ValidatedDraft out;
  for (const auto& [key, asset] : retained) {
    // Subtracting from the limit keeps the sum from overflowing. With a limit of 100 and 70
    // counted, an asset of 30 is accepted and one of 31 refused.
    if (asset.byte_count > kMostRetainedTotal - out.asset_bytes)
      return fail("Saved assets exceed their size limit");
    out.asset_bytes += asset.byte_count;
    out.assets.push_back(asset);
  }
  // The draft is encoded anew and measured again, because this text can differ in length from the
  // one it was parsed from.
  auto encoded = json::to_text(draft);
  if (!encoded) return std::unexpected(Error(encoded.error().message()));
  if (encoded->size() > kMostDraftJson) return fail("Saved edit exceeds its size limit");
  out.json = std::move(*encoded);
  out.document_id = d.document_id;
  out.asset_checkpoints = draft.asset_checkpoints;
  return out;
}

// The returned function owns its copies of both strings, so it can outlive this call. It parses
// first and validates second, and an error from either is its result.
DraftValidator payload_validator(std::string runtime, std::string project) {
  return [runtime = std::move(runtime),
          project = std::move(project)](std::string_view json) -> Result<ValidatedDraft> {
    const Draft draft = VOK_TRY(parse_bounded(json));
    return validate(draft, runtime, project);
  };
}

}  // namespace vok_design_drafts
