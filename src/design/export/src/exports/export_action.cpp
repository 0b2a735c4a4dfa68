/*
 * Publishes an HTML export against a live project and answers retries of one already made.
 * publish_html takes the watch epoch and the design records first, builds the archive and stages
 * the write without the project guard, then enters the caller's CommitRunner to take the guard,
 * check that nothing moved and apply the write. resolve_retry follows the same pattern for an
 * existing receipt: a slow check outside the fence and a second lookup inside it. Both need the
 * caller's project lease, which is verified again inside the fence.
 */
#include "vok_design_export/exports/export_action.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_design/atomic/project_files.hpp"
#include "vok_design/atomic/project_lock.hpp"
#include "vok_design/control/authority.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design/project/index.hpp"
#include "vok_design/project/names.hpp"
#include "vok_store/store.hpp"

namespace vok_design_export {

namespace json = vok_core::json;
using vok_design::fail;

namespace {

// Strict on purpose of decoding: an extra key or an array in place of the object is an error, for
// requests and stored receipts alike.
constexpr json::Policy kActionPolicy{.refuse_unknown_keys = true, .accept_array_form = false};

constexpr auto kRequestTable =
    json::record<HtmlExportRequest>("struct HtmlExportRequest", kActionPolicy,
                                    json::field("export_id", &HtmlExportRequest::export_id),
                                    json::field("inspection", &HtmlExportRequest::inspection));

// These keys are the stored form of a receipt. staged_commit writes them and prior_receipt reads
// them, so changing a key cuts off receipts already in the store.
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
  // Fails when the document no longer yields the inspection held in the request, which is how an
  // outdated request is stopped before zipping.
  HtmlBundle bundle = VOK_TRY(html_bundle_matching_inspection(d, request.inspection, read));
  std::string bytes = VOK_TRY(archive(bundle));
  // Measured after compression into the archive, with the limit itself still allowed.
  // resolve_retry reads blobs back under the same constant, so an archive accepted here also fits
  // there.
  if (bytes.size() > kMostExportArchiveBytes) return fail("HTML export exceeds its size limit");
  PublishedArchive out;
  // The content hash serves as artifact id and has to be taken before the bytes are moved into the
  // result.
  out.artifact_id = vok_core::hash::blake3_hex(bytes);
  out.name = d.document_id + ".zip";
  out.bytes = std::move(bytes);
  return out;
}

// The text form of a finished export. staged_commit parses it back and stores it as the
// invocation's output.
std::string receipt_output(const ExportReceiptRecord& receipt) {
  nlohmann::ordered_json out;
  out["document_id"] = receipt.inspection.document_id;
  out["revision"] = receipt.inspection.revision;
  out["format"] = "html";
  out["artifact_id"] = receipt.artifact_id;
  out["digest"] = receipt.artifact_id;
  out["digest_algorithm"] = "blake3";
  out["warnings"] = receipt.inspection.warnings;
  out["status"] = "complete";
  // Invalid UTF-8, for instance in a warning, is replaced with U+FFFD instead of making dump
  // throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status receipt_matches(const ExportReceiptRecord& receipt, std::string_view owner,
                       std::string_view project, const HtmlExportRequest& request) {
  // An export_id is bound to one owner, one project and one complete inspection. Repeating the
  // identical request is a retry; changing even the theme under the same id is a conflict.
  if (receipt.owner != owner || receipt.project != project ||
      receipt.export_id != request.export_id || receipt.inspection != request.inspection) {
    return fail("Export identity was already used");
  }
  return {};
}

Result<std::optional<ExportReceiptRecord>> prior_receipt(
    const vok_design::core_source::CoreSource& source, std::string_view project,
    const HtmlExportRequest& request) {
  const std::string& owner = source.owner();
  // Project is left out of the key, so reuse of an export_id across projects of one owner collides
  // here and is reported instead of creating a second receipt.
  const std::string id = VOK_TRY(vok_design::core_source::record_id({owner, request.export_id}));
  auto stored =
      source.store().guarded().get_in_scope_bounded(kExportReceiptKind, id, owner, 131072);
  if (!stored) return std::unexpected(vok_design::Error(stored.error().message()));
  // No record is a normal answer, not a failure: the outer Result holds a value and the inner
  // optional is empty.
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
  // A publication can load without its published part, and then there are no scope or records to
  // check the receipt against.
  if (!publication.published) return fail("Export is unavailable in this project");
  const auto stored_text = json::to_text(**stored);
  bool listed = false;
  for (const auto& record : publication.published->records) {
    if (record.kind != kExportReceiptKind || record.id != id) continue;
    const auto text = json::to_text(record.value);
    // Needs both texts to exist before comparing them. One matching record is enough, and a later
    // mismatch does not clear the flag.
    listed = listed || (text && stored_text && *text == *stored_text);
  }
  // Ties three things together: the receipt, the publication's single artifact and the
  // publication's scope. If one differs, the receipt is not returned.
  if (publication.published->scope != owner || publication.artifacts.size() != 1 ||
      publication.artifacts[0].id.str() != receipt->artifact_id ||
      publication.artifacts[0].size != receipt->byte_count || !listed) {
    return fail("Export receipt does not match its publication");
  }
  return std::optional<ExportReceiptRecord>(std::move(*receipt));
}

const std::vector<std::string>& export_watch_kinds() {
  static const std::vector<std::string> kinds = {"design.format", "design.index",
                                                 "design.authority_v2"};
  return kinds;
}

Result<std::uint64_t> export_watch_epoch(const vok_design::core_source::CoreSource& source) {
  auto guarded = source.store().guarded();
  // Registration comes first so that the epoch read next describes these kinds under an existing
  // watch.
  auto registered = guarded.register_watch(source.owner(), export_watch_kinds());
  if (!registered) return std::unexpected(vok_design::Error(registered.error().message()));
  auto epoch = guarded.watched_epoch(source.owner(), export_watch_kinds());
  if (!epoch) return std::unexpected(vok_design::Error(epoch.error().message()));
  return *epoch;
}

namespace {

// The guarded write of a made export, its archive's blob stored first.
Result<vok_store::GuardedWrite> staged_commit(const vok_design::core_source::CoreSource& source,
                                              std::string_view project,
                                              const HtmlExportRequest& request,
                                              const vok_core::Invocation& observed,
                                              const PublishedArchive& archive,
                                              std::uint64_t epoch) {
  const vok_store::Store& store = source.store();
  const std::string& owner = source.owner();
  // Done before the project guard is taken, and before a receipt exists, so a commit that fails
  // later leaves only a blob without a reference.
  auto id = store.blobs().put(archive.bytes);
  if (!id) return std::unexpected(vok_design::Error(id.error().message()));
  // The store's id must equal the hash computed in html_export_archive, because the receipt and
  // retries use that hash to find the blob.
  if (id->str() != archive.artifact_id) return fail("Export artifact is unavailable");
  const vok_core::Artifact artifact = vok_core::Artifact::create(
      *id, vok_core::ArtifactKind(vok_core::ArtifactKind::Fixed::Binary), archive.name,
      archive.bytes.size(), vok_core::artifact::Produced{observed.id});
  // Filled by position in the same order as the receipt table; most neighbours are strings, so the
  // compiler would not catch a swap.
  const ExportReceiptRecord receipt{std::string(project), owner,
                                    request.export_id,    observed.id.str(),
                                    request.inspection,   archive.artifact_id,
                                    archive.bytes.size()};
  auto receipt_value = json::to_value(receipt);
  if (!receipt_value) return std::unexpected(vok_design::Error(receipt_value.error().message()));
  auto output = json::from_text<json::Value>(receipt_output(receipt));
  if (!output) return std::unexpected(vok_design::Error(output.error().message()));
  // The observed invocation stays untouched as the before state, while the copy gains the blob id
  // and the output as the after state.
  vok_core::Invocation completed = observed;
  completed.produced.push_back(*id);
  completed.mark_ok(std::move(*output));
  auto prepared = store.guarded().prepare_publication(project, observed, completed, {artifact});
  if (!prepared) return std::unexpected(vok_design::Error(prepared.error().message()));
  const std::string record =
      VOK_TRY(vok_design::core_source::record_id({owner, request.export_id}));
  // Only describes the write. The receipt is recorded when publish_html applies it, and the epoch
  // inside makes that depend on the watched kinds.
  return vok_store::GuardedWrite{
      .updates = {{std::string(kExportReceiptKind), record, owner, std::move(*receipt_value),
                   std::nullopt}},
      .limits = {.max_value_bytes = 131072, .max_total_bytes = 1048576, .max_items = 8},
      .watch = vok_store::WatchCondition{owner, export_watch_kinds(), epoch},
      .publication = vok_store::PublicationWrite{std::move(*prepared),
                                                 {{std::string(kExportReceiptKind), record}}}};
}

// The index and the authority of the owner's point records, the authority required and active.
struct DesignRecords {
  // Both records are kept as the raw text read, so publish_html can later detect a change by plain
  // comparison without parsing again.
  std::string index;
  std::string authority;
};

Result<DesignRecords> active_design_records(const vok_design::core_source::CoreSource& source) {
  namespace cs = vok_design::core_source;
  const std::string& owner = source.owner();
  DesignRecords out;
  out.index = VOK_TRY(source.records().read(owner, cs::kIndexKind, {owner}));
  // The optional read separates a record that is absent, which gets its own message, from a read
  // that failed.
  auto authority = VOK_TRY(source.records().read_optional(owner, cs::kAuthorityKind, {owner}));
  if (!authority) return fail("Design authority is missing");
  out.authority = std::move(*authority);
  const bool terminal = VOK_TRY(vok_design::project::v2_index_terminal(out.index, owner));
  const auto parsed = VOK_TRY(vok_design::control::v2::Authority::from_bytes(out.authority, owner));
  // Either sign is enough to refuse: an index in its terminal state or an authority that is not
  // active.
  if (terminal || !parsed.active()) return fail("Design Studio is disabled");
  return out;
}

// The project's guard taken inside the fence after the caller's lease is proved again, and
// the point format checked under it.
Result<vok_design::atomic::ProjectLock> fenced_guard(
    const vok_design::core_source::CoreSource& source,
    const vok_design::atomic::ProjectLock& lease) {
  // The lease is proved before the guard is requested, so a caller who lost it does not take the
  // lock.
  VOK_TRY(lease.verify());
  auto lock = source.lock_project(source.owner());
  if (!lock) {
    if (lock.error().is_busy()) return fail("Project is busy");
    return std::unexpected(vok_design::Error(lock.error().message));
  }
  // The check is handed the lock just taken, so the format is verified while the guard is held.
  VOK_TRY(source.verify_v2_format(source.owner(), *lock));
  // The guard moves to the caller, which has to keep it in a named variable until its last store
  // access.
  return std::move(*lock);
}

// Runs `step` through the fence: "Export was stopped" when the runner did not run it, and
// `missing` when it ran but left no result.
template <class T>
Result<T> fenced(const CommitRunner& run, std::string_view missing,
                 const std::function<Result<T>()>& step) {
  // Starts empty so that a step that never ran can be told apart from one that ran and returned an
  // error; the latter is passed on unchanged.
  std::optional<Result<T>> result;
  if (!run([&] { result.emplace(step()); })) return fail("Export was stopped");
  if (!result) return std::unexpected(vok_design::Error(std::string(missing)));
  return std::move(*result);
}

}  // namespace

Result<std::optional<ExportReceiptRecord>> resolve_retry(
    const vok_design::core_source::CoreSource& source, std::string_view project,
    const HtmlExportRequest& request, const CommitRunner& run,
    const vok_design::atomic::ProjectLock& lease) {
  using Found = std::optional<ExportReceiptRecord>;
  // First lookup without the guard. Its result decides whether a blob needs checking and is the
  // reference for the second lookup.
  const Found first = VOK_TRY(prior_receipt(source, project, request));
  if (first) {
    const auto blobs = source.store().blobs();
    // The archive is read in full here, outside the fence, so the project guard is not held during
    // a possibly large read.
    auto blob = blobs.read_bounded(first->artifact_id, kMostExportArchiveBytes);
    if (!blob) {
      // A removed archive spends the identity; any other failure is the store's.
      const auto path = blobs.path(first->artifact_id);
      std::error_code ec;
      // The error_code overload keeps the existence test from throwing.
      if (!path || !std::filesystem::exists(*path, ec))
        return fail("Export artifact is unavailable");
      return std::unexpected(vok_design::Error(blob.error().message()));
    }
    // A readable blob of the wrong length is refused too: a receipt of 5000 bytes does not accept
    // a blob of 4999.
    if (blob->size() != first->byte_count) return fail("Export artifact is unavailable");
  }
  // Runs for an empty first lookup as well, so "no such export" is also confirmed under the guard
  // and with the design active.
  return fenced<Found>(run, "Export retry did not run", [&]() -> Result<Found> {
    auto lock = VOK_TRY(fenced_guard(source, lease));
    (void)VOK_TRY(active_design_records(source));
    const Found again = VOK_TRY(prior_receipt(source, project, request));
    // Optionals are compared whole. Empty twice is equal; empty and then a receipt means another
    // export finished in between, and the caller is told to retry.
    if (again != first) return fail("Export changed; retry");
    // Last step before answering, so a guard lost during the lookups turns into an error.
    VOK_TRY(source.verify_guard(source.owner(), lock));
    return again;
  });
}

// The order matters: epoch, design records, document, archive, staged write, then the fence. Each
// later read is covered by the epoch or by a comparison inside the fence.
Status publish_html(const vok_design::core_source::CoreSource& source, std::string_view project,
                    const HtmlExportRequest& request, std::string_view invocation_id,
                    const CommitRunner& run, const vok_design::atomic::ProjectLock& lease) {
  namespace vp = vok_design::project;
  const std::string& owner = source.owner();
  // Taken before the design is read. A change to a watched kind after this point is then visible
  // to the condition in the guarded write.
  const std::uint64_t epoch = VOK_TRY(export_watch_epoch(source));
  const DesignRecords records = VOK_TRY(active_design_records(source));
  const std::string& document_id = request.inspection.document_id;
  auto document = vp::read_v2_document(source, owner, document_id, true);
  if (!document) return std::unexpected(document.error().error());
  // The anchor the commit holds the design file to: the index read above is the one the
  // commit requires unchanged, so it names the committed file.
  const auto index = VOK_TRY(vp::ProjectIndexV2::from_bytes(records.index, owner));
  const auto anchor = index.documents.find(document_id);
  // The document was readable but the index text read earlier does not list it, so the two reads
  // do not describe the same design.
  if (anchor == index.documents.end()) return fail("Design changed; review export again");

  vok_os::fs::File workspace = VOK_TRY(source.workspace().open(owner));
  // Verified right after opening, before assets are read through the handle, and once more inside
  // the fence.
  VOK_TRY(source.workspace().verify(owner, workspace));
  // Holds the workspace by reference, so it must not outlive this call. Size and digest from the
  // document go along with each read, to hold the file to what the design names.
  AssetReader read = [&](const vok_design::model::Asset& asset) -> Result<std::string> {
    return vok_design::atomic::read_project_asset(workspace, asset.path, asset.byte_count,
                                                  asset.digest);
  };
  const PublishedArchive archive = VOK_TRY(html_export_archive(*document, request, read));

  // This stored invocation becomes the before state of the publication, so it has to exist
  // already.
  auto invocation = source.store().invocations().get(project, invocation_id);
  if (!invocation) return std::unexpected(vok_design::Error(invocation.error().message()));
  if (!*invocation) return fail("Export invocation is missing");
  const vok_store::GuardedWrite write =
      VOK_TRY(staged_commit(source, project, request, **invocation, archive, epoch));
  // Worked out before the fence, so a failure here does not cost a lock.
  const auto names = VOK_TRY(vp::publication_names(owner, document_id, "read"));

  const bool committed =
      VOK_TRY(fenced<bool>(run, "Export commit did not run", [&]() -> Result<bool> {
        namespace cs = vok_design::core_source;
        // The guard lives until the end of the lambda and so covers both rereads, the file check
        // and the write.
        auto lock = VOK_TRY(fenced_guard(source, lease));
        VOK_TRY(source.workspace().verify(owner, workspace));
        auto index_now = VOK_TRY(source.records().read_optional(owner, cs::kIndexKind, {owner}));
        auto authority_now =
            VOK_TRY(source.records().read_optional(owner, cs::kAuthorityKind, {owner}));
        // The comparison is on exact text. A record that has vanished is an empty optional, which
        // never equals a string and so counts as changed.
        if (index_now != records.index || authority_now != records.authority)
          return fail("Design changed; review export again");
        // The index names the file's digest, but the file can be altered without touching the
        // index, so its bytes are hashed here. An unreadable file is treated as changed.
        auto file = vok_design::atomic::read_at(workspace, names.published);
        if (!file || vok_design::atomic::hash(*file) != anchor->second.file_digest)
          return fail("Design file changed; review export again");
        // Checked immediately before the write, after the reads that may have taken time.
        VOK_TRY(source.verify_guard(owner, lock));
        auto applied = source.store().guarded().write(write);
        if (!applied) return std::unexpected(vok_design::Error(applied.error().message()));
        return *applied;
      }));
  // The store can decline the write without an error. That is reported like the other design
  // changes, since the write depends on the watched epoch.
  if (!committed) return fail("Design changed; review export again");
  return {};
}

}  // namespace vok_design_export
