// Driving a prepared point publication to its end, one short locked step at a time: the
// change's history staged into the archive in batches and verified, the candidate file
// exchanged with the published one, and one batch committing the new journal, index entry
// and, for a keep, the accepted proposal. Every step re-derives what it needs from the stored
// records, so a crash or a second driver at any point leaves a state the next step continues.
#include <fcntl.h>

#include <limits>
#include <memory>

#include "point_guard.hpp"
#include "vok_design/archive/manifest.hpp"
#include "vok_design/atomic/project_files.hpp"
#include "vok_design/control/proposal_record.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/history/archive_receipts.hpp"
#include "vok_design/pending_archive/pending_archive.hpp"
#include "vok_design/project/batches.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design/project/names.hpp"

namespace vok_design::project {

namespace {

using point::refused;

// The change a pending publication stands for, rebuilt from its action and, for a keep, the
// stored proposal and turn.
struct RebuiltChange {
  // Set for each kind of action. The four members below are filled together for a keep and stay
  // empty otherwise, so accepted_proposal can take the presence of `record` as the sign of a keep.
  V2Transition transition;
  std::optional<std::string> proposal_bytes{};
  std::optional<std::string> turn_bytes{};
  std::optional<control::v2::ProposalRecord> record{};
  std::optional<control::v2::Turn> turn{};
};

// `pinned`: the proposal and turn must be the very records the preparation read.
Result<RebuiltChange> rebuild_change(const core_source::CoreSource& source,
                                     std::string_view project, const PendingV2& pending,
                                     const control::v2::Authority& authority, bool pinned) {
  // Manual changes and travels need no stored record, since the pending action holds their whole
  // command. A manual one is applied in the name of the person.
  if (const auto* m = std::get_if<pending_actions::Manual>(&pending.action.value))
    return RebuiltChange{
        V2Transition{transitions::Apply{m->command, model::Actor{model::actors::Person{}}}}};
  if (const auto* h = std::get_if<pending_actions::History>(&pending.action.value))
    return RebuiltChange{V2Transition{transitions::Travel{h->command}}};
  const auto& keep = std::get<pending_actions::KeepV2>(pending.action.value);
  auto turn = VOK_TRY(source.turns().read_v2(project, keep.turn_id));
  if (!turn) return fail("Turn is missing");
  // Unpinned, the proposal is looked up by the transaction id, which is also the key that finalize
  // writes the accepted proposal under.
  const std::string& proposal_id = pinned ? keep.proposal_id : pending.transaction_id;
  auto proposal = VOK_TRY(source.records().read_optional(project, core_source::kProposalKind,
                                                         {std::string(project), proposal_id}));
  if (!proposal) return fail("Proposal is missing");
  // The digests are taken over the stored bytes before either record is parsed, so a replaced
  // record is reported as changed and its contents are not interpreted.
  if (pinned && (encoding::hash(*proposal) != keep.proposal_record_digest ||
                 encoding::hash(*turn) != keep.turn_record_digest))
    return fail("Pending proposal authority changed");
  auto record = VOK_TRY(control::v2::ProposalRecord::from_bytes(*proposal));
  auto parsed = VOK_TRY(control::v2::Turn::from_bytes(*turn, authority, keep.turn_id));
  if (pinned &&
      (parsed.nonce != keep.turn_nonce || parsed.generation != keep.capability_generation))
    return fail("Pending turn identity changed");
  // The pending action of a keep holds ids and digests but no command. The command and its actor
  // are derived here from the proposal, the turn and the authority.
  auto [command, actor] = VOK_TRY(record.keep_command(project, keep.turn_id, proposal_id,
                                                      keep.patch_digest, authority, parsed));
  // The raw bytes travel beside the parsed records because the commit needs them as they were
  // read: the proposal's as the value to be replaced, the turn's as a condition.
  return RebuiltChange{V2Transition{transitions::Apply{std::move(command), std::move(actor)}},
                       std::move(*proposal), std::move(*turn), std::move(record),
                       std::move(parsed)};
}

// The first locked phase of an archive or finalize step: the index and authority, and the
// pending publication proved to be the one given.
Result<point::PointRecords> bound_records(const core_source::CoreSource& source,
                                          std::string_view project, std::string_view transaction,
                                          const PendingV2& publication) {
  auto records = VOK_TRY(point::point_records(source, project));
  if (!records.index.pending) return fail("Pending publication is missing");
  // The transaction id is compared before the rest, so that a different publication gets its own
  // message and is not mistaken for a change within this one.
  if (records.index.pending->transaction_id != transaction)
    return fail("Another publication needs recovery");
  if (!VOK_TRY(matches_publication(*records.index.pending, publication)))
    return fail("Pending publication changed");
  return records;
}

// Holds the lock only while reading: it ends with this function, and the callers do their long
// rebuild on the returned copy without it. They must therefore compare the records again under a
// second lock before they write anything.
vok_core::Expected<point::PointRecords, core_source::RecordWriteError> first_phase(
    const core_source::CoreSource& source, std::string_view project, std::string_view transaction,
    const PendingV2& publication) {
  auto lock = VOK_TRY(point::point_guard(source, project));
  auto records = bound_records(source, project, transaction, publication);
  if (!records) return refused(records.error());
  return std::move(*records);
}

// What the manifest rebuild proves beside the manifest itself.
struct RebuiltPublication {
  archive::TransactionManifest manifest;
  RebuiltChange change;
  // The candidate journal, whose bytes have the pending candidate digest.
  std::shared_ptr<const V2Journal> candidate;
};

// Replays the pending change on the stored source journal and accepts the result only if
// candidate, file and manifest have the digests in the pending record. It writes nothing, so every
// archive step and the finalize can run it afresh instead of relying on memory kept between calls.
Result<RebuiltPublication> rebuild_publication(const core_source::CoreSource& source,
                                               std::string_view project,
                                               const ProjectIndexV2& index,
                                               const control::v2::Authority& authority) {
  if (!index.pending) return fail("Pending publication is missing");
  const PendingV2& pending = *index.pending;
  // A revocation made between two steps shows up here as a plain refusal. recover_v2_bound_step
  // then reads the pending record again to tell it from other failures.
  if (pending.revoked || index.terminal || !authority.active())
    return fail("Publication was revoked");
  auto change = VOK_TRY(rebuild_change(source, project, pending, authority, true));
  const auto [design, command_id] = std::visit(
      [](const auto& t) { return std::pair(t.command.document_id, t.command.command_id); },
      change.transition.value);
  // The command's own id must be the transaction id, so a pending record filed for one transaction
  // cannot carry out the command of another.
  if (design != pending.document_id || command_id != pending.transaction_id)
    return fail("Pending command identity changed");
  const auto found = index.documents.find(design);
  if (found == index.documents.end()) return fail("Design is missing");
  const std::string owner(project);
  const auto journal_bytes =
      VOK_TRY(source.records().read(project, core_source::kJournalKind, {owner, design}));
  // The change has to be replayed on the journal it was prepared from. Testing the source first
  // reports a moved journal as such, and not as a candidate that came out different.
  if (encoding::hash(journal_bytes) != pending.old_journal_digest)
    return fail("Pending source journal changed");
  const auto stored = VOK_TRY(source.records().read_optional(
      project, core_source::kPendingJournalKind, {owner, design, pending.transaction_id}));
  if (!stored || encoding::hash(*stored) != pending.candidate_journal_digest)
    return fail("Pending candidate changed");
  const auth_map::NodeReader reader = VOK_TRY(source.archive().manifest_reader(project));
  const auto journal = VOK_TRY(
      load_v2_journal_with_reader(source, project, design, found->second, journal_bytes, reader));
  auto outcome = VOK_TRY(
      point::apply_loaded_transition(source, project, found->second, journal, change.transition));
  auto* applied = std::get_if<V2Applied>(&outcome);
  // Replaying a change that the source journal already contains yields no new journal to compare.
  // For a publication still pending that is a contradiction, so it is refused.
  if (!applied) return fail("Pending transition was already applied");
  const auto candidate = VOK_TRY(applied->journal.bytes());
  const model::Document& document = std::visit(
      [](const auto& j) -> const model::Document& { return j.document; }, applied->journal.value);
  const auto file = VOK_TRY(encoding::encode(document));
  // The replayed journal must have the pending digest and equal the stored copy byte for byte, and
  // its document must encode to the new file's digest. This agreement is what lets finalize read
  // the candidate in memory in place of the stored bytes.
  if (encoding::hash(candidate) != pending.candidate_journal_digest || *stored != candidate ||
      encoding::hash(file) != pending.new_file_digest)
    return fail("Pending candidate changed");
  auto manifest = VOK_TRY(
      archive::TransactionManifest::create(owner, design, applied->receipt, applied->claims));
  // The manifest is made anew from the receipt and claims on each call. Holding it to the pending
  // digest ensures that a checkpoint saved by an earlier step is continued under the same plan.
  const auto digest = VOK_TRY(manifest.bytes_and_digest()).second;
  if (!pending.archive || digest != pending.archive->manifest_digest)
    return fail("Pending archive manifest changed");
  return RebuiltPublication{std::move(manifest), std::move(change),
                            std::make_shared<const V2Journal>(std::move(applied->journal))};
}

}  // namespace

// Gives the caller the manifest after all the checks of the rebuild and drops the change and
// candidate that came with it.
Result<archive::TransactionManifest> v2_publication_manifest(
    const core_source::CoreSource& source, std::string_view project, const ProjectIndexV2& index,
    const control::v2::Authority& authority) {
  return VOK_TRY(rebuild_publication(source, project, index, authority)).manifest;
}

// Does one bounded piece of work per call: it puts a batch of nodes, moves the staging checkpoint,
// moves the verification, or reports that both are complete. The choice is worked out without the
// lock; the lock is then taken, the inputs are compared again, and at most one write follows. The
// result `progressed` means that the caller has to come back.
GuardedProject::Outcome<V2ArchiveProgress> advance_v2_archive_bound(
    const core_source::CoreSource& source, std::string_view project, std::string_view transaction,
    const PendingV2& publication) {
  const auto records = VOK_TRY(first_phase(source, project, transaction, publication));

  auto rebuilt = rebuild_publication(source, project, records.index, records.authority);
  if (!rebuilt) return refused(rebuilt.error());
  auto plan = archive::ArchivePlan::of(rebuilt->manifest);
  if (!plan) return refused(plan.error());
  const PendingV2& pending = *records.index.pending;
  if (!pending.archive) return refused("Pending archive is missing");
  const auto found = records.index.documents.find(pending.document_id);
  if (found == records.index.documents.end() || !found->second.archive)
    return refused("Archive anchor is missing");
  const std::optional<std::string>& anchor_root = found->second.archive->root;
  // Read once for the whole step: it marks the verification made below and is compared again under
  // the lock.
  auto epoch = source.archive().epoch(project);
  if (!epoch) return refused(epoch.error());
  const auth_map::NodeReader reader = load_v2_journal(source, project);

  // These three carry the decision across to the locked part: a filled batch is put, `complete` is
  // reported, and otherwise `next` is saved in the index.
  pending_archive::PendingArchive next = *pending.archive;
  pending_archive::ArchiveBatch batch;
  bool complete = false;
  auto step = plan->prepare_step(pending.archive->checkpoint, reader);
  if (!step) return refused(step.error());
  // Nodes go in before the checkpoint moves past them. Say a step needs three nodes and only two
  // fit in a batch: the first call puts two, the second puts the third, and the third call finds
  // none absent and saves the new checkpoint.
  if (*step) {
    auto nodes = point::absent_nodes(source, project, **step);
    if (!nodes) return refused(nodes.error());
    // Absent nodes with an empty batch mean that not even one fits. Without this refusal the call
    // would save an unchanged checkpoint and report progress without end.
    if (nodes->any_absent && nodes->batch.empty())
      return refused("Archive batch exceeds its byte limit");
    batch = std::move(nodes->batch);
    if (!nodes->any_absent) next.checkpoint = (*step)->checkpoint;
  } else {
    // No staging step is left, so the plan is replayed from the anchor's root to verify what was
    // staged. Progress is resumed only if it was made in the present epoch; after a change of
    // epoch the verification begins again.
    pending_archive::ArchiveVerification verification;
    if (pending.archive->verification && pending.archive->verification->epoch == *epoch) {
      verification = *pending.archive->verification;
    } else {
      auto begun = plan->begin(anchor_root);
      if (!begun) return refused(begun.error());
      verification = pending_archive::ArchiveVerification{*epoch, *begun};
    }
    auto replay = plan->prepare_step(verification.checkpoint, reader);
    if (!replay) return refused(replay.error());
    // The replay has run out of steps. It must have ended at the very checkpoint that staging
    // reached, or the two did not cover the same work.
    if (!*replay) {
      if (!(verification.checkpoint == pending.archive->checkpoint))
        return refused("Archive checkpoint does not match verified replay");
      complete = true;
    } else {
      // Every node of the replayed step is read back and compared in full, since a node being
      // present does not prove its contents. The checkpoint moves on only after all of them match.
      for (const auto& [address, node] : (*replay)->nodes) {
        auto stored = source.archive().read(project, address);
        if (!stored) return refused(stored.error());
        if (!*stored || **stored != node) return refused("Archive node is unavailable or changed");
      }
      next.verification = pending_archive::ArchiveVerification{*epoch, (*replay)->checkpoint};
    }
  }

  // From here the work is under the lock again. What was computed counts only if the records and
  // the epoch are still those it was computed from; this call has written nothing yet, so the
  // caller can simply retry.
  auto lock = VOK_TRY(point::point_guard(source, project));
  auto unchanged = point::records_unchanged(source, project, records);
  auto now = source.archive().epoch(project);
  if (!unchanged || !*unchanged || !now || *now != *epoch)
    return refused("Archive authority changed; retry");
  // A batch leaves the index alone. If the driver stops right after it, the next call finds these
  // nodes present and goes on from there.
  if (!batch.empty()) {
    VOK_TRY(source.archive().put_v2(lock, project, batch));
    return V2ArchiveProgress::progressed;
  }
  // Completion is not stored. The guard is verified once more so that the answer is given while
  // the lock still stands.
  if (complete) {
    if (auto ok = source.verify_guard(project, lock); !ok) return refused(ok.error());
    return V2ArchiveProgress::complete;
  }
  // Only the archive progress of the pending record changes here. The generation stays as it is
  // and is raised once, by final_index.
  ProjectIndexV2 index = records.index;
  index.pending->archive = std::move(next);
  auto bytes = encoding::encode(index);
  if (!bytes) return refused(bytes.error());
  auto written = VOK_TRY(project::compare_put_inner(
      source, lock, project, {{core_source::keys::Index{}, *bytes, records.index_bytes}},
      {{core_source::keys::Authority{}, records.authority_bytes}}, {*epoch, std::nullopt, true}));
  // An error has already been returned by VOK_TRY. A false value means that a compared record no
  // longer matched, so the step has to be computed again.
  if (!written) return refused("Archive changed during preparation; retry");
  if (auto ok = source.verify_guard(project, lock); !ok) return refused(ok.error());
  return V2ArchiveProgress::progressed;
}

namespace {

// The archive a finalize commits under: the design's anchor, the epoch the archive's
// verification was made in and the staged root that holds the change's receipt.
struct VerifiedArchive {
  // Points into the index given to verified_archive, so that index must outlive this value.
  // Finalize keeps its records for the whole call.
  const DocumentAnchor* anchor = nullptr;
  std::uint64_t epoch = 0;
  std::string staged_root;
};

// The pending publication's archive staged whole and verified in the present epoch.
vok_core::Expected<VerifiedArchive, core_source::RecordWriteError> verified_archive(
    const core_source::CoreSource& source, std::string_view project, const ProjectIndexV2& index,
    const RebuiltPublication& rebuilt) {
  // Finalize does no staging or verifying of its own: it accepts only the progress that
  // advance_v2_archive_bound has saved, and refuses if any of it is missing or outdated.
  const PendingV2& pending = *index.pending;
  auto plan = archive::ArchivePlan::of(rebuilt.manifest);
  if (!plan) return refused(plan.error());
  if (!pending.archive) return refused("Pending archive is missing");
  const auto found = index.documents.find(pending.document_id);
  if (found == index.documents.end()) return refused("Design is missing");
  if (!found->second.archive) return refused("Archive anchor is missing");
  auto epoch = source.archive().epoch(project);
  if (!epoch) return refused(epoch.error());
  const auto& verification = pending.archive->verification;
  if (!verification) return refused("Archive verification is incomplete");
  // Both parts must hold. A verification saved in epoch 4 is refused in epoch 5 even with an equal
  // checkpoint, and one from the present epoch is refused while its checkpoint lags behind
  // staging.
  if (verification->epoch != *epoch || !(verification->checkpoint == pending.archive->checkpoint))
    return refused("Archive verification changed");
  // Equal checkpoints show only that the verification kept up with staging. The plan itself must
  // confirm that this checkpoint is its end when started from the anchor's root.
  auto staged_complete =
      plan->validate_checkpoint(pending.archive->checkpoint, found->second.archive->root);
  if (!staged_complete) return refused(staged_complete.error());
  if (!*staged_complete) return refused("Archive verification changed");
  const auto& staged_root = pending.archive->checkpoint.staged_root;
  if (!staged_root) return refused("Archive root is missing");
  return VerifiedArchive{&found->second, *epoch, *staged_root};
}

// The design's journal and its pending candidate, held to the pending digests.
struct PendingJournals {
  std::string source;
  std::string candidate;
};

vok_core::Expected<PendingJournals, core_source::RecordWriteError> pending_journals(
    const core_source::CoreSource& source, std::string_view project, std::string_view transaction,
    const PendingV2& pending) {
  const std::string owner(project);
  // Both journals are read again as raw bytes because the commit needs them: the source as the
  // value to be replaced, the candidate as the new value and as the condition for dropping its
  // pending copy.
  auto j0 = source.records().read(project, core_source::kJournalKind, {owner, pending.document_id});
  if (!j0) return refused(j0.error());
  auto j1 = source.records().read(project, core_source::kPendingJournalKind,
                                  {owner, pending.document_id, std::string(transaction)});
  if (!j1) return refused(j1.error());
  if (encoding::hash(*j0) != pending.old_journal_digest)
    return refused("Pending source journal changed");
  if (encoding::hash(*j1) != pending.candidate_journal_digest)
    return refused("Pending candidate changed");
  return PendingJournals{std::move(*j0), std::move(*j1)};
}

// What the candidate journal commits: the change's receipt, proved against the journal and the
// staged archive, and the name and revision of the design it makes (the new anchor's).
struct CandidateCommit {
  history::Receipt receipt;
  std::string name;
  std::uint64_t revision = 0;
};

// `known`: the rebuild's candidate, standing for the stored bytes (which have the pending
// candidate digest).
vok_core::Expected<CandidateCommit, core_source::RecordWriteError> candidate_commit(
    const core_source::CoreSource& source, std::string_view project, const std::string& design,
    std::string_view transaction, const DocumentAnchor& anchor, const RebuiltChange& change,
    const std::string& candidate_bytes, const V2Journal* known, const std::string& staged_root) {
  const std::string owner(project);
  const auth_map::NodeReader reader = load_v2_journal(source, project);
  CandidateCommit c;
  // The two history versions give up the receipt differently. Version 1 is asked through the
  // transition, while version 2 holds it under the transaction id. Both branches fill the same
  // three members, and the archive check after them is shared.
  if (anchor.journal_version.value == 1) {
    // The rebuild's candidate is read where it is held; only stored bytes are parsed.
    const auto* legacy = known ? std::get_if<history::Journal>(&known->value) : nullptr;
    std::optional<history::Journal> parsed;
    if (!legacy) {
      auto read = history::Journal::read_again(candidate_bytes);
      if (!read) return refused(read.error());
      // The parsed journal is kept in `parsed`, declared outside this block, because `legacy`
      // points at it until the end of the branch.
      legacy = &parsed.emplace(std::move(*read));
    }
    auto held = change.transition.previous(*legacy);
    if (!held) return refused(held.error());
    // A candidate without a receipt for this change is not its result, so there is nothing to
    // commit.
    if (!*held) return refused("Candidate receipt is missing");
    c.receipt = **held;
    c.name = legacy->document.name;
    c.revision = legacy->document.revision;
  } else if (anchor.journal_version.value == 2) {
    // The rebuild's candidate is read where it is held; only stored bytes are parsed.
    const auto* archived = known ? std::get_if<history::ArchiveJournalV2>(&known->value) : nullptr;
    std::optional<history::ArchiveJournalV2> parsed;
    if (!archived) {
      auto read = history::ArchiveJournalV2::from_bytes(candidate_bytes);
      if (!read) return refused(read.error());
      archived = &parsed.emplace(std::move(*read));
    }
    auto held_nodes = source.archive().known_nodes(project);
    if (!held_nodes) return refused(held_nodes.error());
    // One object serves all the lookups of this check, and the lambda refers to it; both must live
    // until verify_hot_receipts returns.
    point::ReceiptReads reads(reader, owner, design, staged_root, *held_nodes);
    const history::ReceiptLookup lookup = [&](std::string_view id) { return reads.receipt(id); };
    // Proved either way (the rebuild's candidate by the change that made it, the stored bytes
    // by their reading): what is left of the committed receipts' check is the archive's, each
    // retained receipt read under the staged root.
    if (auto ok = history::verify_hot_receipts(*archived, lookup); !ok) return refused(ok.error());
    const auto hot = archived->hot_receipts.find(std::string(transaction));
    if (hot == archived->hot_receipts.end()) return refused("Candidate receipt is missing");
    // Being filed under the right transaction id is not enough: the receipt must also answer to
    // the transition that was rebuilt.
    if (auto ok = change.transition.verify_receipt(hot->second); !ok) return refused(ok.error());
    c.receipt = hot->second;
    c.name = archived->document.name;
    c.revision = archived->document.revision;
  } else {
    return refused("Unknown design history version");
  }
  // The receipt in the journal must also be found, equal, under the staged root. Otherwise the new
  // anchor would name an archive root that lacks the change just committed.
  auto stored = archive::read_receipt(owner, design, staged_root, transaction, reader);
  if (!stored) return refused(stored.error());
  if (!*stored) return refused("Archived receipt is missing");
  if (!(**stored == c.receipt)) return refused("Archived receipt changed");
  return c;
}

// A keep's proposal record as accepted with the change's receipt; none for another change.
vok_core::Expected<std::optional<std::string>, core_source::RecordWriteError> accepted_proposal(
    std::string_view project, std::string_view transaction, const PendingV2& pending,
    const control::v2::Authority& authority, const RebuiltChange& change,
    const history::Receipt& receipt) {
  // An empty value is a normal result and not a failure: finalize then writes no proposal and puts
  // no condition on a turn.
  if (!change.record) return std::optional<std::string>();
  const auto& keep = std::get<pending_actions::KeepV2>(pending.action.value);
  // Builds the accepted record from the one the rebuild pinned. Nothing is stored here; the new
  // bytes are written in the same batch as the journal and index.
  auto record = change.record->accept(project, keep.turn_id, transaction, keep.patch_digest,
                                      authority, *change.turn, receipt);
  if (!record) return refused(record.error());
  auto bytes = encoding::encode(*record);
  if (!bytes) return refused(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

// The candidate file exchanged with the published one (unless a step before exchanged them),
// the folder synced, and the exchange observed again. Under the lock.
vok_core::Expected<void, core_source::RecordWriteError> exchange_files(
    const vok_os::fs::File& workspace, const PublicationNames& names, const PendingV2& pending) {
  // The state is judged from the files themselves by their old and new digests. A later call can
  // thus tell whether an earlier one already made the exchange, without any stored flag.
  const auto observe = [&] {
    return atomic::observe_pending(workspace, names.published, names.staged,
                                   pending.old_file_digest, pending.new_file_digest);
  };
  auto seen = observe();
  if (!seen) return refused(seen.error());
  if (std::holds_alternative<atomic::Ready>(*seen)) {
    auto swapped = atomic::exchange_staged(workspace, names.published, names.staged,
                                           pending.old_file_digest, pending.new_file_digest);
    // Once an exchange was tried its effect is unknown, so a failure is reported as unsure and not
    // as a refusal.
    if (!swapped)
      return point::unsure("Publication exchange needs recovery: " +
                           core_source::debug(swapped.error()));
    if (!std::holds_alternative<atomic::Completed>(*swapped))
      return point::unsure("Publication files conflict");
    // A completed exchange synced the folder and then observed both files as exchanged.
    return {};
  } else if (!std::holds_alternative<atomic::Exchanged>(*seen)) {
    return refused("Publication files need inspection");
  }
  // Reached only when the files were already exchanged on entry. The call that exchanged them may
  // have stopped before its sync, so the folder is synced now, before any record names the new
  // file.
  if (auto ok = atomic::sync_folder(workspace); !ok)
    return point::unsure("Cannot sync publication directory: " + ok.error().message());
  auto again = observe();
  if (!again || !std::holds_alternative<atomic::Exchanged>(*again))
    return point::unsure("Publication files changed");
  return {};
}

// The index after the publication: its generation moved on, nothing pending, and the design's
// anchor naming the new design, journal, file and archive root.
vok_core::Expected<ProjectIndexV2, core_source::RecordWriteError> final_index(
    const ProjectIndexV2& current, const PendingV2& pending, const CandidateCommit& committed,
    const std::string& journal_digest, const std::string& staged_root) {
  ProjectIndexV2 index = current;
  // Tested before the addition, which would wrap the largest value to 0; a generation of 7 becomes
  // 8. Failures here are unsure because the files have been exchanged by the time this runs.
  if (index.generation >= std::numeric_limits<std::uint64_t>::max())
    return point::unsure("Project generation is exhausted");
  index.generation += 1;
  index.pending.reset();
  auto anchor = index.documents.find(pending.document_id);
  if (anchor == index.documents.end()) return point::unsure("Design is missing");
  // Name, revision, digests and archive root move together, so the anchor does not mix the old
  // design with the new. Its journal version stays as it was.
  anchor->second.name = committed.name;
  anchor->second.revision = committed.revision;
  anchor->second.journal_digest = journal_digest;
  anchor->second.file_digest = pending.new_file_digest;
  anchor->second.archive = ArchiveAnchor{staged_root};
  return index;
}

}  // namespace

// Proves the change, the archive and the receipt without the lock, then locks, compares the
// records again, exchanges the files and commits the records in one batch. The files go first: a
// stop before the commit leaves them exchanged with the publication still pending, and a repeated
// call finds them so and goes on to commit. Errors before the exchange are refusals; errors after
// it are unsure.
GuardedProject::Outcome<history::Receipt> finalize_v2_publication_bound(
    const core_source::CoreSource& source, std::string_view project, std::string_view transaction,
    const PendingV2& publication) {
  const auto records = VOK_TRY(first_phase(source, project, transaction, publication));
  const PendingV2& pending = *records.index.pending;
  const std::string& design = pending.document_id;

  auto rebuilt = rebuild_publication(source, project, records.index, records.authority);
  if (!rebuilt) return refused(rebuilt.error());
  const VerifiedArchive archive =
      VOK_TRY(verified_archive(source, project, records.index, *rebuilt));
  // The change is the one the manifest rebuild proved; the keep's records were pinned there.
  const RebuiltChange& change = rebuilt->change;
  const PendingJournals journals = VOK_TRY(pending_journals(source, project, transaction, pending));
  // The stored candidate has the pending candidate digest (pending_journals held it to it), so
  // the rebuild's candidate stands for its bytes.
  const std::string& j1_digest = pending.candidate_journal_digest;
  const V2Journal* rebuilt_candidate = rebuilt->candidate.get();
  const CandidateCommit committed =
      VOK_TRY(candidate_commit(source, project, design, transaction, *archive.anchor, change,
                               journals.candidate, rebuilt_candidate, archive.staged_root));
  const std::optional<std::string> accepted = VOK_TRY(accepted_proposal(
      project, transaction, pending, records.authority, change, committed.receipt));
  // The folder is opened before the lock is taken, so it is verified under the lock, again after
  // the exchange and once more after the commit.
  auto opened = source.workspace().open(project);
  if (!opened) return refused(opened.error());
  const vok_os::fs::File workspace = std::move(*opened);

  auto lock = VOK_TRY(point::point_guard(source, project));
  if (auto ok = source.workspace().verify(project, workspace); !ok) return refused(ok.error());
  // The last test before anything visible changes. A revocation or another commit made during the
  // unlocked work is caught here, with the files still untouched by this call.
  auto unchanged = point::records_unchanged(source, project, records);
  auto now = source.archive().epoch(project);
  if (!unchanged || !*unchanged || !now || *now != archive.epoch)
    return refused("Publication authority changed; retry");
  // Both names follow from the ids alone, so recovery can find the same staged file without having
  // its name stored.
  auto names = publication_names(project, design, transaction);
  if (!names) return refused(names.error());
  VOK_TRY(exchange_files(workspace, *names, pending));
  if (auto ok = source.workspace().verify(project, workspace); !ok)
    return point::unsure(ok.error().message());
  const ProjectIndexV2 index =
      VOK_TRY(final_index(records.index, pending, committed, j1_digest, archive.staged_root));
  auto index_bytes = encoding::encode(index);
  if (!index_bytes) return point::unsure(index_bytes.error().message());
  // Each write pairs the new bytes with those expected in the store. The checks name records that
  // must be unchanged but are not written, so a new authority stops the commit.
  std::vector<core_source::RecordWrite> writes{
      {core_source::keys::Index{}, *index_bytes, records.index_bytes},
      {core_source::keys::Journal{design}, journals.candidate, journals.source}};
  std::vector<core_source::RecordCheck> checks{
      {core_source::keys::Authority{}, records.authority_bytes}};
  // A keep also replaces its proposal with the accepted one, on the condition that the turn still
  // has the bytes the rebuild read. Sharing the batch keeps a proposal from being accepted without
  // its change being published.
  if (accepted) {
    writes.push_back(
        {core_source::keys::Proposal{std::string(transaction)}, *accepted, *change.proposal_bytes});
    checks.push_back(
        {core_source::keys::Turn{std::get<pending_actions::KeepV2>(pending.action.value).turn_id},
         *change.turn_bytes});
  }
  // The candidate journal is the design's journal from now on: its pending copy goes with the
  // commit, on the condition that it still holds what was committed.
  auto written = project::compare_put_inner(
      source, lock, project, writes, checks, {archive.epoch, std::nullopt, true},
      {{core_source::keys::PendingJournal{design, std::string(transaction)}, journals.candidate}});
  if (!written) return point::unsure(written.error().message());
  // Unlike in the archive step, a lost comparison is no plain retry here, because the files are
  // already exchanged while the records are not committed.
  if (!*written) return point::unsure("Publication records changed");
  if (auto ok = source.verify_guard(project, lock); !ok) return point::unsure(ok.error().message());
  if (auto ok = source.workspace().verify(project, workspace); !ok)
    return point::unsure(ok.error().message());
  // The records are committed by now, and an error from these last checks does not undo them. A
  // later recovery finds nothing pending and reports the publication as settled.
  auto after = atomic::observe_pending(workspace, names->published, names->staged,
                                       pending.old_file_digest, pending.new_file_digest);
  if (!after || !std::holds_alternative<atomic::Exchanged>(*after))
    return point::unsure("Publication files changed after commit");
  // The publication is final: the previous design under the staged name is not needed again.
  // A failure to remove it loses nothing and is not the publication's.
  (void)atomic::remove_leftover(workspace, names->staged, pending.old_file_digest);
  return committed.receipt;
}

// Takes a publication one step further and tells how it stands. A finished archive leads straight
// on to the finalize within the same call, so `advanced` is the one result that asks for another
// call; settled, revoked and finalized are ends.
GuardedProject::Outcome<V2BoundStep> recover_v2_bound_step(const core_source::CoreSource& source,
                                                           std::string_view project,
                                                           const V2PublicationBinding& binding) {
  if (binding.project_id != project) return refused("Publication belongs to another project");
  const PendingV2& expected = binding.pending;
  // Copied out of the locked block because the functions called below take the guard themselves,
  // so it has to be released first.
  std::optional<PendingV2> stored;
  {
    auto lock = VOK_TRY(point::point_guard(source, project));
    auto records = point::point_records(source, project);
    if (!records) return refused(records.error());
    // Nothing pending means that this publication has already ended, whichever way it went. That
    // counts as success, so a second driver arriving late gets `settled` and no error.
    if (!records->index.pending) {
      if (auto ok = source.verify_guard(project, lock); !ok) return refused(ok.error());
      // A driver that stopped between its commit and the removal of the previous design
      // under the staged name left it behind; a recovered candidate is kept.
      auto workspace = source.workspace().open(project);
      auto names = publication_names(project, expected.document_id, expected.transaction_id);
      if (workspace && names && source.workspace().verify(project, *workspace))
        (void)atomic::remove_leftover(*workspace, names->staged, expected.old_file_digest);
      return V2BoundStep::settled;
    }
    // Only the identity is compared, so that a publication revoked since the binding was made
    // still gets through to the revoked branch below.
    auto same = matches_identity(*records->index.pending, expected);
    if (!same) return refused(same.error());
    if (!*same) return refused("Pending publication changed");
    stored = records->index.pending;
  }
  if (stored->revoked) {
    VOK_TRY(recover_v2_revoked_bound(source, project, stored->document_id, stored->transaction_id,
                                     stored->new_file_digest, expected));
    return V2BoundStep::revoked;
  }
  // The lambda catches the early returns of VOK_TRY: a failure of either call ends up in `driven`,
  // where it can be looked into, and does not leave the whole function.
  auto driven = [&]() -> Outcome<V2BoundStep> {
    const auto progress =
        VOK_TRY(advance_v2_archive_bound(source, project, stored->transaction_id, expected));
    if (progress == V2ArchiveProgress::progressed) return V2BoundStep::advanced;
    VOK_TRY(finalize_v2_publication_bound(source, project, stored->transaction_id, expected));
    return V2BoundStep::finalized;
  }();
  if (driven) return driven;
  // The step may have failed because the publication was revoked after the first read. The pending
  // record is read once more under a new lock, and only a revoked record of the same identity
  // turns the failure into a revocation.
  std::optional<PendingV2> revoked;
  {
    auto lock = VOK_TRY(point::point_guard(source, project));
    auto records = point::point_records(source, project);
    if (!records) return refused(records.error());
    if (records->index.pending && records->index.pending->revoked) {
      auto same = matches_identity(*records->index.pending, expected);
      if (!same) return refused(same.error());
      if (*same) revoked = records->index.pending;
    }
  }
  // No revocation explains the failure, so the step's own error is returned as it was.
  if (!revoked) return driven;
  // Runs after the block above has released its lock, as on the earlier revoked branch, and ends
  // with the same result whether the revocation was seen before or after the step.
  VOK_TRY(recover_v2_revoked_bound(source, project, revoked->document_id, revoked->transaction_id,
                                   revoked->new_file_digest, expected));
  return V2BoundStep::revoked;
}

}  // namespace vok_design::project
