// What became of a point transaction, read from the stored records alone in two locked passes
// around the unlocked journal, archive and file reads: a person's command or undo or redo
// (published, never recorded, or closed for good) and the keep of a proposal. The abandoning
// form of the person's answer closes an unrecorded identity with an abandon record.
#include <fcntl.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "point_guard.hpp"
#include "vok_design/control/proposal_record.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/history/archive_receipts.hpp"
#include "vok_design/model/unique_json.hpp"
#include "vok_design/project/batches.hpp"
#include "vok_design/project/control_actions.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design/project/names.hpp"

namespace vok_design::project {

namespace {

namespace pr = person_resolutions;
namespace kr = keep_resolutions;
using point::refused;

// What the first pass of a resolution read, compared byte for byte by the second.
struct FirstPass {
  // Holds the index and authority both as parsed values and as raw bytes; the raw bytes are what
  // write_abandon later passes as its conditions.
  point::PointRecords records;
  // Raw bytes of the recovery record stored for this design and transaction, or empty when there
  // is none. Either way it takes part in the second comparison, so a record that appears between
  // the passes is noticed too.
  std::optional<std::string> recovery;
  DocumentAnchor anchor;
  // Opened in the first pass and kept, so both digest checks read the design file through the same
  // handle. It is verified against the project again under the second lock.
  vok_os::fs::File workspace;
  std::uint64_t epoch = 0;
  // Filled after the first lock is released, so only the second pass shows that these bytes belong
  // with the records read under that lock.
  std::string journal_bytes;
};

// The anchor, workspace and epoch of `design`, under the first lock.
vok_core::Expected<void, core_source::RecordWriteError> design_state(
    const core_source::CoreSource& source, std::string_view project, const std::string& design,
    FirstPass& f) {
  // A pending publication of this same design means its file and journal may be midway through a
  // change, so no answer is given. One for another design does not stop the read here.
  if (f.records.index.pending && f.records.index.pending->document_id == design)
    return refused("Design publication needs recovery");
  auto at = VOK_TRY(point::design_at(source, project, f.records.index, design));
  f.anchor = std::move(at.anchor);
  f.workspace = std::move(at.workspace);
  f.epoch = at.epoch;
  return {};
}

// The published file's digest, as the anchor pins it.
vok_core::Expected<void, core_source::RecordWriteError> file_as_anchored(std::string_view project,
                                                                         const std::string& design,
                                                                         const FirstPass& f) {
  auto names = publication_names(project, design, "read");
  if (!names) return refused(names.error());
  auto file = atomic::read_at(f.workspace, names->published);
  if (!file) return refused(file.error());
  // Catches a file that no longer matches its anchor before the second lock is taken. The same
  // digest is compared once more in unchanged, under that lock.
  if (atomic::hash(*file) != f.anchor.file_digest) return refused("Design file changed");
  return {};
}

// The second pass: every record and the file as the first pass saw them.
Result<bool> unchanged(const core_source::CoreSource& source, std::string_view project,
                       const std::string& design, std::string_view transaction, const FirstPass& f,
                       const std::optional<std::string>& proposal_id,
                       const std::optional<std::string>& proposal,
                       const std::optional<std::string>& turn_id,
                       const std::optional<std::string>& turn) {
  // False means something moved and the caller should retry; an error means a read failed. The
  // proposal and turn arguments go together: turn_id is dereferenced whenever proposal_id is set,
  // so a caller passes all four or none.
  const std::string owner(project);
  if (!VOK_TRY(point::records_unchanged(source, project, f.records))) return false;
  if (proposal_id) {
    // Compares optionals, so a proposal that has since been deleted counts as a change, just like
    // one with different bytes.
    if (VOK_TRY(source.records().read_optional(project, core_source::kProposalKind,
                                               {owner, *proposal_id})) != proposal)
      return false;
    if (VOK_TRY(source.turns().read_v2(project, *turn_id)) != turn) return false;
  }
  auto recovery = read_v2_recovery_identity(source, project, design, transaction);
  if (!recovery) return fail(recovery.error().message());
  if (*recovery != f.recovery) return false;
  if (VOK_TRY(source.records().read(project, core_source::kJournalKind, {owner, design})) !=
      f.journal_bytes)
    return false;
  // The archive epoch is compared as well as the journal bytes, because receipts were looked up in
  // the archive while no lock was held.
  if (VOK_TRY(source.archive().epoch(project)) != f.epoch) return false;
  const auto names = VOK_TRY(publication_names(project, design, "read"));
  return point::file_digest(f.workspace, names.published) == f.anchor.file_digest;
}

// The abandon record of an unrecorded person transaction, written against the first pass.
vok_core::Expected<void, core_source::RecordWriteError> write_abandon(
    const core_source::CoreSource& source, std::string_view project,
    const atomic::ProjectLock& lock, const V2Transition& transition, const std::string& design,
    const std::string& transaction, const FirstPass& f) {
  // Must run under the lock that the second pass took, after unchanged has returned true. The
  // identity is a pair: a record kind and the command's digest. Both are stored so that a later
  // resolution can tell this command from another one that reuses its id.
  auto identity = transition.abandon_identity();
  if (!identity) return refused(identity.error());
  auto record =
      encoding::encode(ManualAbandonRecord{identity->first, design, transaction, identity->second});
  if (!record) return refused(record.error());
  // The recovery record is written only if none exists yet, which is what the nullopt expectation
  // says. The index, authority and journal must still hold the bytes of the first pass, and the
  // epoch goes along as a further condition. The identity is therefore not closed on top of a
  // commit that changed any of them.
  auto written = VOK_TRY(project::compare_put_inner(
      source, lock, project,
      {{core_source::keys::Recovery{design, transaction}, *record, std::nullopt}},
      {{core_source::keys::Index{}, f.records.index_bytes},
       {core_source::keys::Authority{}, f.records.authority_bytes},
       {core_source::keys::Journal{design}, f.journal_bytes}},
      {f.epoch, std::nullopt, true}));
  if (!written) return refused("Design changed; retry");
  // The record has already been written here, so a failed guard check is reported as unsure and
  // not as refused: the caller must not conclude that nothing happened.
  if (auto ok = source.verify_guard(project, lock); !ok) return point::unsure(ok.error().message());
  return {};
}

}  // namespace

GuardedProject::Outcome<V2PersonResolution> resolve_v2_manual_receipt(
    const core_source::CoreSource& source, std::string_view project,
    const model::Command& command) {
  // The command is validated before any lock or read. The actor is fixed to a person, and it later
  // takes part in the archive lookup of the receipt.
  if (auto ok = command.validate(); !ok) return refused(ok.error());
  return resolve_v2_person_receipt_with_hook(
      source, project,
      V2Transition{transitions::Apply{command, model::Actor{model::actors::Person{}}}},
      UnrecordedHook::read_only);
}

GuardedProject::Outcome<V2PersonResolution> resolve_v2_history_receipt(
    const core_source::CoreSource& source, std::string_view project,
    const model::HistoryCommand& command) {
  // A history command has its three ids checked here, before they are used to form record keys.
  if (!encoding::valid_id(command.command_id) || !encoding::valid_id(command.document_id) ||
      !encoding::valid_id(command.target_id))
    return refused("Invalid history identity");
  return resolve_v2_person_receipt_with_hook(
      source, project, V2Transition{transitions::Travel{command}}, UnrecordedHook::read_only);
}

// Gathers a receipt and a recovery record independently, proves under a second lock that neither
// has moved, and then decides. A receipt alone gives Committed, a recovery record alone gives
// Revoked, and both together are refused. With neither, read_only answers Unrecorded, while
// abandoning writes the abandon record and answers Revoked.
GuardedProject::Outcome<V2PersonResolution> resolve_v2_person_receipt_with_hook(
    const core_source::CoreSource& source, std::string_view project, const V2Transition& transition,
    UnrecordedHook hook) {
  const std::string owner(project);
  const auto [design, transaction] = std::visit(
      [](const auto& t) { return std::pair(t.command.document_id, t.command.command_id); },
      transition.value);
  // The braces bound the first lock. It is dropped before the journal, archive and file reads, and
  // the point_guard call further down takes it again.
  FirstPass f;
  {
    auto lock = VOK_TRY(point::point_guard(source, project));
    auto records = point::point_records(source, project);
    if (!records) return refused(records.error());
    f.records = std::move(*records);
    f.recovery = VOK_TRY(read_v2_recovery_identity(source, project, design, transaction));
    VOK_TRY(design_state(source, project, design, f));
  }

  auto journal_bytes = source.records().read(project, core_source::kJournalKind, {owner, design});
  if (!journal_bytes) return refused(journal_bytes.error());
  f.journal_bytes = std::move(*journal_bytes);
  auto journal = load_v2_journal_with_reader(source, project, design, f.anchor, f.journal_bytes,
                                             load_v2_journal(source, project));
  if (!journal) return refused(journal.error());
  // The archive root is where the receipt reads start, so a design without one cannot be resolved,
  // whichever journal form it has.
  if (!f.anchor.archive) return refused("Design archive is missing");
  point::ReceiptReads reads(load_v2_journal(source, project), owner, design,
                            f.anchor.archive->root);
  const history::ReceiptLookup lookup = [&](std::string_view id) { return reads.receipt(id); };
  std::optional<history::Receipt> receipt;
  // An archive journal finds the receipt through the lookup, by command and, for an apply, by
  // actor as well. An empty result is a valid answer, meaning that the command was not recorded;
  // only a failed lookup is refused.
  if (const auto* archived = std::get_if<history::ArchiveJournalV2>(&journal->value)) {
    auto found = std::visit(
        [&](const auto& t) -> Result<std::optional<history::Receipt>> {
          if constexpr (std::is_same_v<std::decay_t<decltype(t)>, transitions::Apply>)
            return history::receipt_for_apply(*archived, t.command, t.actor, lookup);
          else
            return history::receipt_for_history(*archived, t.command, lookup);
        },
        transition.value);
    if (!found) return refused(found.error());
    receipt = std::move(*found);
  } else {
    const auto& legacy = std::get<history::Journal>(journal->value);
    auto hot = transition.previous(legacy);
    if (!hot) return refused(hot.error());
    auto stored = lookup(transaction);
    if (!stored) return refused(stored.error());
    // For the older journal form the journal and the archive must agree: both empty, or both
    // holding equal receipts. If the journal has a receipt for the transaction and the archive has
    // none, has_value differs and the answer is refused instead of trusting one side.
    if (hot->has_value() != stored->has_value() || (*hot && !(**hot == **stored)))
      return refused("Archived receipt disagrees with the journal");
    receipt = std::move(*hot);
  }
  VOK_TRY(file_as_anchored(project, design, f));

  // Held until the function returns, so the comparison, the decision and a possible abandon write
  // all happen under one lock.
  auto lock = VOK_TRY(point::point_guard(source, project));
  if (auto ok = source.workspace().verify(project, f.workspace); !ok) return refused(ok.error());
  // A person's transaction has no proposal or turn behind it, so those four comparisons are
  // switched off.
  auto same = unchanged(source, project, design, transaction, f, std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt);
  if (!same) return refused(same.error());
  if (!*same) return refused("Design changed; retry");
  // Checked after the comparison reads, so that an answer is given only if the guard still held
  // once they were done.
  if (auto ok = source.verify_guard(project, lock); !ok) return refused(ok.error());

  if (!f.recovery) {
    if (receipt) return pr::Committed{std::move(*receipt)};
    if (hook == UnrecordedHook::read_only) return pr::Unrecorded{};
    VOK_TRY(write_abandon(source, project, lock, transition, design, transaction, f));
    return pr::Revoked{};
  }
  // Run first so that text it rejects is refused before the plain parse below, which is used only
  // to look for a key. That parse has exceptions turned off and yields a non-object value on
  // failure.
  auto doc = model::unique_json(*f.recovery);
  if (!doc) return refused(doc.error());
  const auto value = nlohmann::ordered_json::parse(*f.recovery, nullptr, false);
  // The two record forms share one key, and the presence of "kind" tells them apart: an abandon
  // record has it, and anything else is treated as a RecoveryRecord.
  if (value.is_object() && value.contains("kind")) {
    auto abandon = model::read_parsed<ManualAbandonRecord>(*doc);
    if (!abandon) return refused(abandon.error());
    auto identity = transition.abandon_identity();
    if (!identity) return refused(identity.error());
    // The id alone is not enough. If the same transaction id was closed for a different command,
    // the digests differ and the caller is told that the identity is taken, not that its own
    // command was revoked.
    if (abandon->kind != identity->first || abandon->command_digest != identity->second)
      return refused("Command identity was already used");
  } else if (hook == UnrecordedHook::abandoning) {
    // Only the abandoning form goes on to match a recovery record's digest with the command. The
    // read-only form answers Revoked from the record's presence, without decoding its fields.
    auto recovered = model::read_parsed<RecoveryRecord>(*doc);
    if (!recovered) return refused("Invalid recovery record: " + recovered.error().message());
    auto identity = transition.abandon_identity();
    if (!identity) return refused(identity.error());
    if (recovered->manual_command_digest != identity->second)
      return refused("Cannot verify the recovered command identity");
  }
  // A transaction is either committed or closed. Finding both means that the stored records
  // contradict each other, so neither answer is given.
  if (receipt) return refused("Committed receipt conflicts with recovery identity");
  return pr::Revoked{};
}

// Works in the same two passes as the person's form, but starts from a proposal: the proposal
// names the turn and the design, and its own id serves as the transaction id. It never writes, so
// a pending proposal is simply reported as Pending.
GuardedProject::Outcome<V2KeepResolution> resolve_v2_keep_receipt(
    const core_source::CoreSource& source, std::string_view project, std::string_view proposal_id,
    std::string_view patch_digest) {
  const std::string owner(project);
  const std::string id(proposal_id);
  FirstPass f;
  std::string proposal_bytes;
  std::string turn_bytes;
  std::string turn_id;
  control::v2::ProposalRecord record;
  control::v2::Turn turn;
  std::string design;
  {
    auto lock = VOK_TRY(point::point_guard(source, project));
    auto records = point::point_records(source, project);
    if (!records) return refused(records.error());
    f.records = std::move(*records);
    auto proposal =
        source.records().read_optional(project, core_source::kProposalKind, {owner, id});
    if (!proposal) return refused(proposal.error());
    if (!*proposal) return refused("Proposal is missing");
    // The raw bytes are kept beside the parsed record because the second pass compares bytes, not
    // fields.
    proposal_bytes = std::move(**proposal);
    auto parsed = control::v2::ProposalRecord::from_bytes(proposal_bytes);
    if (!parsed) return refused(parsed.error());
    record = std::move(*parsed);
    // Ties the answer to the patch the caller has in mind: the same proposal id with another
    // digest is refused.
    if (record.proposal.patch_digest != patch_digest) return refused("Proposal identity changed");
    // The turn id is taken from the agent origin, so a proposal of any other origin has no turn to
    // check and is refused.
    const auto* agent = std::get_if<model::actors::Agent>(&record.proposal.origin.value);
    if (!agent) return refused("Invalid proposal origin");
    turn_id = agent->turn_id;
    auto t = source.turns().read_v2(project, turn_id);
    if (!t) return refused(t.error());
    if (!*t) return refused("Turn is missing");
    turn_bytes = std::move(**t);
    auto parsed_turn = control::v2::Turn::from_bytes(turn_bytes, f.records.authority, turn_id);
    if (!parsed_turn) return refused(parsed_turn.error());
    turn = std::move(*parsed_turn);
    // The design is known only once the proposal is parsed, which is why the recovery and anchor
    // reads come last in this locked block.
    design = record.proposal.draft.document_id;
    f.recovery = VOK_TRY(read_v2_recovery_identity(source, project, design, id));
    VOK_TRY(design_state(source, project, design, f));
  }

  auto journal_bytes = source.records().read(project, core_source::kJournalKind, {owner, design});
  if (!journal_bytes) return refused(journal_bytes.error());
  f.journal_bytes = std::move(*journal_bytes);
  // The loaded journal is dropped; the call is made only so that a journal that fails to load
  // against the anchor stops the resolution.
  if (auto j = load_v2_journal_with_reader(source, project, design, f.anchor, f.journal_bytes,
                                           load_v2_journal(source, project));
      !j)
    return refused(j.error());
  // Called back by state to confirm an acceptance: the receipt in the proposal must be present and
  // must be verified against the archive for this design and proposal id.
  const control::v2::AcceptedCheck accepted = [&](const control::v2::ProposalRecord& kept) {
    if (!kept.receipt) return Status(fail("Accepted receipt is missing"));
    return verify_v2_archived_receipt(source, project, f.records.index.documents,
                                      kept.proposal.draft.document_id, id, *kept.receipt);
  };
  auto state = record.state(project, turn_id, id, f.records.authority, turn, accepted);
  if (!state) return refused(state.error());
  // Turns the stored state into the caller's answer. Only Pending also looks at the recovery
  // record: with one present, the proposal can no longer be kept and is reported as Revoked. A
  // state not named here also becomes Revoked.
  V2KeepResolution answer = std::visit(
      [&](const auto& s) -> V2KeepResolution {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, model::states::Accepted>)
          return kr::Kept{};  // the receipt is checked below
        else if constexpr (std::is_same_v<S, model::states::Pending>)
          return f.recovery ? V2KeepResolution{kr::Revoked{}} : V2KeepResolution{kr::Pending{}};
        else if constexpr (std::is_same_v<S, model::states::Discarded>)
          return kr::Discarded{};
        else if constexpr (std::is_same_v<S, model::states::Stale>)
          return kr::Stale{};
        else if constexpr (std::is_same_v<S, model::states::Cancelled>)
          return kr::Cancelled{};
        else
          return kr::Revoked{};
      },
      state->value);
  // Kept was created empty above and gets its receipt here. An accepted proposal that also has a
  // recovery record is contradictory and is refused.
  if (auto* kept = std::get_if<kr::Kept>(&answer)) {
    if (f.recovery) return refused("Accepted receipt conflicts with recovery identity");
    if (!record.receipt) return refused("Accepted receipt is missing");
    kept->receipt = *record.receipt;
  }
  VOK_TRY(file_as_anchored(project, design, f));

  auto lock = VOK_TRY(point::point_guard(source, project));
  if (auto ok = source.workspace().verify(project, f.workspace); !ok) return refused(ok.error());
  // The answer was worked out without the lock, so it is returned only if the proposal, the turn
  // and all the design's records still have the same bytes.
  auto same = unchanged(source, project, design, id, f, id, proposal_bytes, turn_id, turn_bytes);
  if (!same) return refused(same.error());
  if (!*same) return refused("Design changed; retry");
  if (auto ok = source.verify_guard(project, lock); !ok) return refused(ok.error());
  return answer;
}

}  // namespace vok_design::project

namespace vok_design::project {

GuardedProject::Outcome<V2PersonResolution> abandon_v2_manual(const core_source::CoreSource& source,
                                                              std::string_view project,
                                                              const model::Command& command) {
  if (auto ok = command.validate(); !ok) return point::refused(ok.error());
  return abandon_v2_person(
      source, project,
      V2Transition{transitions::Apply{command, model::Actor{model::actors::Person{}}}});
}

GuardedProject::Outcome<V2PersonResolution> abandon_v2_history(
    const core_source::CoreSource& source, std::string_view project,
    const model::HistoryCommand& command) {
  if (!encoding::valid_id(command.command_id) || !encoding::valid_id(command.document_id) ||
      !encoding::valid_id(command.target_id))
    return point::refused("Invalid history identity");
  return abandon_v2_person(source, project, V2Transition{transitions::Travel{command}});
}

// Runs in three steps: mark a matching pending publication as revoked in the index, recover it,
// then resolve in abandoning form. The order matters, since the resolver refuses a design that
// still has a pending publication. Without a pending publication, only the last step runs.
GuardedProject::Outcome<V2PersonResolution> abandon_v2_person(const core_source::CoreSource& source,
                                                              std::string_view project,
                                                              const V2Transition& transition) {
  using point::refused;
  // Asked for up front so that a transition without an identity fails before the index is touched.
  if (auto identity = transition.abandon_identity(); !identity) return refused(identity.error());
  const auto [design, transaction] = std::visit(
      [](const auto& t) { return std::pair(t.command.document_id, t.command.command_id); },
      transition.value);
  std::optional<PendingV2> revoked;
  {
    auto lock = VOK_TRY(point::point_guard(source, project));
    auto index_bytes =
        source.records().read(project, core_source::kIndexKind, {std::string(project)});
    if (!index_bytes) return refused(index_bytes.error());
    auto index = ProjectIndexV2::from_bytes(*index_bytes, project);
    if (!index) return refused(index.error());
    if (index->pending) {
      PendingV2& pending = *index->pending;
      // The index has a single pending slot. It may be revoked only if the design, the transaction
      // and the action all match this command; a publication that belongs to other work is refused
      // and left as it is.
      if (pending.document_id != design || pending.transaction_id != transaction ||
          !transition.matches_pending(pending.action))
        return refused("Pending publication does not match this command");
      if (VOK_TRY(read_v2_recovery_identity(source, project, design, transaction)))
        return refused("Pending publication conflicts with recovery identity");
      // A repeated call finds the flag already set, skips the write and the generation step, and
      // goes straight on to recovery. An abandon interrupted after the index write can thus be run
      // again.
      if (!pending.revoked) {
        constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
        pending.revoked = true;
        // The generation never wraps. From 5 it goes to 6; from one below the maximum it reaches
        // the maximum and the index becomes terminal; at the maximum it stays there and terminal
        // is set.
        if (index->generation == kLast) {
          index->terminal = true;
        } else {
          index->generation += 1;
          if (index->generation == kLast) index->terminal = true;
        }
        auto bytes = encoding::encode(*index);
        if (!bytes) return refused(bytes.error());
        // Replaces the index only if it still has the bytes read above, and only while no recovery
        // record exists for this transaction.
        auto written = VOK_TRY(project::compare_put_inner(
            source, lock, project, {{core_source::keys::Index{}, *bytes, *index_bytes}},
            {{core_source::keys::Recovery{design, transaction}, std::nullopt}},
            {std::nullopt, std::nullopt, true}));
        if (!written) return refused("Design changed; retry");
        // As in write_abandon, the write has already gone through, so a lost guard leaves the
        // result unsure.
        if (auto ok = source.verify_guard(project, lock); !ok)
          return point::unsure(ok.error().message());
      }
      // Copied out because the index and the lock end with this block. The copy has its flag
      // cleared, whether the flag was set just now or by an earlier call.
      revoked = pending;
      revoked->revoked = false;
    }
  }
  if (revoked)
    VOK_TRY(recover_v2_revoked_bound(source, project, design, transaction, revoked->new_file_digest,
                                     *revoked));
  // Takes its own locks and reads everything afresh, so the answer rests on what is stored after
  // the recovery and not on what was seen before it.
  return resolve_v2_person_receipt_with_hook(source, project, transition,
                                             UnrecordedHook::abandoning);
}

}  // namespace vok_design::project
