// The last two phases of a legacy publication on a handle holding the project lock: the
// staged candidate exchanged with the published file, then the candidate journal, control
// record and new index made current in one compare-and-put. Each revalidates the whole
// pending publication from the stored records first, as the phases run under different locks.
#include "vok_design/atomic/project_files.hpp"
#include "vok_design/control/control.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/history/journal.hpp"
#include "vok_design/pending_archive/pending_archive.hpp"
#include "vok_design/project/batches.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design/project/names.hpp"
#include "vok_design/project/validation.hpp"

namespace vok_design::project {

namespace {

// Two below the largest 64-bit value. Finalizing adds one, so the index ends at
// 18446744073709551614 at most and is never made terminal by a publication.
constexpr std::uint64_t kLastLegacyFinalizableGeneration = 18'446'744'073'709'551'613ull;

// For records that are missing, changed or unusable, as opposed to `final_unsure`, which reports
// that the state of the files or the outcome of a write is not known.
std::unexpected<core_source::PublicationError> final_read(std::string message) {
  return std::unexpected(core_source::PublicationError::read(std::move(message)));
}
std::unexpected<core_source::PublicationError> final_unsure(std::string message) {
  return std::unexpected(core_source::PublicationError::indeterminate(std::move(message)));
}

}  // namespace

// Returns the very bytes it validated, so that `finalize_pending` writes and compares those and
// does not read the candidates a second time.
GuardedProject::Published<GuardedProject::PendingRecords> GuardedProject::validated_pending()
    const {
  const std::string& project = loaded_->index.project_id;
  const auto& pending = loaded_->index.pending;
  if (!pending) return final_read("No pending publication");
  // The lookup with `at` further down depends on this test.
  if (!loaded_->index.documents.contains(pending->document_id))
    return final_read("Design is missing");
  if (auto ok = checked(); !ok) return final_read(ok.error().message());
  const std::vector<std::string> scope{project, pending->document_id, pending->transaction_id};
  PendingRecords r;
  auto journal =
      source_->records().read(project, core_source::kJournalKind, {project, pending->document_id});
  if (!journal) return final_read(journal.error().message());
  r.journal = std::move(*journal);
  auto candidate = source_->records().read(project, core_source::kPendingJournalKind, scope);
  if (!candidate) return final_read(candidate.error().message());
  r.candidate_journal = std::move(*candidate);
  auto control = source_->records().read(project, core_source::kPendingControlKind, scope);
  if (!control) return final_read(control.error().message());
  r.candidate_control = std::move(*control);
  auto validated = validate_pending_with_archive(
      *loaded_, r.journal, r.candidate_journal, r.candidate_control, journal_reader(),
      pending_archive::read_archive_for_verification(*source_, project), known_nodes());
  if (!validated) return final_read(validated.error().message());
  const DocumentAnchor& anchor = loaded_->index.documents.at(pending->document_id);
  // The outer optional tells whether the document has an archive at all, the inner one holds that
  // archive's root, which may be absent. Flattening the two would make an archive without a root
  // look like no archive.
  std::optional<std::optional<std::string>> archive_anchor;
  if (anchor.archive) archive_anchor = anchor.archive->root;
  auto root = completed_archive_root(*source_, project, archive_anchor, pending->archive,
                                     validated->manifest);
  if (!root) return std::unexpected(core_source::PublicationError::read(root.error().message()));
  r.root = std::move(*root);
  r.publication = std::move(*validated);
  return r;
}

GuardedProject::Published<atomic::ExchangeResult> GuardedProject::exchange_pending() {
  auto records = VOK_TRY(validated_pending());
  // The validated publication is consumed by the exchange, so a further attempt has to validate
  // again.
  auto exchanged = std::move(*records.publication).exchange(workspace_);
  if (!exchanged)
    return std::unexpected(core_source::PublicationError::exchange(std::move(exchanged.error())));
  // The files have already been exchanged here, so a failed check cannot be reported as a plain
  // read error.
  if (auto ok = checked(); !ok) return final_unsure(ok.error().message());
  return std::move(*exchanged);
}

GuardedProject::Published<void> GuardedProject::finalize_pending() {
  const std::string& project = loaded_->index.project_id;
  if (!loaded_->index.pending) return final_read("No pending publication");
  // Tested before the increment below, which therefore cannot overflow.
  if (loaded_->index.terminal || loaded_->index.generation > kLastLegacyFinalizableGeneration)
    return final_read("Project generation is exhausted");
  auto records = VOK_TRY(validated_pending());
  // A copy, because the loaded index is replaced near the end while the staged file's old digest
  // is still needed for the removal after it.
  const PendingPublication pending = *loaded_->index.pending;
  auto control = source_->records().read(project, core_source::kControlKind, {project});
  if (!control) return final_read(control.error().message());
  // Shows that the control record read now is the one the index names; its bytes then serve as the
  // expected value in the batch.
  if (encoding::hash(*control) != loaded_->index.control_digest)
    return final_read("Control changed");
  auto names = publication_names(project, pending.document_id, pending.transaction_id);
  if (!names) return final_read(names.error().message());
  // Accepts only the state in which the two files have changed places, judged by the old and new
  // digests. A publication not yet exchanged, or files altered since, end the finalizing as
  // unsure.
  const auto observe = [&]() -> Published<void> {
    auto seen = atomic::observe_pending(workspace_, names->published, names->staged,
                                        pending.old_file_digest, pending.new_file_digest);
    if (!seen) return final_unsure(seen.error().message());
    if (!std::holds_alternative<atomic::Exchanged>(*seen))
      return final_unsure("Publication files need inspection");
    return {};
  };
  VOK_TRY(observe());
  // The exchange has to reach the disk before the records call it current; otherwise a crash could
  // leave an index that describes a file the folder does not have. The second look covers changes
  // made during the sync.
  if (auto ok = atomic::sync_folder(workspace_); !ok)
    return final_unsure("Cannot sync publication directory: " + ok.error().message());
  VOK_TRY(observe());

  // Built as a separate value, so that a failure before the end leaves the handle's own index
  // untouched.
  ProjectIndex next = loaded_->index;
  next.generation += 1;
  next.pending.reset();
  // The candidate control record becomes the current one, so its digest moves up into the index,
  // and the pending entry that named it is cleared in the same step.
  next.control_digest = encoding::hash(records.candidate_control);
  const auto found = next.documents.find(pending.document_id);
  if (found == next.documents.end()) return final_read("Design is missing");
  auto journal = history::Journal::read_again(records.candidate_journal);
  if (!journal) return final_read(journal.error().message());
  DocumentAnchor& anchor = found->second;
  // Name and revision come from the candidate journal itself, so the anchor agrees with the
  // journal whose digest it stores.
  anchor.name = journal->document.name;
  anchor.revision = journal->document.revision;
  anchor.journal_digest = encoding::hash(records.candidate_journal);
  anchor.file_digest = pending.new_file_digest;
  // Without a completed root, or for a document without an archive, the anchor keeps what it had.
  if (records.root && anchor.archive) anchor.archive->root = records.root;
  auto next_bytes = encoding::encode(next);
  if (!next_bytes) return final_read(next_bytes.error().message());
  if (auto ok = checked(); !ok) return final_read(ok.error().message());

  std::optional<std::uint64_t> epoch;
  if (pending.archive && pending.archive->verification)
    epoch = pending.archive->verification->epoch;
  // Index, journal and control record go in one batch, since the new index holds the digests of
  // the other two; written apart, a stop in between would leave an index that does not match its
  // records.
  auto written = project::compare_put_inner(
      *source_, loaded_->lock, project,
      {{core_source::keys::Index{}, *next_bytes, index_bytes_},
       {core_source::keys::Journal{pending.document_id}, records.candidate_journal,
        records.journal},
       {core_source::keys::LegacyControl{}, records.candidate_control, *control}},
      {}, {epoch, std::nullopt, false},
      {{core_source::keys::PendingJournal{pending.document_id, pending.transaction_id},
        records.candidate_journal},
       {core_source::keys::PendingControl{pending.document_id, pending.transaction_id},
        records.candidate_control}});
  if (!written) return final_unsure(written.error().message());
  // The files are already exchanged while the records were not replaced, so the outcome is unsure,
  // not a simple refusal.
  if (!*written) return final_unsure("Project changed during publication");
  VOK_TRY(observe());
  if (auto ok = checked(); !ok) return final_unsure(ok.error().message());
  // Parsed before the handle is changed, so index, control and index bytes are replaced together
  // or not at all.
  auto parsed = control::Control::read_again(records.candidate_control, project);
  if (!parsed) return final_unsure(parsed.error().message());
  loaded_->index = std::move(next);
  loaded_->control = std::move(*parsed);
  // Later compare-and-puts through this handle match against these bytes, so they must follow the
  // stored index.
  index_bytes_ = std::move(*next_bytes);
  // The previous design under the staged name is of no use once the publication is final; a
  // failure to remove it leaves a leftover, never a fault of the publication.
  (void)atomic::remove_leftover(workspace_, names->staged, pending.old_file_digest);
  return {};
}

}  // namespace vok_design::project
