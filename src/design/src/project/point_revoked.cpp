// Putting a revoked point publication back: the published design file returned to its old
// content when the candidate had been exchanged in, and one batch replacing the pending
// publication with the record that closes its transaction identity for good.
#include <fcntl.h>

#include <limits>

#include "point_guard.hpp"
#include "vok_design/atomic/project_files.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/project/batches.hpp"
#include "vok_design/project/control_actions.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design/project/names.hpp"

namespace vok_design::project {

// Works under one project lock in a fixed order: check the records, restore the files, then commit
// the batch. Failures up to the first look at the files are `refused`, because nothing has been
// changed yet; from the exchange on they are `unsure`, because the files or records may already
// differ from what the caller last saw.
vok_core::Expected<void, core_source::RecordWriteError> recover_v2_revoked_bound(
    const core_source::CoreSource& source, std::string_view project, std::string_view document,
    std::string_view transaction, std::string_view candidate_digest, const PendingV2& expected) {
  using point::refused;
  using point::unsure;
  const std::string owner(project);
  const std::string design(document);
  auto lock = VOK_TRY(point::point_guard(source, project));
  auto index_bytes = source.records().read(project, core_source::kIndexKind, {owner});
  if (!index_bytes) return refused(index_bytes.error());
  auto index = ProjectIndexV2::from_bytes(*index_bytes, project);
  if (!index) return refused(index.error());
  auto opened = source.workspace().open(project);
  if (!opened) return refused(opened.error());
  const vok_os::fs::File workspace = std::move(*opened);
  if (auto ok = source.workspace().verify(project, workspace); !ok) return refused(ok.error());
  auto names = publication_names(project, document, transaction);
  if (!names) return refused(names.error());
  if (VOK_TRY(read_v2_recovery_identity(source, project, document, transaction)))
    return refused("Publication recovery was already recorded; resolve the original receipt");
  if (!index->pending) return refused("Pending publication is missing");
  const PendingV2& pending = *index->pending;
  if (!pending.revoked || pending.document_id != document ||
      pending.transaction_id != transaction || pending.new_file_digest != candidate_digest)
    return refused("Recovery does not match a revoked publication");
  // `expected` comes from the caller, whose reading may predate this lock, so the comparison
  // catches another publication that took its place in between.
  auto same = matches_identity(pending, expected);
  if (!same) return refused(same.error());
  if (!*same) return refused("Recovery publication changed");
  auto journal = source.records().read(project, core_source::kJournalKind, {owner, design});
  if (!journal) return refused(journal.error());
  // The journal has to be the one the publication started from, since the batch keeps it as the
  // design's journal.
  if (encoding::hash(*journal) != pending.old_journal_digest)
    return refused("Source journal changed");

  // The candidate journal is never published now: its pending copy goes with the batch that
  // closes the identity, on the condition that it still holds what is read here, before any
  // file is touched.
  const core_source::keys::PendingJournal candidate{design, std::string(transaction)};
  auto candidate_journal = source.records().read_optional(
      project, core_source::kPendingJournalKind, {owner, design, std::string(transaction)});
  if (!candidate_journal) return refused(candidate_journal.error());
  std::vector<core_source::RecordRemove> removals;
  if (*candidate_journal)
    removals.push_back(core_source::RecordRemove{candidate, std::move(**candidate_journal)});

  // Compares both files with the two digests. `Ready` means the old design is in the published
  // place, `Exchanged` that the candidate is. It is called before the files are touched, after the
  // folder sync and after the commit.
  const auto observe = [&] {
    return atomic::observe_pending(workspace, names->published, names->staged,
                                   pending.old_file_digest, pending.new_file_digest);
  };
  auto seen = observe();
  if (!seen) return refused(seen.error());
  // The exchange gets the digests in the reverse order of `observe`, because the candidate is now
  // the published file and the old design the staged one.
  if (std::holds_alternative<atomic::Exchanged>(*seen)) {
    // The candidate is published: swap the old design back in.
    auto back = atomic::exchange_staged(workspace, names->published, names->staged,
                                        pending.new_file_digest, pending.old_file_digest);
    if (!back)
      return unsure("Recovery exchange needs inspection: " + core_source::debug(back.error()));
    if (!std::holds_alternative<atomic::Completed>(*back)) return unsure("Recovery files changed");
  } else if (!std::holds_alternative<atomic::Ready>(*seen)) {
    return refused("Files changed outside VOK; both versions were retained");
  }

  // The sync also runs when no exchange was needed: an earlier attempt may have swapped the files
  // and stopped before this point, and its retry finds them `Ready`. It comes before the batch so
  // that the closing record is not written ahead of the restored folder.
  if (auto ok = atomic::sync_folder(workspace); !ok)
    return unsure("Cannot sync recovery directory: " + ok.error().message());
  auto again = observe();
  if (!again) return unsure(again.error().message());
  if (!std::holds_alternative<atomic::Ready>(*again)) return unsure("Recovery files changed");
  if (auto ok = source.workspace().verify(project, workspace); !ok)
    return unsure(ok.error().message());
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  ProjectIndexV2 next = *index;
  // The generation must not wrap around. A step from 7 gives 8; a step from kLast - 1 gives kLast
  // and marks the index terminal; an index already terminal at kLast keeps its number and can
  // still drop its pending publication.
  if (next.generation == kLast && !next.terminal) return unsure("Project generation is exhausted");
  if (next.generation != kLast) {
    next.generation += 1;
    if (next.generation == kLast) next.terminal = true;
  }
  next.pending.reset();
  // Manual and history actions leave the digest of their encoded command in the record; for other
  // actions the field stays empty, which the reader accepts.
  std::optional<std::string> command_digest;
  if (const auto* m = std::get_if<pending_actions::Manual>(&pending.action.value)) {
    auto bytes = encoding::encode(m->command);
    if (!bytes) return unsure(bytes.error().message());
    command_digest = encoding::hash(*bytes);
  } else if (const auto* h = std::get_if<pending_actions::History>(&pending.action.value)) {
    auto bytes = encoding::encode(h->command);
    if (!bytes) return unsure(bytes.error().message());
    command_digest = encoding::hash(*bytes);
  }
  auto record =
      encoding::encode(RecoveryRecord{design, std::string(transaction), pending.new_file_digest,
                                      pending.old_file_digest, command_digest});
  if (!record) return unsure(record.error().message());
  auto next_bytes = encoding::encode(next);
  if (!next_bytes) return unsure(next_bytes.error().message());
  // The batch is written only if the index still has the bytes read above, no recovery record
  // exists and the journal is unchanged.
  auto written = project::compare_put_inner(
      source, lock, project,
      {{core_source::keys::Index{}, *next_bytes, *index_bytes},
       {core_source::keys::Recovery{design, std::string(transaction)}, *record, std::nullopt}},
      {{core_source::keys::Journal{design}, *journal}}, {std::nullopt, std::nullopt, true},
      removals);
  if (!written) return unsure(written.error().message());
  if (!*written) return unsure("Recovery records changed");
  // The batch is already written here, so a mismatch in the files, the guard or the workspace is
  // reported as `unsure` and not undone.
  auto after = observe();
  if (!after) return unsure(after.error().message());
  if (!std::holds_alternative<atomic::Ready>(*after))
    return unsure("Recovery files changed after commit");
  if (auto ok = source.verify_guard(project, lock); !ok) return unsure(ok.error().message());
  if (auto ok = source.workspace().verify(project, workspace); !ok)
    return unsure(ok.error().message());
  return {};
}

}  // namespace vok_design::project
