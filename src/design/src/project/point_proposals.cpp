// An agent's proposals in a point project, and the person's review of them: recording a
// proposal during a live turn through the turn's commit fence after a dry run against the
// design, reading a proposal's effective state (interrupting a turn whose owner is gone),
// previewing the design with it applied, and discarding it as an idempotent action.
#include <fcntl.h>

#include "point_guard.hpp"
#include "vok_design/control/proposal_record.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/project/batches.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design/project/names.hpp"

namespace vok_design::project {

namespace {

using point::refused;

// A proposal and the turn that governs it, as read under the lock.
struct ProposalRecords {
  // The bytes are kept beside the parsed record because later steps compare against them: a
  // discard gives them as the expected old value, and a preview rereads the record and compares.
  std::string proposal_bytes;
  std::string turn_bytes;
  std::string turn_id;
  control::v2::ProposalRecord record;
  control::v2::Turn turn;
};

// Starts from the proposal alone and follows its agent origin to the turn, so a caller needs no
// turn identity. The callers here hold the project lock and pass the authority they read under it,
// against which the turn is read.
vok_core::Expected<ProposalRecords, core_source::RecordWriteError> proposal_records(
    const core_source::CoreSource& source, std::string_view project, std::string_view proposal_id,
    const control::v2::Authority& authority) {
  ProposalRecords r;
  auto bytes = source.records().read_optional(project, core_source::kProposalKind,
                                              {std::string(project), std::string(proposal_id)});
  if (!bytes) return refused(bytes.error());
  // A failed read and an absent record are told apart: the outer value carries the error, the
  // inner one is empty when nothing is stored.
  if (!*bytes) return refused("Proposal is missing");
  r.proposal_bytes = std::move(**bytes);
  auto record = control::v2::ProposalRecord::from_bytes(r.proposal_bytes);
  if (!record) return refused(record.error());
  r.record = std::move(*record);
  const auto* agent = std::get_if<model::actors::Agent>(&r.record.proposal.origin.value);
  // Past this check the origin is known to be an agent's, which lets read_v2_proposal_state take
  // the turn identity from the result with a plain std::get.
  if (!agent) return refused("Invalid proposal origin");
  r.turn_id = agent->turn_id;
  auto turn = VOK_TRY(point::stored_turn(source, project, r.turn_id, authority));
  r.turn_bytes = std::move(turn.bytes);
  r.turn = std::move(turn.turn);
  return r;
}

// The check of an accepted proposal's receipt against the design's archive.
control::v2::AcceptedCheck accepted_check(const core_source::CoreSource& source,
                                          std::string_view project, const Documents& documents,
                                          std::string_view proposal_id) {
  // The source and documents are captured by reference and the names as views, so the check must
  // not outlive the caller's records. It is handed straight to state() while those are still in
  // scope.
  return [&source, project, &documents, proposal_id](const control::v2::ProposalRecord& kept) {
    if (!kept.receipt) return Status(fail("Accepted receipt is missing"));
    return verify_v2_archived_receipt(source, project, documents, kept.proposal.draft.document_id,
                                      proposal_id, *kept.receipt);
  };
}

// The session's lease still held by its owner.
Status session_owner(const core_source::CoreSource& source, std::string_view project,
                     std::string_view turn_id, const TurnSession& session) {
  if (!session.lease) return fail("Turn session changed");
  // A lease that cannot be read and one held by another owner give the same refusal. Success also
  // proves that the session has a lease, which the commit below relies on when it dereferences it.
  auto owner = source.turns().v2_owner(project, turn_id, *session.lease);
  if (!owner || !(*owner == session.owner)) return fail("Turn session changed");
  return {};
}

}  // namespace

// Works in three steps: the records are read under the lock, the draft is tried against the design
// without it, and the proposal is inserted under a fresh lock inside the turn's gate. Whatever the
// first step read may have changed by the third, so it is compared again there and also made a
// condition of the write.
GuardedProject::Outcome<model::Proposal> propose_v2_gated(
    const core_source::CoreSource& source, std::string_view project, std::string_view turn_id,
    std::string_view proposal_id, const control::v2::InvocationPermit& permit,
    const model::ProposalDraft& draft, vok_tools::CommitFence& gate) {
  const std::string owner(project);
  const std::string& design = draft.document_id;
  const std::string id(proposal_id);
  point::PointRecords records;
  std::string turn_bytes;
  control::v2::Turn turn;
  std::optional<std::string> existing;
  point::DesignAt at;
  {
    auto lock = VOK_TRY(point::point_guard(source, project));
    auto index_bytes = source.records().read(project, core_source::kIndexKind, {owner});
    if (!index_bytes) return refused(index_bytes.error());
    auto index = ProjectIndexV2::from_bytes(*index_bytes, project);
    if (!index) return refused(index.error());
    // Refused before the turn or the proposal is read: while a publication is pending or the index
    // is terminal, not even a repeat of a stored proposal is answered.
    if (index->terminal || index->pending)
      return refused("Project needs recovery before proposing");
    // The proposal's identity stands where a transaction's does, so a recovery recorded for this
    // design under the same identity blocks the proposal.
    VOK_TRY(reject_v2_recovery(source, project, design, id));
    if (!index->documents.contains(design)) return refused("Design is missing");
    auto all = point::point_records(source, project);
    if (!all) return refused(all.error());
    records = std::move(*all);
    auto stored = VOK_TRY(point::stored_turn(source, project, turn_id, records.authority));
    turn_bytes = std::move(stored.bytes);
    turn = std::move(stored.turn);
    // The session is dereferenced without another test inside the gate, so its absence has to be
    // refused here.
    if (!permit.session) return refused("Turn session is missing");
    if (!permit.session->matches(project, turn)) return refused("Turn session changed");
    if (auto ok = session_owner(source, project, turn_id, *permit.session); !ok)
      return refused(ok.error());
    // Whether the proposal exists decides only if a dry run is needed. An existing one is not
    // judged here but inside the gate, where it is read again and compared with the draft as a
    // retry.
    auto p0 = source.records().read_optional(project, core_source::kProposalKind, {owner, id});
    if (!p0) return refused(p0.error());
    existing = std::move(*p0);
    at = VOK_TRY(point::design_at(source, project, records.index, design));
  }

  // Read without the lock; the bytes are kept so that the final batch can require the journal to
  // be the one the dry run used.
  auto [journal_bytes, journal] =
      VOK_TRY(point::stored_journal(source, project, design, at.anchor));
  // Only the published name is used from this result, so the transaction part is a fixed word and
  // no staged file is touched under it.
  auto names = publication_names(project, design, "read");
  if (!names) return refused(names.error());
  if (point::file_digest(at.workspace, names->published) != at.anchor.file_digest)
    return refused("Design file changed");
  std::optional<control::v2::ProposalRecord> prepared;
  if (!existing) {
    // Applies the command as keeping the proposal would and throws the changed journal away, so a
    // draft that cannot be applied is refused before it is stored. A replay means the journal
    // already holds a change under this identity, and a new proposal may not reuse it.
    const control::v2::AdmissionCheck dry_run = [&](const model::Command& keep,
                                                    const model::Actor& agent) -> Status {
      const auto outcome = VOK_TRY(point::apply_loaded_transition(
          source, project, at.anchor, journal, V2Transition{transitions::Apply{keep, agent}}));
      if (std::holds_alternative<V2Replayed>(outcome))
        return fail("Proposal identity was already used");
      return {};
    };
    auto made = control::v2::ProposalRecord::propose_using(records.authority, turn, permit, id,
                                                           draft, dry_run);
    if (!made) return refused(made.error());
    prepared = std::move(*made);
  }

  // The gate answers only whether it was active, so the callback leaves its outcome here, and the
  // two flags record whether it ran and whether it was called again.
  std::optional<Outcome<model::Proposal>> result;
  bool ran = false;
  bool twice = false;
  const bool active = gate.if_active([&] {
    // A second call leaves before touching the records, so the first outcome is not overwritten
    // and nothing is inserted twice; the caller is then told the result is unsure.
    if (ran) {
      twice = true;
      return;
    }
    ran = true;
    result = [&]() -> Outcome<model::Proposal> {
      // The first lock was released at the end of its block, so the owner, workspace, recovery,
      // records, turn, epoch and design file are all checked again under this one.
      auto lock = VOK_TRY(point::point_guard(source, project));
      if (auto ok = session_owner(source, project, turn_id, *permit.session); !ok)
        return refused(ok.error());
      if (auto ok = source.workspace().verify(project, at.workspace); !ok)
        return refused(ok.error());
      VOK_TRY(reject_v2_recovery(source, project, design, id));
      auto same = point::records_unchanged(source, project, records);
      auto turn_now = source.turns().read_v2(project, turn_id);
      auto epoch = source.archive().epoch(project);
      // A failed read counts as a change here. Nothing has been written yet, so a refusal that
      // asks for a retry is accurate in both cases.
      if (!same || !*same || !turn_now || !*turn_now || **turn_now != turn_bytes || !epoch ||
          *epoch != at.epoch)
        return refused("Proposal authority changed; retry");
      if (point::file_digest(at.workspace, names->published) != at.anchor.file_digest)
        return refused("Design file changed");
      auto stored =
          source.records().read_optional(project, core_source::kProposalKind, {owner, id});
      if (!stored) return refused(stored.error());
      // This also catches a proposal inserted since the first read. If two calls with one identity
      // both found nothing, the first to get here inserts its record, and the second finds it and
      // is answered through retry instead of writing over it.
      if (*stored) {
        auto record = control::v2::ProposalRecord::from_bytes(**stored);
        if (!record) return refused(record.error());
        auto kept = record->retry(project, turn_id, id, permit, draft, records.authority, turn);
        if (!kept) return refused(kept.error());
        if (auto ok = source.verify_guard(project, lock); !ok) return refused(ok.error());
        if (auto ok = session_owner(source, project, turn_id, *permit.session); !ok)
          return refused(ok.error());
        return std::move(*kept);
      }
      // The record was there at the first read and is gone now. No dry run was made in that case,
      // so there is nothing prepared to insert.
      if (existing) return refused("Proposal disappeared; retry");
      if (!prepared) return refused("Proposal preparation is missing");
      auto bytes = encoding::encode(*prepared);
      if (!bytes) return refused(bytes.error());
      // The empty old value requires that no proposal is stored under this identity, and the empty
      // recovery check that no recovery is recorded. The index, authority, turn and journal must
      // still hold the bytes read earlier, and the archive epoch is passed along with them. A
      // false result means that a condition did not hold.
      const bool written = VOK_TRY(project::compare_put_inner(
          source, lock, project, {{core_source::keys::Proposal{id}, *bytes, std::nullopt}},
          {{core_source::keys::Index{}, records.index_bytes},
           {core_source::keys::Authority{}, records.authority_bytes},
           {core_source::keys::Turn{std::string(turn_id)}, turn_bytes},
           {core_source::keys::Journal{design}, journal_bytes},
           {core_source::keys::Recovery{design, id}, std::nullopt}},
          {at.epoch, std::nullopt, true}));
      if (!written) return refused("Proposal changed; retry with the same identity");
      // The proposal is stored by now, so trouble from here on is reported as unsure. A refusal
      // would tell the caller that nothing was written.
      auto again = source.turns().v2_owner(project, turn_id, *permit.session->lease);
      if (!again) return point::unsure(again.error().message());
      if (!(*again == permit.session->owner))
        return point::unsure("Turn lease changed after proposal insertion");
      return prepared->proposal;
    }();
  });
  // The double call is tested first because it spoils any other answer. Active and run gives the
  // callback's outcome; active but not run, or neither, means nothing was written and is a
  // refusal. Run but reported inactive may have stored the proposal, so it is unsure.
  if (twice) return point::unsure("Proposal commit was invoked twice");
  if (active && ran) return std::move(*result);
  if (active) return refused("Proposal commit did not run");
  if (!ran) return refused("The turn stopped");
  return point::unsure("Proposal gate returned an inconsistent outcome");
}

// One reading under one lock, with nothing written: the effective state is worked out from the
// turn, the authority and the archive, and set only on the returned proposal.
GuardedProject::Outcome<model::Proposal> read_v2_proposal_state_once(
    const core_source::CoreSource& source, std::string_view project, std::string_view proposal_id) {
  auto lock = VOK_TRY(point::point_guard(source, project));
  auto records = point::point_records(source, project);
  if (!records) return refused(records.error());
  if (records->index.terminal) return refused("Project state is exhausted");
  auto p = VOK_TRY(proposal_records(source, project, proposal_id, records->authority));
  const std::string& design = p.record.proposal.draft.document_id;
  const auto recovery = VOK_TRY(read_v2_recovery_identity(source, project, design, proposal_id));
  auto state =
      p.record.state(project, p.turn_id, proposal_id, records->authority, p.turn,
                     accepted_check(source, project, records->index.documents, proposal_id));
  if (!state) return refused(state.error());
  // A recovery recorded under this identity overrides a pending state, which is shown as revoked.
  // With an accepted state it is a contradiction and is refused; other states pass through as they
  // are.
  if (recovery) {
    if (std::holds_alternative<model::states::Pending>(state->value))
      state = model::ProposalState{model::states::Revoked{}};
    else if (std::holds_alternative<model::states::Accepted>(state->value))
      return refused("Accepted receipt conflicts with recovery identity");
  }
  // The recovery record is read a second time, straight from the store, and must equal what the
  // first reading gave, both absent or both the same, before the state is answered.
  auto direct =
      source.records().read_optional(project, core_source::kRecoveryKind,
                                     {std::string(project), design, std::string(proposal_id)});
  if (!direct) return refused(direct.error());
  if (*direct != recovery) return refused("Proposal recovery identity changed; retry");
  if (auto ok = source.verify_guard(project, lock); !ok) return refused(ok.error());
  model::Proposal proposal = std::move(p.record.proposal);
  proposal.state = std::move(*state);
  return proposal;
}

// Reads the proposal once to learn its turn, interrupts that turn if its owner is gone, then reads
// again, so the answer reflects the interruption. A first reading that is refused ends the call
// before any turn is probed.
GuardedProject::Outcome<model::Proposal> read_v2_proposal_state(
    const core_source::CoreSource& source, std::string_view project, std::string_view proposal_id) {
  const auto first = VOK_TRY(read_v2_proposal_state_once(source, project, proposal_id));
  const std::string turn_id = std::get<model::actors::Agent>(first.origin.value).turn_id;
  {
    // The block ends before the last reading because that reading takes the lock itself.
    auto lock = VOK_TRY(point::point_guard(source, project));
    auto records = point::point_records(source, project);
    if (!records) return refused(records.error());
    auto [stored, turn] = VOK_TRY(point::stored_turn(source, project, turn_id, records->authority));
    // A turn that has ended or has no owner cannot be interrupted, so it goes straight to the
    // second reading.
    if (turn.status == control::v2::TurnStatus::live && turn.owner) {
      auto probed = source.turns().probe_v2(project, turn_id, *turn.owner);
      if (auto* failed = std::get_if<core_source::probe::Failed>(&probed))
        return refused(failed->message);
      if (std::holds_alternative<core_source::probe::Gone>(probed))
        return refused("Turn lease recovery is unavailable");
      // Only a reclaimed lease leads to a write. A failed probe or a lease that is gone has been
      // refused above, and any other answer leaves the turn as it is. The lease taken stays in the
      // probe's result until after the batch.
      if (auto* taken = std::get_if<core_source::probe::Reclaimed>(&probed)) {
        const auto held = [&]() -> std::optional<core_source::LeaseIdentity> {
          auto identity = taken->lease.identity();
          if (!identity) return std::nullopt;
          return core_source::LeaseIdentity{static_cast<std::uint64_t>(identity->device),
                                            static_cast<std::uint64_t>(identity->inode)};
        };
        // The lease reclaimed must be the very file the turn recorded, judged by device and inode
        // and not by name. If the turn recorded device 1, inode 40 and the probe took device 1,
        // inode 57, the file was replaced and the turn is left alone.
        if (held() != turn.owner->lease_identity) return refused("Turn lease changed");
        auto interrupted = turn.interrupt(records->authority, turn_id);
        if (!interrupted) return refused(interrupted.error());
        auto bytes = encoding::encode(*interrupted);
        if (!bytes) return refused(bytes.error());
        // A copy, so that revoking changes only what is written, while the records still hold the
        // old bytes the batch expects.
        ProjectIndexV2 index = records->index;
        std::vector<core_source::RecordWrite> writes{
            {core_source::keys::Turn{turn_id}, *bytes, stored}};
        std::vector<core_source::RecordCheck> checks{
            {core_source::keys::Authority{}, records->authority_bytes}};
        const auto* keep = index.pending
                               ? std::get_if<pending_actions::KeepV2>(&index.pending->action.value)
                               : nullptr;
        // A pending keep made from this turn is revoked in the same batch that interrupts the
        // turn, so neither is stored without the other. A manual or history publication, or
        // another turn's keep, is left pending. Either way the index must be unchanged: as the old
        // value of a write here, as a plain check otherwise.
        if (keep && keep->turn_id == turn_id) {
          point::revoke(index);
          auto index_bytes = encoding::encode(index);
          if (!index_bytes) return refused(index_bytes.error());
          writes.push_back({core_source::keys::Index{}, *index_bytes, records->index_bytes});
        } else {
          checks.push_back({core_source::keys::Index{}, records->index_bytes});
        }
        // No archive epoch is given as a condition, since this step read none.
        const bool written = VOK_TRY(project::compare_put_inner(
            source, lock, project, writes, checks, {std::nullopt, std::nullopt, true}));
        if (!written) return refused("Interrupted turn changed; retry recovery");
        // The interruption is stored already, so a lease that can no longer be confirmed makes the
        // outcome unsure and not refused.
        auto again = taken->lease.identity();
        if (!again) return point::unsure(again.error().message());
        if (core_source::LeaseIdentity{static_cast<std::uint64_t>(again->device),
                                       static_cast<std::uint64_t>(again->inode)} !=
            turn.owner->lease_identity)
          return point::unsure("Turn lease changed during recovery");
      }
    }
  }
  return read_v2_proposal_state_once(source, project, proposal_id);
}

// Gives the design as it stands first and the design with the proposal applied second. The change
// is made in memory only, without the lock, and the result is answered only if a second look under
// the lock finds everything it was made from unchanged.
GuardedProject::Outcome<std::pair<model::Document, model::Document>> preview_v2_proposal(
    const core_source::CoreSource& source, std::string_view project, std::string_view proposal_id) {
  const std::string owner(project);
  point::PointRecords records;
  ProposalRecords p;
  // Empty only until the locked block fills it; a proposal that yields no command returns from
  // there, so the later uses need no test.
  std::optional<control::v2::KeepCommand> command;
  point::DesignAt at;
  std::string design;
  {
    auto lock = VOK_TRY(point::point_guard(source, project));
    auto all = point::point_records(source, project);
    if (!all) return refused(all.error());
    records = std::move(*all);
    if (records.index.terminal || records.index.pending)
      return refused("Project needs recovery before preview");
    p = VOK_TRY(proposal_records(source, project, proposal_id, records.authority));
    auto preview =
        p.record.preview_command(project, p.turn_id, proposal_id, records.authority, p.turn);
    if (!preview) return refused(preview.error());
    command = std::move(*preview);
    design = command->first.document_id;
    // Checked only now because the design is not known until the proposal has given its command.
    VOK_TRY(reject_v2_recovery(source, project, design, proposal_id));
    at = VOK_TRY(point::design_at(source, project, records.index, design));
  }

  auto [journal_bytes, journal] =
      VOK_TRY(point::stored_journal(source, project, design, at.anchor));
  auto outcome = point::apply_loaded_transition(
      source, project, at.anchor, journal,
      V2Transition{transitions::Apply{command->first, command->second}});
  if (!outcome) return refused(outcome.error());
  // The other outcome is a replay, which carries a receipt and no new journal, so there would be
  // no second design to show.
  auto* applied = std::get_if<V2Applied>(&*outcome);
  if (!applied) return refused("Proposal was already applied");
  // Returns the document by value whichever journal form is held, so the pair does not refer to
  // the journals, which end with this call.
  const auto document_of = [](const V2Journal& j) {
    return std::visit([](const auto& v) { return v.document; }, j.value);
  };
  auto names = publication_names(project, design, "read");
  if (!names) return refused(names.error());
  // An early look that saves taking the lock when the file has already changed; the one that
  // counts is repeated under the lock.
  if (point::file_digest(at.workspace, names->published) != at.anchor.file_digest)
    return refused("Design file changed");

  auto lock = VOK_TRY(point::point_guard(source, project));
  if (auto ok = source.workspace().verify(project, at.workspace); !ok) return refused(ok.error());
  // A read that fails comes back as an error with its own message, while a difference comes back
  // as false and asks for a retry. A proposal or turn that has vanished also compares as
  // different.
  const auto unchanged = [&]() -> Result<bool> {
    if (!VOK_TRY(point::records_unchanged(source, project, records))) return false;
    if (VOK_TRY(source.records().read_optional(project, core_source::kProposalKind,
                                               {owner, std::string(proposal_id)})) !=
        p.proposal_bytes)
      return false;
    if (VOK_TRY(source.turns().read_v2(project, p.turn_id)) != p.turn_bytes) return false;
    if (VOK_TRY(source.records().read_optional(project, core_source::kRecoveryKind,
                                               {owner, design, std::string(proposal_id)})))
      return false;
    if (VOK_TRY(source.records().read(project, core_source::kJournalKind, {owner, design})) !=
        journal_bytes)
      return false;
    if (VOK_TRY(source.archive().epoch(project)) != at.epoch) return false;
    return point::file_digest(at.workspace, names->published) == at.anchor.file_digest;
  }();
  if (!unchanged) return refused(unchanged.error());
  if (!*unchanged) return refused("Proposal changed; retry");
  if (auto ok = source.verify_guard(project, lock); !ok) return refused(ok.error());
  return std::pair(document_of(journal), document_of(applied->journal));
}

// Runs under a single lock from start to end, since no design has to be loaded or changed. The new
// proposal state and the action's receipt go into one batch, so a repeat of the action can be
// answered from the receipt.
GuardedProject::Outcome<ControlActionReceipt> discard_v2_with_action(
    const core_source::CoreSource& source, std::string_view project, std::string_view action_id,
    std::string_view proposal_id, std::string_view patch_digest) {
  if (!control::v2::id(action_id)) return refused("Invalid action identity");
  auto lock = VOK_TRY(point::point_guard(source, project));
  auto records = point::point_records(source, project);
  if (!records) return refused(records.error());
  const control_actions::Discard action{std::string(proposal_id)};
  // Asked before the proposal is read, so a repeated action gets its stored receipt whatever has
  // become of the proposal since. The action is passed along with its identity.
  if (auto stored = VOK_TRY(point::repeated_action(source, project, lock, action_id,
                                                   ControlAction{action}, std::nullopt)))
    return std::move(*stored);
  auto p = VOK_TRY(proposal_records(source, project, proposal_id, records->authority));
  auto discarded =
      p.record.discard(project, p.turn_id, proposal_id, patch_digest, records->authority, p.turn);
  if (!discarded) return refused(discarded.error());
  auto p1 = encoding::encode(*discarded);
  if (!p1) return refused(p1.error());
  const auto& index = records->index;
  // Equal bytes mean that the proposal was discarded already, and a publication still pending
  // under its identity contradicts that. This is tested ahead of the general refusal below so that
  // the conflict gets its own message.
  if (*p1 == p.proposal_bytes && index.pending && index.pending->transaction_id == proposal_id)
    return refused("Discarded proposal has a pending publication");
  if (index.terminal || index.pending) return refused("Project needs recovery before discarding");
  // The index is neither terminal nor pending by now, so there is no publication to dispose of and
  // the disposition is none.
  const ControlActionReceipt receipt{std::string(project),
                                     std::string(action_id),
                                     ControlAction{action},
                                     std::nullopt,
                                     records->authority.generation,
                                     records->authority.terminal || index.terminal,
                                     PendingDisposition{dispositions::None{}}};
  auto receipt_bytes = encoding::encode(receipt);
  if (!receipt_bytes) return refused(receipt_bytes.error());
  std::vector<core_source::RecordWrite> writes;
  // A proposal discarded earlier under another action is not written again; the batch then holds
  // only the new action's receipt.
  if (*p1 != p.proposal_bytes)
    writes.push_back(
        {core_source::keys::Proposal{std::string(proposal_id)}, *p1, p.proposal_bytes});
  // The empty old value requires that no receipt exists under this action identity, so one already
  // stored cannot be overwritten.
  writes.push_back(
      {core_source::keys::ActionReceipt{std::string(action_id)}, *receipt_bytes, std::nullopt});
  const bool written = VOK_TRY(
      project::compare_put_inner(source, lock, project, writes,
                                 {{core_source::keys::Index{}, records->index_bytes},
                                  {core_source::keys::Authority{}, records->authority_bytes},
                                  {core_source::keys::Turn{p.turn_id}, p.turn_bytes}},
                                 {std::nullopt, std::nullopt, true}));
  if (!written) return refused("Proposal changed; retry");
  // The batch went through, so a guard that no longer verifies leaves the outcome unsure.
  // Repeating the call with the same action identity looks for the stored receipt first.
  if (auto ok = source.verify_guard(project, lock); !ok) return point::unsure(ok.error().message());
  return receipt;
}

}  // namespace vok_design::project
