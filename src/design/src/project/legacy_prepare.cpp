// The preparation of a legacy publication under the project lock: the change computed on the
// validated records, the candidate staged, and the pending publication written with its two
// candidate records in one compare-and-put; a change made before is answered with its
// receipt, the very same pending change found again answered as pending.
#include <limits>

#include "vok_design/archive/manifest.hpp"
#include "vok_design/atomic/project_files.hpp"
#include "vok_design/components/resolve.hpp"
#include "vok_design/control/control.hpp"
#include "vok_design/encoding/digest.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/history/archive_receipts.hpp"
#include "vok_design/history/journal.hpp"
#include "vok_design/pending_archive/pending_archive.hpp"
#include "vok_design/project/batches.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design/project/names.hpp"
#include "vok_design/project/validation.hpp"

namespace vok_design::project {

namespace {

// Preparation compares with >, so this generation is still accepted and becomes
// 18446744073709551613. That leaves two further increments before the 64-bit maximum.
constexpr std::uint64_t kLastLegacyPreparableGeneration = 18'446'744'073'709'551'612ull;

// Used for refusals and for records that cannot be read or do not fit together, mostly before the
// index has been written.
std::unexpected<core_source::PublicationError> prep_read(std::string message) {
  return std::unexpected(core_source::PublicationError::read(std::move(message)));
}
// Used where the outcome or the state on disk is in doubt, such as a failed guard, a changed file
// or a write without a clear result.
std::unexpected<core_source::PublicationError> prep_unsure(std::string message) {
  return std::unexpected(core_source::PublicationError::indeterminate(std::move(message)));
}

// The same actor is used to apply a manual command and to look up its receipt. If the two
// differed, a repeated command would not be compared with the receipt it had produced.
const model::Actor kPerson{model::actors::Person{}};

template <typename T>
using Prep = vok_core::Expected<T, core_source::PublicationError>;

// The design and transaction a change names (a keep's design is its proposal's).
struct Named {
  std::string design;
  // For a keep this is the proposal's id, so keeping the same proposal twice names the same
  // transaction.
  std::string transaction;
};

// Manual and history commands carry both ids themselves. A keep has only a proposal id, so its
// design is looked up in the control record and an unknown proposal is refused here.
Prep<Named> named_by(const PendingAction& action, const control::Control& control) {
  if (const auto* m = std::get_if<pending_actions::Manual>(&action.value))
    return Named{m->command.document_id, m->command.command_id};
  if (const auto* h = std::get_if<pending_actions::History>(&action.value))
    return Named{h->command.document_id, h->command.command_id};
  // The first two kinds were ruled out above, so the plain get relies on there being no fourth
  // kind; it would throw for one.
  const auto& k = std::get<pending_actions::Keep>(action.value);
  const auto entry = control.proposals.find(k.proposal_id);
  if (entry == control.proposals.end()) return prep_read("Proposal not found");
  return Named{entry->second.proposal.draft.document_id, k.proposal_id};
}

// A design's journal, as its anchor describes it: the stored bytes with their digest, the
// design's identity, name and revision, and the digest of its file.
struct AnchoredJournal {
  // The raw bytes are kept beside the parsed journal because the validation of a pending
  // publication takes the bytes as they were stored.
  std::string bytes;
  history::Journal journal;
};

// The digest of the raw bytes is checked before parsing, and the parsed document is then compared
// with the anchor field by field and by its encoded digest. The design file in the workspace is
// not read here; prepare_transition does that separately.
Prep<AnchoredJournal> anchored_journal(const core_source::CoreSource& source,
                                       const std::string& project, const std::string& design,
                                       const DocumentAnchor& anchor) {
  auto bytes = source.records().read(project, core_source::kJournalKind, {project, design});
  if (!bytes) return prep_read(bytes.error().message());
  if (encoding::hash(*bytes) != anchor.journal_digest) return prep_read("Journal changed");
  auto journal = history::Journal::read_again(*bytes);
  if (!journal) return prep_read(journal.error().message());
  const model::Document& d = journal->document;
  if (d.document_id != design || d.name != anchor.name || d.revision != anchor.revision)
    return prep_read("Design anchor changed");
  auto encoded = encoding::encode(d);
  if (!encoded) return prep_read(encoded.error().message());
  if (encoding::hash(*encoded) != anchor.file_digest) return prep_read("Design anchor changed");
  return AnchoredJournal{std::move(*bytes), std::move(*journal)};
}

// The change, made on copies of the control record and journal.
struct Change {
  // For manual and history changes this stays equal to the loaded control record; only a keep
  // replaces it.
  control::Control control;
  history::Journal journal;
  // The record of this one change: it is returned when the change was made before, and goes into
  // the manifest when the design is archived.
  history::Receipt receipt;
};

// Nothing is stored and the handle is not altered. The inputs are const and the results land in a
// separate Change, so a refused change leaves no trace.
Prep<Change> change_of(const PendingAction& action, const control::Control& control,
                       const history::Journal& journal) {
  // The control record starts as a copy because two of the three branches set only the journal and
  // receipt.
  Change c{control, {}, {}};
  if (const auto* m = std::get_if<pending_actions::Manual>(&action.value)) {
    auto applied = journal.apply(m->command, kPerson);
    if (!applied) return prep_read(applied.error().message());
    std::tie(c.journal, c.receipt) = std::move(*applied);
  } else if (const auto* h = std::get_if<pending_actions::History>(&action.value)) {
    const model::HistoryCommand& hc = h->command;
    // The direction is passed as a flag that is true for redo and false for undo. The base
    // revision goes along, so the journal can judge the command against the state it was made for.
    auto travelled = journal.travel(hc.command_id, hc.target_id, hc.base_revision,
                                    hc.direction == model::HistoryDirection::redo);
    if (!travelled) return prep_read(travelled.error().message());
    std::tie(c.journal, c.receipt) = std::move(*travelled);
  } else {
    const auto& k = std::get<pending_actions::Keep>(action.value);
    // A keep changes the proposal's entry as well as the design, so control record, journal and
    // receipt come back together and are taken as one set.
    auto kept = control.preview_or_accept(k.proposal_id, k.patch_digest, journal, false);
    if (!kept) return prep_read(kept.error().message());
    std::tie(c.control, c.journal, c.receipt) = std::move(*kept);
  }
  return c;
}

// A keep of a proposal kept before: the receipt the archive holds for it must be the journal's,
// no later than the anchor, and an apply of the proposal's command by the person who kept it.
Prep<void> verify_kept_before(const core_source::CoreSource& source, const std::string& project,
                              const control::Control& control, const pending_actions::Keep& keep,
                              const Named& named, const DocumentAnchor& anchor,
                              const history::Receipt& receipt) {
  const auto entry = control.proposals.find(keep.proposal_id);
  if (entry == control.proposals.end()) return prep_read("Proposal not found");
  // The command is rebuilt from the stored proposal, not taken from the caller, so the archived
  // receipt is tested against what was actually proposed.
  const model::Command command = entry->second.proposal.keep_command();
  auto acceptor = encoding::person_acceptor(entry->second.proposal);
  if (!acceptor) return prep_read(acceptor.error().message());
  // The archive is dereferenced without a test, so the caller must already know that this design
  // has one; prepare_transition checks that before calling.
  auto archived =
      archive::read_receipt(project, named.design, anchor.archive->root, named.transaction,
                            pending_archive::read_archive_for_verification(source, project));
  if (!archived) return prep_read(archived.error().message());
  // The archive must hold a receipt, it must equal the journal's, and it may not be ahead of the
  // design. With the anchor at revision 4, a receipt for revision 5 is refused.
  if (!*archived || !(**archived == receipt) || (*archived)->revision > anchor.revision)
    return prep_read("Archived proposal receipt disagrees with the journal");
  if (auto ok = history::verify_archived_apply(**archived, command, *acceptor); !ok)
    return prep_read(ok.error().message());
  return {};
}

// The archive a new publication of an archived design adds: the manifest of the change's
// receipt and the identities it claims, and its plan begun at the anchor's root.
Prep<std::optional<pending_archive::PendingArchive>> pending_archive_of(
    const std::string& project, const Named& named, const DocumentAnchor& anchor,
    const history::Journal& journal, const Change& change) {
  // A design without an archive gives an empty value, not an error, and its pending publication
  // then carries no archive part.
  if (!anchor.archive) return std::optional<pending_archive::PendingArchive>();
  // Only identities claimed between the old journal and the new one are taken, since earlier ones
  // belong to earlier transactions.
  auto claims = change.journal.identity_claims_since(journal);
  if (!claims) return prep_read(claims.error().message());
  const history::ClaimSet claim_set(claims->begin(), claims->end());
  auto manifest =
      archive::TransactionManifest::create(project, named.design, change.receipt, claim_set);
  if (!manifest) return prep_read(manifest.error().message());
  auto manifest_digest = manifest->bytes_and_digest();
  if (!manifest_digest) return prep_read(manifest_digest.error().message());
  // The plan follows from the manifest alone, while its start depends on the anchor's current
  // root. The resulting checkpoint is thus tied to the archive as it stood when the change was
  // prepared.
  auto plan = archive::ArchivePlan::of(*manifest);
  if (!plan) return prep_read(plan.error().message());
  auto checkpoint = plan->begin(anchor.archive->root);
  if (!checkpoint) return prep_read(checkpoint.error().message());
  return std::optional<pending_archive::PendingArchive>(
      pending_archive::PendingArchive{manifest_digest->second, *checkpoint, std::nullopt});
}

// The candidate file staged and synced. An earlier attempt stopped while writing it (a kill or
// a power cut) leaves a torn file that no pending publication names (none is pending here),
// under a name only this change uses, a kept proposal's for good. Left in place it would fail
// every later attempt of the same change, so the change resumed at the next start, or the
// proposal, could never be published: it is removed and the candidate staged again.
Prep<void> stage_legacy_candidate(const vok_os::fs::File& workspace, const PublicationNames& names,
                                  const std::string& file, const std::string& file_digest) {
  // Three attempts go from mild to strong: stage the file, accept one already there with the right
  // digest, and only then remove what is there and stage again.
  if (auto staged = atomic::stage_candidate(workspace, names.staged, file); !staged) {
    if (auto again = atomic::sync_existing_candidate(workspace, names.staged, file_digest);
        !again) {
      // The reason is put together before the removal, so the caller hears why the first two
      // attempts failed even when the last one fails too.
      const std::string why = "Cannot stage candidate: " + staged.error().message() +
                              "; retry: " + again.error().message();
      auto removed = atomic::remove_leftover(workspace, names.staged, std::nullopt);
      // All three steps must work: the removal call, an actual removal, and the second staging. If
      // nothing was removed, a leftover was not the cause and staging again is not tried.
      if (!removed || !*removed || !atomic::stage_candidate(workspace, names.staged, file))
        return prep_read(why);
    }
  }
  // Whichever attempt succeeded, the file is synced and matched to its digest here, before an
  // index can name it.
  if (auto ok = atomic::sync_existing_candidate(workspace, names.staged, file_digest); !ok)
    return prep_read(ok.error().message());
  return {};
}

}  // namespace

// Only the two ids are compared. Whether the pending action is also the same in content is decided
// later, in prepare_transition.
bool GuardedProject::own_pending(std::string_view document, std::string_view transaction) const {
  const auto& pending = loaded_->index.pending;
  return pending && pending->document_id == document && pending->transaction_id == transaction;
}

// The project name is copied and the source is held by pointer, so the function does not depend on
// this handle. The source itself must outlive it.
std::function<Result<std::string>(const std::string&)> GuardedProject::journal_reader() const {
  const std::string project = loaded_->index.project_id;
  const core_source::CoreSource* source = source_;
  return [source, project](const std::string& document) {
    return source->records().read(project, core_source::kJournalKind, {project, document});
  };
}

// A failed lookup gives an empty set instead of an error, so callers cannot tell it from a project
// with no known nodes.
auth_map::KnownNodes GuardedProject::known_nodes() const {
  auto known = source_->archive().known_nodes(loaded_->index.project_id);
  if (!known) return {};
  return std::move(*known);
}

// Looks for proof that a transaction was already made. The caller's asked function searches the
// validated journal; for an archived design the archive must tell the same story, and verify then
// tests its receipt against the command. An empty result means that the change was not made
// before, and an error means that this could not be settled.
GuardedProject::Published<std::optional<history::Receipt>> GuardedProject::earlier_receipt(
    std::string_view document, std::string_view transaction, const ReceiptAsked& asked,
    const ArchivedCheck& verify, bool unencoded_unsure) const {
  const std::string& project = loaded_->index.project_id;
  if (auto ok = checked(); !ok) return prep_unsure(ok.error().message());
  const auto found = loaded_->index.documents.find(std::string(document));
  if (found == loaded_->index.documents.end()) return prep_read("Design is missing");
  const DocumentAnchor& anchor = found->second;
  auto bytes =
      source_->records().read(project, core_source::kJournalKind, {project, std::string(document)});
  if (!bytes) return prep_read(bytes.error().message());
  // The guard held just before, so bytes that do not match the index point to a state in doubt,
  // and the caller must not conclude that the change is new.
  if (encoding::hash(*bytes) != anchor.journal_digest) return prep_unsure("Journal changed");
  auto journal = history::Journal::read_again(*bytes);
  if (!journal) return prep_read(journal.error().message());
  const model::Document& d = journal->document;
  auto encoded = encoding::encode(d);
  // The two callers want different kinds of error here: a manual command reports an unencodable
  // design as indeterminate, a history command as a read error.
  if (!encoded)
    return unencoded_unsure ? prep_unsure(encoded.error().message())
                            : prep_read(encoded.error().message());
  if (d.document_id != document || d.name != anchor.name || d.revision != anchor.revision ||
      encoding::hash(*encoded) != anchor.file_digest)
    return prep_unsure("Acknowledged design needs inspection");
  auto receipt = asked(*journal);
  if (!receipt) return prep_read(receipt.error().message());
  if (anchor.archive) {
    auto archived =
        archive::read_receipt(project, document, anchor.archive->root, transaction,
                              pending_archive::read_archive_for_verification(*source_, project));
    if (!archived) return prep_read(archived.error().message());
    // Journal and archive must both have the receipt or both lack it. A receipt in only one of
    // them is an error, as is a pair that differs, because either answer could be wrong.
    if (receipt->has_value() != archived->has_value() ||
        (receipt->has_value() && !(**receipt == **archived)))
      return prep_read("Archived receipt disagrees with the journal");
    if (archived->has_value()) {
      // A receipt for revision 9 cannot belong to a design that stands at revision 8, while one
      // for revision 8 or lower can.
      if (d.revision < (*archived)->revision)
        return prep_read("Archived receipt is newer than the design");
      if (auto ok = verify(**archived); !ok) return prep_read(ok.error().message());
    }
  }
  auto names = publication_names(project, document, transaction);
  if (!names) return prep_read(names.error().message());
  // The published file is checked even when no receipt was found, so an empty answer also vouches
  // for the file that the next change will start from.
  auto file = atomic::read_at(workspace_, names->published);
  if (!file || encoding::hash(*file) != anchor.file_digest)
    return prep_unsure("Design file changed");
  if (auto ok = checked(); !ok) return prep_unsure(ok.error().message());
  return std::move(*receipt);
}

GuardedProject::Published<PrepareOutcome> GuardedProject::applied_before(std::string_view,
                                                                         std::string_view,
                                                                         history::Receipt receipt) {
  // Answered from the receipt alone: whatever the staged name holds (the previous design, as
  // the exchange left it) stays where it is.
  return prepare_outcomes::AlreadyApplied{std::move(receipt)};
}

// The command is compared in two places: the journal looks up its receipt for this command and
// actor, and an archived receipt is verified against the same pair.
GuardedProject::Published<std::optional<history::Receipt>> GuardedProject::resolve_manual_receipt(
    const model::Command& command) const {
  return earlier_receipt(
      command.document_id, command.command_id,
      [&](const history::Journal& j) { return j.receipt_for_apply(command, kPerson); },
      [&](const history::Receipt& r) {
        return history::verify_archived_apply(r, command, kPerson);
      },
      true);
}

// Only receipts in the validated journal count. A publication that is merely pending is not in
// that journal and gives false.
GuardedProject::Published<bool> has_committed_transaction(const GuardedProject& handle,
                                                          std::string_view document,
                                                          std::string_view transaction) {
  auto journal = VOK_TRY(handle.read_validated_journal(document));
  return journal.receipts.contains(transaction);
}

// A command made before is answered with its receipt ahead of the disabled and pending tests, so a
// retry gets its answer even when new changes are refused.
GuardedProject::Published<PrepareOutcome> GuardedProject::prepare_manual(
    const model::Command& command) {
  // If this very command is the pending one, the search is skipped and prepare_transition compares
  // the whole action with what is pending.
  if (!own_pending(command.document_id, command.command_id)) {
    auto earlier = VOK_TRY(resolve_manual_receipt(command));
    if (earlier)
      return applied_before(command.document_id, command.command_id, std::move(*earlier));
  }
  return prepare_transition(PendingAction{pending_actions::Manual{command}});
}

// No receipt is looked up first. A proposal kept before shows itself in prepare_transition, where
// the change leaves the revision as it was.
GuardedProject::Published<PrepareOutcome> prepare_keep(GuardedProject& handle,
                                                       std::string_view proposal_id,
                                                       std::string_view patch_digest) {
  return handle.prepare_transition(
      PendingAction{pending_actions::Keep{std::string(proposal_id), std::string(patch_digest)}});
}

// Follows the same path as prepare_manual, but with the lookup and the archive check made for undo
// and redo commands.
GuardedProject::Published<PrepareOutcome> GuardedProject::prepare_history(
    const model::HistoryCommand& command) {
  if (!own_pending(command.document_id, command.command_id)) {
    auto earlier = VOK_TRY(earlier_receipt(
        command.document_id, command.command_id,
        [&](const history::Journal& j) { return j.receipt_for_history(command); },
        [&](const history::Receipt& r) { return history::verify_archived_history(r, command); },
        false));
    if (earlier)
      return applied_before(command.document_id, command.command_id, std::move(*earlier));
  }
  return prepare_transition(PendingAction{pending_actions::History{command}});
}

// Adds one demand to a manual change: all screens of the resulting design must resolve their
// components. That is tested on a trial result when nothing is pending, or on the stored candidate
// when this import is pending, and prepare_manual then does the actual work.
GuardedProject::Published<PrepareOutcome> GuardedProject::prepare_fragment_import(
    const model::Command& command) {
  const auto& pending = loaded_->index.pending;
  if (!pending) {
    // An import made before is answered first, so it is not applied a second time to a design that
    // already contains it.
    auto earlier = VOK_TRY(resolve_manual_receipt(command));
    if (earlier)
      return applied_before(command.document_id, command.command_id, std::move(*earlier));
    if (!loaded_->control.enabled || loaded_->control.terminal || loaded_->index.terminal)
      return prep_read("Design Studio is disabled");
    auto journal = VOK_TRY(read_validated_journal(command.document_id));
    // This result is used for the test alone and then dropped. The change that gets published is
    // computed again from the journal in prepare_transition.
    auto next = model::apply(journal.document, command);
    if (!next) return prep_read(next.error().message());
    if (auto ok = components::resolve_all_screens(*next); !ok)
      return prep_read(ok.error().message());
    return prepare_manual(command);
  }
  // Another change is pending, so nothing is tested here. prepare_manual returns the receipt if
  // this import was made earlier, and otherwise the pending publication causes a refusal.
  if (!own_pending(command.document_id, command.command_id)) return prepare_manual(command);
  // The import's own publication may have been revoked, or the project disabled, since it was
  // prepared, and it must not be resumed then.
  if (pending->revoked || !loaded_->control.enabled || loaded_->control.terminal)
    return prep_read("Design Studio is disabled or the publication was revoked");
  const std::string& project = loaded_->index.project_id;
  // The candidate records are keyed by project, design and transaction, so those of different
  // changes do not collide.
  const std::vector<std::string> scope{project, command.document_id, command.command_id};
  auto journal =
      source_->records().read(project, core_source::kJournalKind, {project, command.document_id});
  if (!journal) return prep_read(journal.error().message());
  auto candidate = source_->records().read(project, core_source::kPendingJournalKind, scope);
  if (!candidate) return prep_read(candidate.error().message());
  auto control = source_->records().read(project, core_source::kPendingControlKind, scope);
  if (!control) return prep_read(control.error().message());
  // The stored candidates are checked against the index and the current journal before the parsed
  // document is used, as the screens of an unproven candidate would say nothing.
  if (auto ok = validate_pending_with_archive(
          *loaded_, *journal, *candidate, *control, journal_reader(),
          pending_archive::read_archive_for_verification(*source_, project), known_nodes());
      !ok)
    return prep_read(ok.error().message());
  auto parsed = history::Journal::read_again(*candidate);
  if (!parsed) return prep_read(parsed.error().message());
  if (auto ok = components::resolve_all_screens(parsed->document); !ok)
    return prep_read(ok.error().message());
  // With the import still pending, this reaches the branch of prepare_transition that answers
  // AlreadyPending if the action is the same.
  return prepare_manual(command);
}

// The change is computed first, and its result picks one of three answers: an unchanged revision
// means that it was made before, a pending publication is accepted only if it is the same one, and
// anything else is prepared as new. Only the last case writes, with the file staged first and the
// records after it.
GuardedProject::Published<PrepareOutcome> GuardedProject::prepare_transition(
    const PendingAction& action) {
  const std::string& project = loaded_->index.project_id;
  const control::Control& control = loaded_->control;
  const Named named = VOK_TRY(named_by(action, control));
  const std::string& design = named.design;
  const std::string& transaction = named.transaction;
  const auto found = loaded_->index.documents.find(design);
  if (found == loaded_->index.documents.end()) return prep_read("Design is missing");
  // A copy, because the loaded index is swapped out during validation and replaced at the end,
  // while the anchor's digests are needed throughout.
  const DocumentAnchor anchor = found->second;
  const AnchoredJournal current = VOK_TRY(anchored_journal(*source_, project, design, anchor));
  Change change = VOK_TRY(change_of(action, control, current.journal));
  auto names = publication_names(project, design, transaction);
  if (!names) return prep_read(names.error().message());

  // Nothing changed: the change was made before (a keep of a kept proposal answers so).
  if (change.journal.document.revision == current.journal.document.revision) {
    // Only a keep of an archived design needs this extra proof. Without it, the answer would rest
    // on the journal and control record alone.
    if (const auto* k = std::get_if<pending_actions::Keep>(&action.value); k && anchor.archive)
      VOK_TRY(verify_kept_before(*source_, project, control, *k, named, anchor, change.receipt));
    if (auto ok = checked(); !ok) return prep_unsure(ok.error().message());
    auto file = atomic::read_at(workspace_, names->published);
    // The receipt is given out only while the published file still is the one the anchor names;
    // otherwise the earlier change may not be what is on disk.
    if (!file || encoding::hash(*file) != anchor.file_digest)
      return prep_unsure("Design file needs inspection");
    if (auto ok = checked(); !ok) return prep_unsure(ok.error().message());
    return applied_before(design, transaction, std::move(change.receipt));
  }

  // A publication already pending: only the very same one is answered.
  if (const auto& pending = loaded_->index.pending) {
    // Matching ids are not enough: the action must be equal too. A keep of the same proposal with
    // another patch digest, for example, is refused here.
    if (pending->document_id != design || pending->transaction_id != transaction ||
        !(pending->action == action))
      return prep_read("Pending publication needs recovery");
    const std::vector<std::string> scope{project, design, transaction};
    auto candidate = source_->records().read(project, core_source::kPendingJournalKind, scope);
    if (!candidate) return prep_read(candidate.error().message());
    auto candidate_control =
        source_->records().read(project, core_source::kPendingControlKind, scope);
    if (!candidate_control) return prep_read(candidate_control.error().message());
    // The answer AlreadyPending promises a publication that can be continued, so its stored
    // candidates are proved again before it is given.
    if (auto ok = validate_pending_with_archive(
            *loaded_, current.bytes, *candidate, *candidate_control, journal_reader(),
            pending_archive::read_archive_for_verification(*source_, project), known_nodes());
        !ok)
      return prep_read(ok.error().message());
    if (auto ok = checked(); !ok) return prep_unsure(ok.error().message());
    return prepare_outcomes::AlreadyPending{};
  }

  // A new publication.
  if (!control.enabled || control.terminal || loaded_->index.terminal)
    return prep_read("Design Studio is disabled");
  if (loaded_->index.generation > kLastLegacyPreparableGeneration)
    return prep_read("Project generation is exhausted");
  auto j_bytes = encoding::encode(change.journal);
  if (!j_bytes) return prep_read(j_bytes.error().message());
  auto d_bytes = encoding::encode(change.journal.document);
  if (!d_bytes) return prep_read(d_bytes.error().message());
  // The control record is read again from the store and compared with the index's digest, since
  // the candidate was computed from the copy loaded at opening.
  auto stored_control = source_->records().read(project, core_source::kControlKind, {project});
  if (!stored_control) return prep_read(stored_control.error().message());
  if (encoding::hash(*stored_control) != loaded_->index.control_digest)
    return prep_read("Control changed");
  auto c_bytes = encoding::encode(change.control);
  if (!c_bytes) return prep_read(c_bytes.error().message());
  const std::optional<pending_archive::PendingArchive> pending_archive =
      VOK_TRY(pending_archive_of(project, named, anchor, current.journal, change));
  const std::string new_file_digest = encoding::hash(*d_bytes);
  ProjectIndex next = loaded_->index;
  // Only the generation and the pending entry change. The design's anchor keeps its old digests,
  // so readers go on seeing the current design until the publication is completed.
  next.generation += 1;
  // Old and new file digests are stored side by side, with the digests of both candidate records,
  // so the publication can later be checked against what is on disk and in the store.
  next.pending = PendingPublication{design,
                                    transaction,
                                    anchor.file_digest,
                                    new_file_digest,
                                    encoding::hash(*j_bytes),
                                    encoding::hash(*c_bytes),
                                    false,
                                    action,
                                    pending_archive};

  // The new state proved before anything is written.
  {
    // The validator reads the index from the loaded project, so the new one is put there for the
    // length of the call. At generation 4 it sees 5, and 4 is back afterwards.
    ProjectIndex loaded_index = std::exchange(loaded_->index, next);
    auto ok = validate_pending_with_archive(
        *loaded_, current.bytes, *j_bytes, *c_bytes, journal_reader(),
        pending_archive::read_archive_for_verification(*source_, project), known_nodes());
    // Restored before the result is looked at, so a failed validation leaves the handle as it was.
    // An early return placed between the swap and this line would leave it with an index that was
    // never written.
    loaded_->index = std::move(loaded_index);
    if (!ok) return prep_read(ok.error().message());
  }

  // The file comes before the records: a stop in between leaves a candidate that nothing names,
  // and the next attempt can reuse or replace it. The other order could leave a pending entry
  // without its file.
  VOK_TRY(stage_legacy_candidate(workspace_, *names, *d_bytes, new_file_digest));
  auto published = atomic::read_at(workspace_, names->published);
  // The published file must still be the old design, because the pending entry records its digest
  // as the starting point. The staged candidate stays in place for a later attempt.
  if (!published || encoding::hash(*published) != anchor.file_digest)
    return prep_read("Design file changed; candidate retained");
  if (auto ok = checked(); !ok) return prep_read(ok.error().message());
  auto next_bytes = encoding::encode(next);
  if (!next_bytes) return prep_read(next_bytes.error().message());
  // The index must still hold the bytes this handle last knew, and the two candidate records must
  // not exist yet. All three are written together, so a pending entry is not stored without the
  // journal and control record it names.
  auto written = project::compare_put_inner(
      *source_, loaded_->lock, project,
      {{core_source::keys::Index{}, *next_bytes, index_bytes_},
       {core_source::keys::PendingJournal{design, transaction}, *j_bytes, std::nullopt},
       {core_source::keys::PendingControl{design, transaction}, *c_bytes, std::nullopt}},
      {}, {std::nullopt, std::nullopt, false});
  // An error here does not prove that nothing was written, so it is indeterminate. The next line
  // covers a write that ran but found other values than expected.
  if (!written) return prep_unsure(written.error().message());
  if (!*written) return prep_unsure("Project changed during preparation");
  if (auto ok = checked(); !ok) return prep_unsure(ok.error().message());
  // Taken over only after the write and the final check. Until then the handle keeps the old index
  // and bytes, and from here its next compare-and-put expects the new ones.
  loaded_->index = std::move(next);
  index_bytes_ = std::move(*next_bytes);
  return prepare_outcomes::Prepared{};
}

}  // namespace vok_design::project
