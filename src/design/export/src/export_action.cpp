/*
 * Builds the zip archive of an HTML export and records the export once, as a receipt in the
 * owner's store. html_export_archive makes the bytes and their hash, commit_export stores them and
 * then writes the receipt and its publication in one guarded write, and prior_receipt finds that
 * receipt again when the same export_id comes back. The epoch given to commit_export has to come
 * from export_watch_epoch before the design is read, or a change made in between goes unnoticed.
 */
#include "vok_design_export/export_action.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_store/store.hpp"

namespace vok_design_export {

namespace json = vok_core::json;
using vok_design::fail;

namespace {

// Unknown keys and the array form are refused, so a request or stored receipt with an unexpected
// field fails to decode instead of quietly losing it.
constexpr json::Policy kActionPolicy{.refuse_unknown_keys = true, .accept_array_form = false};

constexpr auto kRequestTable =
    json::record<HtmlExportRequest>("struct HtmlExportRequest", kActionPolicy,
                                    json::field("export_id", &HtmlExportRequest::export_id),
                                    json::field("inspection", &HtmlExportRequest::inspection));

// Used in both directions: commit_export encodes with it and prior_receipt decodes with it.
// Renaming or removing a key makes receipts already stored undecodable, since their old key is
// then unknown.
constexpr auto kReceiptTable =
    json::record<ExportReceiptRecord>("struct ExportReceiptRecord", kActionPolicy,
                                      json::field("project", &ExportReceiptRecord::project),
                                      json::field("owner", &ExportReceiptRecord::owner),
                                      json::field("export_id", &ExportReceiptRecord::export_id),
                                      json::field("invocation", &ExportReceiptRecord::invocation),
                                      json::field("inspection", &ExportReceiptRecord::inspection),
                                      json::field("artifact_id", &ExportReceiptRecord::artifact_id),
                                      json::field("byte_count", &ExportReceiptRecord::byte_count));

}  // namespace

VOK_JSON_CODEC_FROM(HtmlExportRequest, kRequestTable)
VOK_JSON_CODEC_FROM(ExportReceiptRecord, kReceiptTable)

Result<PublishedArchive> html_export_archive(const vok_design::model::Document& d,
                                             const HtmlExportRequest& request,
                                             const AssetReader& read) {
  // The bundle is made afresh from the document and has to match the request's inspection, so a
  // design that moved on since it was inspected ends here with an error.
  HtmlBundle bundle = VOK_TRY(html_bundle_matching_inspection(d, request.inspection, read));
  std::string bytes = VOK_TRY(archive(bundle));
  // The limit applies to the finished zip, not to the sum of its files; an archive of exactly the
  // limit passes.
  if (bytes.size() > kMostExportArchiveBytes) return fail("HTML export exceeds its size limit");
  PublishedArchive out;
  // Hashed before the bytes are moved out below. commit_export compares this id with the one the
  // blob store returns.
  out.artifact_id = vok_core::hash::blake3_hex(bytes);
  out.name = d.document_id + ".zip";
  out.bytes = std::move(bytes);
  return out;
}

std::string receipt_output(const ExportReceiptRecord& receipt) {
  // The ordered variant keeps insertion order, so the keys come out in the order written here and
  // not alphabetically.
  nlohmann::ordered_json out;
  out["document_id"] = receipt.inspection.document_id;
  out["revision"] = receipt.inspection.revision;
  out["format"] = "html";
  out["artifact_id"] = receipt.artifact_id;
  // The artifact id is already the BLAKE3 hex of the archive, so the digest repeats it.
  out["digest"] = receipt.artifact_id;
  out["digest_algorithm"] = "blake3";
  out["warnings"] = receipt.inspection.warnings;
  out["status"] = "complete";
  // An indent of -1 gives compact text on one line. The replace handler puts U+FFFD where a string
  // holds invalid UTF-8; the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status receipt_matches(const ExportReceiptRecord& receipt, std::string_view owner,
                       std::string_view project, const HtmlExportRequest& request) {
  // The whole inspection is compared. A receipt made for one revision therefore refuses the same
  // export_id sent with another revision, even if the rest agrees.
  if (receipt.owner != owner || receipt.project != project ||
      receipt.export_id != request.export_id || receipt.inspection != request.inspection) {
    return fail("Export identity was already used");
  }
  return {};
}

// Gives an empty optional when the identity is unused, the receipt when it agrees with both the
// request and its publication, and an error otherwise.
Result<std::optional<ExportReceiptRecord>> prior_receipt(
    const vok_design::core_source::CoreSource& source, std::string_view project,
    const HtmlExportRequest& request) {
  const std::string& owner = source.owner();
  // The id is made from owner and export_id without the project. The same export_id used in a
  // second project of this owner finds the same record and is then refused by receipt_matches.
  const std::string id = VOK_TRY(vok_design::core_source::record_id({owner, request.export_id}));
  // The bound of 131072 bytes equals max_value_bytes in commit_export; keep the two together, or a
  // receipt could be written that cannot be read back.
  auto stored =
      source.store().guarded().get_in_scope_bounded(kExportReceiptKind, id, owner, 131072);
  if (!stored) return std::unexpected(vok_design::Error(stored.error().message()));
  if (!*stored) return std::optional<ExportReceiptRecord>();
  auto receipt = json::from_value<ExportReceiptRecord>(**stored);
  if (!receipt) {
    return std::unexpected(
        vok_design::Error(fmt::format("Invalid export receipt: {}", receipt.error().message())));
  }
  VOK_TRY(receipt_matches(*receipt, owner, project, request));
  auto loaded = source.store().guarded().load_publication(project, receipt->invocation);
  if (!loaded) return std::unexpected(vok_design::Error(loaded.error().message()));
  if (!*loaded) return fail("Export publication is missing");
  const vok_store::LoadedOutputPublication& publication = **loaded;
  if (!publication.published) return fail("Export is unavailable in this project");
  // Receipt and publication copy are compared as JSON text. A failed conversion counts as no
  // match, so two failures are not taken for equality.
  const auto stored_text = json::to_text(**stored);
  bool listed = false;
  for (const auto& record : publication.published->records) {
    if (record.kind != kExportReceiptKind || record.id != id) continue;
    const auto text = json::to_text(record.value);
    listed = listed || (text && stored_text && *text == *stored_text);
  }
  // The publication must belong to this owner, hold exactly one artifact with the receipt's id and
  // size, and list the very record that was read. The blob itself is not opened here.
  if (publication.published->scope != owner || publication.artifacts.size() != 1 ||
      publication.artifacts[0].id.str() != receipt->artifact_id ||
      publication.artifacts[0].size != receipt->byte_count || !listed) {
    return fail("Export receipt does not match its publication");
  }
  return std::optional<ExportReceiptRecord>(std::move(*receipt));
}

const std::vector<std::string>& export_watch_kinds() {
  // Built once and returned by reference. Registration, epoch read and write condition share this
  // list, so they cannot drift apart.
  static const std::vector<std::string> kinds = {"design.format", "design.index",
                                                 "design.authority_v2"};
  return kinds;
}

Result<std::uint64_t> export_watch_epoch(const vok_design::core_source::CoreSource& source) {
  auto guarded = source.store().guarded();
  // The watch is registered before its epoch is read, so the number returned belongs to a watch
  // that already exists.
  auto registered = guarded.register_watch(source.owner(), export_watch_kinds());
  if (!registered) return std::unexpected(vok_design::Error(registered.error().message()));
  auto epoch = guarded.watched_epoch(source.owner(), export_watch_kinds());
  if (!epoch) return std::unexpected(vok_design::Error(epoch.error().message()));
  return *epoch;
}

// An error means a step failed; the bool is the store's own answer to the guarded write and must
// be checked as well.
Result<bool> commit_export(const vok_design::core_source::CoreSource& source,
                           std::string_view project, const HtmlExportRequest& request,
                           const vok_core::Invocation& observed, const PublishedArchive& archive,
                           std::uint64_t epoch) {
  const vok_store::Store& store = source.store();
  const std::string& owner = source.owner();
  // The blob first: a failed commit leaves at most an unreferenced blob, never a receipt
  // without its archive.
  auto id = store.blobs().put(archive.bytes);
  if (!id) return std::unexpected(vok_design::Error(id.error().message()));
  // Catches an archive whose id does not belong to its bytes before a receipt can name it.
  if (id->str() != archive.artifact_id) return fail("Export artifact is unavailable");
  const vok_core::Artifact artifact = vok_core::Artifact::create(
      *id, vok_core::ArtifactKind(vok_core::ArtifactKind::Fixed::Binary), archive.name,
      archive.bytes.size(), vok_core::artifact::Produced{observed.id});
  // The values are positional and several are strings, so two swapped ones would still compile.
  const ExportReceiptRecord receipt{std::string(project), owner,
                                    request.export_id,    observed.id.str(),
                                    request.inspection,   archive.artifact_id,
                                    archive.bytes.size()};
  auto receipt_value = json::to_value(receipt);
  if (!receipt_value) return std::unexpected(vok_design::Error(receipt_value.error().message()));
  auto output = json::from_text<json::Value>(receipt_output(receipt));
  if (!output) return std::unexpected(vok_design::Error(output.error().message()));
  // A copy is completed because prepare_publication needs both the state observed and the state
  // after it.
  vok_core::Invocation completed = observed;
  completed.produced.push_back(*id);
  completed.mark_ok(std::move(*output));
  auto prepared = store.guarded().prepare_publication(project, observed, completed, {artifact});
  if (!prepared) return std::unexpected(vok_design::Error(prepared.error().message()));
  // Derived exactly as in prior_receipt; a different derivation would hide the receipt from
  // retries.
  const std::string record =
      VOK_TRY(vok_design::core_source::record_id({owner, request.export_id}));
  // Receipt, publication and watch condition travel in one write, so the receipt is not recorded
  // apart from its publication. The total limit equals eight values of the largest size: 8 x
  // 131072 = 1048576.
  vok_store::GuardedWrite write{
      .updates = {{std::string(kExportReceiptKind), record, owner, std::move(*receipt_value),
                   std::nullopt}},
      .limits = {.max_value_bytes = 131072, .max_total_bytes = 1048576, .max_items = 8},
      .watch = vok_store::WatchCondition{owner, export_watch_kinds(), epoch},
      .publication = vok_store::PublicationWrite{std::move(*prepared),
                                                 {{std::string(kExportReceiptKind), record}}}};
  auto applied = store.guarded().write(write);
  if (!applied) return std::unexpected(vok_design::Error(applied.error().message()));
  return *applied;
}

}  // namespace vok_design_export
