// A prepared legacy publication driven to its end, and an interrupted one finished or put
// back: its history staged into the archive and the staged archive replayed and verified, one
// recorded step per pass; a live one is exchanged and finalized from what the files show, a
// revoked one has its previous design published again and its pending record replaced by a
// recovery record.
#include <limits>
#include <thread>

#include "point_guard.hpp"
#include "vok_design/archive/manifest.hpp"
#include "vok_design/atomic/project_files.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/history/journal.hpp"
#include "vok_design/model/unique_json.hpp"
#include "vok_design/pending_archive/pending_archive.hpp"
#include "vok_design/project/batches.hpp"
#include "vok_design/project/control_actions.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design/project/names.hpp"
#include "vok_design/project/validation.hpp"

namespace vok_design::project {

namespace {

std::unexpected<core_source::PublicationError> resume_read(std::string message) {
  return std::unexpected(core_source::PublicationError::read(std::move(message)));
}
// For outcomes the caller must look into: a write that may have landed, or design files that are
// not in the expected state.
std::unexpected<core_source::PublicationError> resume_unsure(std::string message) {
  return std::unexpected(core_source::PublicationError::indeterminate(std::move(message)));
}
// An archive step refuses to raise a generation of 2^64 - 2 or more: 2^64 - 1 is never stored.
constexpr std::uint64_t kLastArchivedGeneration = std::numeric_limits<std::uint64_t>::max() - 1;

// The two prefixes tell the reader of the message whether recovery was turned down or whether
// files or records may already have changed and need a look.
std::unexpected<std::string> recovery_refused(std::string message) {
  return std::unexpected("Recovery refused: " + std::move(message));
}
std::unexpected<std::string> recovery_unsure(std::string message) {
  return std::unexpected("Recovery outcome needs checking: " + std::move(message));
}

}  // namespace

// Picks up wherever the files show the publication stopped. If the exchange has not happened it is
// done now; if it has, only finalizing is left. A call after an interruption between the two
// therefore does not exchange twice.
GuardedProject::Published<void> GuardedProject::resume_pending(std::string_view document,
                                                               std::string_view transaction) {
  const auto& pending = loaded_->index.pending;
  if (!pending) return resume_read("No pending publication");
  if (pending->document_id != document || pending->transaction_id != transaction)
    return resume_read("Another publication needs recovery");
  // A revoked publication must not be pushed forward; recover_revoked puts its old design back
  // instead.
  if (pending->revoked) return resume_read("This publication was revoked and needs recovery");
  auto names = publication_names(loaded_->index.project_id, document, transaction);
  if (!names) return resume_read(names.error().message());
  // The state is derived from the digests of the published and staged files, not from a stored
  // flag, so it holds even if the process ended right after the exchange.
  auto seen = atomic::observe_pending(workspace_, names->published, names->staged,
                                      pending->old_file_digest, pending->new_file_digest);
  if (!seen) return resume_read(seen.error().message());
  if (std::holds_alternative<atomic::Ready>(*seen)) {
    auto exchanged = VOK_TRY(exchange_pending());
    if (!std::holds_alternative<atomic::Completed>(exchanged))
      return resume_unsure("Design file changed during publication");
  } else if (std::holds_alternative<atomic::Unknown>(*seen)) {
    // At least one file matches neither expected arrangement, so neither is touched and both stay
    // for inspection.
    return resume_unsure("Design file changed; both versions were retained");
  }
  return finalize_pending();
}

// Does one step of the archive work: stage missing nodes, move the staging checkpoint, or verify
// one replay step. False means call again, true means the replay has reached the staged end. The
// caller must have seen a pending publication, as it is dereferenced without a test.
GuardedProject::Published<bool> GuardedProject::archive_pass() {
  const std::string project = loaded_->index.project_id;
  // Project id and pending record are copies because record() replaces loaded_->index; stored,
  // taken from this copy, would otherwise refer to a replaced object.
  const PendingPublication pending = *loaded_->index.pending;
  const std::vector<std::string> scope{project, pending.document_id, pending.transaction_id};
  auto journal =
      source_->records().read(project, core_source::kJournalKind, {project, pending.document_id});
  if (!journal) return resume_read(journal.error().message());
  auto candidate = source_->records().read(project, core_source::kPendingJournalKind, scope);
  if (!candidate) return resume_read(candidate.error().message());
  auto control = source_->records().read(project, core_source::kPendingControlKind, scope);
  if (!control) return resume_read(control.error().message());
  const auth_map::NodeReader reader =
      pending_archive::read_archive_for_verification(*source_, project);
  // Journal, candidate and control are read and validated anew on every pass, before any node or
  // checkpoint is written.
  auto validated = validate_pending_with_archive(*loaded_, *journal, *candidate, *control,
                                                 journal_reader(), reader, known_nodes());
  if (!validated) return resume_read(validated.error().message());
  if (!validated->manifest || !pending.archive) return resume_read("Pending archive is missing");
  auto plan = archive::ArchivePlan::of(*validated->manifest);
  if (!plan) return resume_read(plan.error().message());
  const pending_archive::PendingArchive& stored = *pending.archive;

  // The index with the archive state moved on, written alone against the bytes loaded.
  const auto record = [&](const pending_archive::PendingArchive& next,
                          std::optional<std::uint64_t> epoch,
                          std::string_view not_applied) -> Published<bool> {
    // At 2^64 - 2 this refuses, so the highest generation written here is 2^64 - 2 itself, raised
    // from 2^64 - 3.
    if (loaded_->index.generation >= kLastArchivedGeneration)
      return resume_read("Project generation is exhausted");
    ProjectIndex index = loaded_->index;
    if (!index.pending || !index.pending->archive) return resume_read("Pending archive is missing");
    index.generation += 1;
    index.pending->archive = next;
    auto bytes = encoding::encode(index);
    if (!bytes) return resume_read(bytes.error().message());
    // The epoch is given only for verification steps and ties the write to the archive state they
    // were checked against. Staging checkpoints pass none.
    auto written = project::compare_put_inner(*source_, loaded_->lock, project,
                                              {{core_source::keys::Index{}, *bytes, index_bytes_}},
                                              {}, {epoch, std::nullopt, false});
    if (!written) return resume_unsure(written.error().message());
    if (!*written) return resume_unsure(std::string(not_applied));
    if (auto ok = checked(); !ok) return resume_unsure(ok.error().message());
    loaded_->index = std::move(index);
    index_bytes_ = std::move(*bytes);
    // False goes straight back as the result of the pass: progress was recorded, but the work is
    // not finished.
    return false;
  };

  // An empty step means that nothing is left to stage from this checkpoint, and the pass goes on
  // to the replay.
  auto step = plan->prepare_step(stored.checkpoint, reader);
  if (!step) return resume_read(step.error().message());
  if (*step) {
    auto nodes = point::absent_nodes(*source_, project, **step);
    if (!nodes) return resume_read(nodes.error().message());
    // Staging leaves the checkpoint where it is. A step with three absent nodes that fit one batch
    // takes two passes: the first stores them, the second finds none absent and moves the
    // checkpoint. An interruption between them only repeats the step.
    if (!nodes->batch.empty()) {
      if (auto ok =
              pending_archive::stage_archive_nodes(*source_, loaded_->lock, project, nodes->batch);
          !ok)
        return resume_unsure(ok.error().message());
      return false;
    }
    // A step is complete when no node of it is absent; one node beyond a batch's bytes alone
    // could never be staged.
    if (nodes->any_absent) return resume_read("Archive batch exceeds its byte limit");
    if (auto ok = checked(); !ok) return resume_read(ok.error().message());
    pending_archive::PendingArchive next = stored;
    // The checkpoint moves only once every node of the step was found present, so a recorded
    // checkpoint never runs ahead of the archive.
    next.checkpoint = (*step)->checkpoint;
    return record(next, std::nullopt, "Archive checkpoint changed; retry");
  }

  // Staging is complete: the replay from the design's archive root, one verified step a pass.
  const DocumentAnchor& anchor = loaded_->index.documents.at(pending.document_id);
  if (!anchor.archive) return resume_read("Archive anchor is missing");
  // Read before any replay node, so that the epoch recorded with a step is not newer than the
  // nodes it vouches for.
  auto epoch = source_->archive().epoch(project);
  if (!epoch) return resume_read(epoch.error().message());
  pending_archive::ArchiveVerification verification;
  if (!stored.verification) {
    // The first replay step starts from the anchored root, not from the staging checkpoint, so the
    // staged result is rebuilt independently.
    auto begun = plan->begin(anchor.archive->root);
    if (!begun) return resume_read(begun.error().message());
    verification = pending_archive::ArchiveVerification{*epoch, *begun};
  } else if (stored.verification->epoch != *epoch) {
    // Steps verified at epoch 6 do not count once the archive is at 7. The verification is cleared
    // and recorded as cleared, then the pass fails; the next call begins again from the root. The
    // staging checkpoint is kept.
    pending_archive::PendingArchive next = stored;
    next.verification.reset();
    VOK_TRY(record(next, std::nullopt, "Archive changed during verification; retry"));
    return resume_read("Archive changed; verification must restart");
  } else {
    verification = *stored.verification;
  }
  auto replay = plan->prepare_step(verification.checkpoint, reader);
  if (!replay) return resume_read(replay.error().message());
  if (!*replay) {
    // With no replay step left, the replay must stand at exactly the checkpoint staging reached.
    // Only this match lets the pass return true.
    if (!(verification.checkpoint == stored.checkpoint))
      return resume_read("Archive checkpoint does not match verified replay");
    return true;
  }
  // Each node of the step is read back from the archive and compared with the planned one;
  // presence alone is not enough.
  for (const auto& [address, node] : (*replay)->nodes) {
    auto held = source_->archive().read(project, address);
    if (!held) return resume_read(held.error().message());
    if (!*held || **held != node) return resume_read("Archive node is unavailable or changed");
  }
  pending_archive::PendingArchive next = stored;
  next.verification = pending_archive::ArchiveVerification{*epoch, (*replay)->checkpoint};
  return record(next, *epoch, "Archive changed during verification; retry");
}

// Opens the project again for every pass, so no single handle spans a long archive and each pass
// works on the index as stored at that moment. When the passes are done, or no archive is needed,
// one more handle does the exchange and finalizing.
GuardedProject::Published<void> GuardedProject::resume_coordinated(
    const core_source::CoreSource& source, std::string_view project, std::string_view document,
    std::string_view transaction) {
  for (;;) {
    auto opened = open(source, project);
    if (!opened) return resume_read(opened.error().message());
    const LoadedProject& p = opened->loaded();
    const auto& pending = p.index.pending;
    if (!pending) return resume_read("No pending publication");
    // Tested on every pass, because another publication may have taken this one's place between
    // two handles.
    if (pending->document_id != document || pending->transaction_id != transaction)
      return resume_read("Another publication needs recovery");
    // A revocation or a disabled control is noticed at the next pass, which stops the work before
    // it stages anything more.
    if (pending->revoked || !p.control.enabled || p.control.terminal)
      return resume_read("Publication was revoked");
    if (!pending->archive) break;
    // True ends the loop; an error from the pass leaves the function at once.
    if (VOK_TRY(opened->archive_pass())) break;
    std::this_thread::yield();
  }
  auto opened = open(source, project);
  if (!opened) return resume_read(opened.error().message());
  // resume_pending repeats the identity and revocation tests, since this handle loaded the index
  // anew.
  return opened->resume_pending(document, transaction);
}

// With nothing pending this succeeds without doing anything, so it can be called without asking
// first. A live publication is driven forward, a revoked one is put back.
vok_core::Expected<void, std::string> GuardedProject::recover_publication() {
  const auto& pending = loaded_->index.pending;
  if (!pending) return {};
  if (!pending->revoked) {
    // The ids are passed on as views, and finishing the publication changes the loaded index; the
    // copy keeps them valid throughout the call.
    const PendingPublication copy = *pending;
    auto resumed = resume_pending(copy.document_id, copy.transaction_id);
    if (!resumed) return std::unexpected(resumed.error().message());
    return {};
  }
  const PendingPublication copy = *pending;
  return recover_revoked(copy.document_id, copy.transaction_id, copy.new_file_digest);
}

// A stored recovery record decides the path. Without one, the old file is put back and the pending
// record is exchanged for a recovery record. With one, nothing is written: the stored design and
// both files are compared with what was recorded, so a repeated call confirms the earlier
// recovery.
vok_core::Expected<void, std::string> GuardedProject::recover_revoked(std::string_view document,
                                                                      std::string_view transaction,
                                                                      std::string_view candidate) {
  const std::string project = loaded_->index.project_id;
  const std::vector<std::string> scope{project, std::string(document), std::string(transaction)};
  auto stored = source_->records().read_optional(project, core_source::kRecoveryKind, scope);
  if (!stored) return recovery_refused(stored.error().message());
  // A failure here is reported only where the names are needed, after the identity checks on
  // either path.
  auto names = publication_names(project, document, transaction);

  if (!*stored) {
    const auto& pending = loaded_->index.pending;
    if (!pending) return recovery_refused("No pending publication");
    // The candidate digest must match as well as the two ids, so a caller holding outdated details
    // cannot undo a different publication.
    if (pending->document_id != document || pending->transaction_id != transaction ||
        pending->new_file_digest != candidate)
      return recovery_refused("Recovery identity does not match pending publication");
    if (!pending->revoked) return recovery_refused("Publication is not revoked");
    const PendingPublication was = *pending;
    ProjectIndex next = loaded_->index;
    next.pending.reset();
    // The largest value cannot be raised. A terminal project keeps it and may still recover; any
    // other is refused. Below that, 41 becomes 42.
    if (next.generation == std::numeric_limits<std::uint64_t>::max()) {
      if (!next.terminal) return recovery_refused("Project generation is exhausted");
    } else {
      next.generation += 1;
    }
    const RecoveryRecord record{std::string(document), std::string(transaction),
                                std::string(candidate), was.old_file_digest, std::nullopt};
    // Index and record are encoded before any file is touched, so an encoding failure cannot leave
    // files moved without a record to write.
    auto next_bytes = encoding::encode(next);
    if (!next_bytes) return recovery_refused(next_bytes.error().message());
    auto record_bytes = encoding::encode(record);
    if (!record_bytes) return recovery_refused(record_bytes.error().message());
    if (auto ok = checked(); !ok) return recovery_refused(ok.error().message());
    if (!names) return recovery_refused(names.error().message());
    const auto observe = [&] {
      return atomic::observe_pending(workspace_, names->published, names->staged,
                                     was.old_file_digest, was.new_file_digest);
    };
    auto seen = observe();
    if (!seen) return recovery_refused(seen.error().message());
    // Files already in the prepared state pass through without an exchange; only unrecognized
    // content stops recovery here.
    if (std::holds_alternative<atomic::Unknown>(*seen))
      return recovery_refused("Files changed outside VOK; both versions were retained");
    if (std::holds_alternative<atomic::Exchanged>(*seen)) {
      // The digests are given the other way round from observe: the published file now holds the
      // new design and the staged one the old. Afterwards the old design is published again and
      // the candidate remains staged.
      auto back = atomic::exchange_staged(workspace_, names->published, names->staged,
                                          was.new_file_digest, was.old_file_digest);
      if (!back) return recovery_unsure("Cannot restore file: " + core_source::debug(back.error()));
      if (!std::holds_alternative<atomic::Completed>(*back))
        return recovery_unsure("Files changed during recovery");
    }
    // Ready means the old design is published and the candidate is staged. This is required both
    // before and after the store write, so a file change around the write is not reported as a
    // success.
    const auto as_prepared = [&]() -> vok_core::Expected<void, std::string> {
      auto again = observe();
      if (!again) return recovery_unsure(again.error().message());
      if (!std::holds_alternative<atomic::Ready>(*again))
        return recovery_unsure("Files changed during recovery");
      return {};
    };
    // Failures are now reported as needing a check, because the files may already have been
    // exchanged back.
    if (auto ok = checked(); !ok) return recovery_unsure(ok.error().message());
    if (auto ok = as_prepared(); !ok) return ok;
    // The pending entry disappears and the recovery record appears in one update, so an
    // interruption cannot lose both. The nullopt states that no such record is expected yet.
    auto written = project::compare_put_inner(
        *source_, loaded_->lock, project,
        {{core_source::keys::Index{}, *next_bytes, index_bytes_},
         {core_source::keys::Recovery{std::string(document), std::string(transaction)},
          *record_bytes, std::nullopt}},
        {}, {std::nullopt, std::nullopt, false});
    if (!written) return recovery_unsure(written.error().message());
    if (!*written) return recovery_unsure("Project changed during recovery");
    if (auto ok = as_prepared(); !ok) return ok;
    if (auto ok = checked(); !ok) return recovery_unsure(ok.error().message());
    // The loaded index drops its pending publication only after the write and both later checks
    // have succeeded.
    loaded_->index = std::move(next);
    index_bytes_ = std::move(*next_bytes);
    return {};
  }

  // Recovered before: the state after recovery must be the one the record describes.
  auto doc = model::unique_json(**stored);
  if (!doc) return recovery_refused(doc.error().message());
  auto record = model::read_parsed<RecoveryRecord>(*doc);
  if (!record) return recovery_refused("Invalid recovery receipt: " + record.error().message());
  const auto& pending = loaded_->index.pending;
  // A record may coexist with a pending publication only if both have the same design, transaction
  // and candidate. With nothing pending, this test is passed over.
  if (pending && (record->document_id != pending->document_id ||
                  record->transaction_id != pending->transaction_id ||
                  record->candidate_digest != pending->new_file_digest))
    return recovery_refused("Recovery identity was already used");
  if (auto ok = checked(); !ok) return recovery_unsure(ok.error().message());
  const auto found = loaded_->index.documents.find(std::string(document));
  if (found == loaded_->index.documents.end())
    return recovery_unsure("Recovered design is missing");
  const DocumentAnchor& anchor = found->second;
  auto bytes =
      source_->records().read(project, core_source::kJournalKind, {project, std::string(document)});
  if (!bytes) return recovery_unsure(bytes.error().message());
  auto journal = history::Journal::read_again(*bytes);
  if (!journal) return recovery_unsure(journal.error().message());
  const model::Document& d = journal->document;
  // The journal bytes, the document's id, name and revision, and its encoded form must all match
  // the anchor. The test of encoded comes before its use in the same condition, so a failed
  // encoding ends here too.
  auto encoded = encoding::encode(d);
  if (encoding::hash(*bytes) != anchor.journal_digest || d.document_id != document ||
      d.name != anchor.name || d.revision != anchor.revision || !encoded ||
      encoding::hash(*encoded) != anchor.file_digest)
    return recovery_unsure("Acknowledged design needs inspection");
  if (!names) return recovery_refused(names.error().message());
  auto published = atomic::read_at(workspace_, names->published);
  auto staged = atomic::read_at(workspace_, names->staged);
  if (auto ok = checked(); !ok) return recovery_unsure(ok.error().message());
  // The published file is held to the current anchor, while the staged file must still be the
  // candidate named in the record. A missing staged file therefore also calls for inspection.
  if (!published || encoding::hash(*published) != anchor.file_digest || !staged ||
      encoding::hash(*staged) != record->candidate_digest)
    return recovery_unsure("Recovery was recorded, but the retained files need inspection");
  return {};
}

// Chooses by the state found on opening: nothing pending is success, a revoked publication is
// recovered on the same handle, and a live one is resumed. If resuming fails, the project is read
// again to learn why.
vok_core::Expected<void, std::string> GuardedProject::recover_coordinated(
    const core_source::CoreSource& source, std::string_view project) {
  PendingPublication pending;
  {
    auto opened = open(source, project);
    if (!opened) return std::unexpected(opened.error().message());
    if (!opened->loaded().index.pending) return {};
    if (opened->loaded().index.pending->revoked) return opened->recover_publication();
    // Copied out of the block so that this handle is gone before resume_coordinated opens the
    // project for itself.
    pending = *opened->loaded().index.pending;
  }
  auto resumed = resume_coordinated(source, project, pending.document_id, pending.transaction_id);
  if (resumed) return {};
  auto opened = open(source, project);
  if (!opened) return std::unexpected(opened.error().message());
  const auto& now = opened->loaded().index.pending;
  // No pending publication after a failed resume means that it was settled in the meantime, which
  // counts as success.
  if (!now) return {};
  // The publication may have been revoked while it was being resumed. Only if it is still the same
  // one is it put back; otherwise the error from resuming is returned.
  if (now->document_id == pending.document_id && now->transaction_id == pending.transaction_id &&
      now->revoked)
    return opened->recover_publication();
  return std::unexpected(resumed.error().message());
}

}  // namespace vok_design::project
