// Preparing a point publication: the request checked against the current records, the change
// computed without the lock, the candidate file staged and synced, and the pending record with
// the candidate journal stored in one guarded batch. A request already applied is answered
// with its receipt, one already pending with the publication found.
#include <fcntl.h>

#include <limits>

#include "point_guard.hpp"
#include "reuse.hpp"
#include "vok_design/archive/manifest.hpp"
#include "vok_design/atomic/project_files.hpp"
#include "vok_design/components/resolve.hpp"
#include "vok_design/control/proposal_record.hpp"
#include "vok_design/core_source/batches.hpp"
#include "vok_design/project/encode.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design/project/names.hpp"

namespace vok_design::project {

namespace {

namespace po = prepare_outcomes;
using point::refused;

// The highest index generation from which a new publication may still be prepared.
constexpr std::uint64_t kLastPreparableGeneration = std::numeric_limits<std::uint64_t>::max() - 3;

enum class RequestKind : std::uint8_t { manual, fragment, history, keep };

// What a keep reads beside the index and authority.
struct KeepRecords {
  std::string proposal_bytes;
  std::string turn_bytes;
  control_v2::ProposalRecord record;
  control_v2::Turn turn;
};

// One preparation's request and, as it proceeds, what it read.
struct Request {
  RequestKind kind = RequestKind::manual;
  std::optional<V2Transition> transition;  // the keep builds it under the lock
  std::string proposal_id;                 // keep
  std::string patch_digest;                // keep
};

using Prepared = vok_core::Expected<PrepareOutcome, RecordWriteError>;

const std::string& design_of(const V2Transition& t) {
  return std::visit([](const auto& v) -> const std::string& { return v.command.document_id; },
                    t.value);
}
const std::string& transaction_of(const V2Transition& t) {
  return std::visit([](const auto& v) -> const std::string& { return v.command.command_id; },
                    t.value);
}

PendingActionV2 action_of(const Request& r, const std::optional<KeepRecords>& keep) {
  if (r.kind == RequestKind::keep) {
    const auto& agent = std::get<model::actors::Agent>(keep->record.proposal.origin.value);
    return PendingActionV2{pending_actions::KeepV2{
        r.proposal_id, r.patch_digest, agent.turn_id, keep->turn.nonce, keep->turn.generation,
        hash(keep->proposal_bytes), hash(keep->turn_bytes)}};
  }
  if (const auto* a = std::get_if<transitions::Apply>(&r.transition->value))
    return PendingActionV2{pending_actions::Manual{a->command}};
  return PendingActionV2{
      pending_actions::History{std::get<transitions::Travel>(r.transition->value).command}};
}

// The accepted-proposal shortcut of a keep, still under the first lock: the receipt stored on
// the proposal when it is the one the archive holds and the design is as its anchor says.
Prepared already_kept(const core_source::CoreSource& source, std::string_view project,
                      const atomic::ProjectLock& lock, const point::PointRecords& records,
                      const Request& r, const KeepRecords& keep) {
  const auto& proposal = keep.record.proposal;
  if (r.patch_digest != proposal.patch_digest || records.index.pending)
    return refused("Proposal identity was already used");
  const auto& agent = std::get<model::actors::Agent>(proposal.origin.value);
  const control_v2::AcceptedCheck accepted = [&](const control_v2::ProposalRecord& kept) {
    if (!kept.receipt) return Status(fail("Accepted receipt is missing"));
    return GuardedProject::verify_v2_archived_receipt(source, project, records.index.documents,
                                                      kept.proposal.draft.document_id,
                                                      r.proposal_id, *kept.receipt);
  };
  if (auto s = keep.record.state(project, agent.turn_id, r.proposal_id, records.authority,
                                 keep.turn, accepted);
      !s)
    return refused(s.error());
  const std::string& design = proposal.draft.document_id;
  const auto found = records.index.documents.find(design);
  if (found == records.index.documents.end()) return refused("Design is missing");
  auto journal_bytes =
      source.read(project, core_source::kJournalKind, {std::string(project), design});
  if (!journal_bytes) return refused(journal_bytes.error());
  if (auto j = GuardedProject::load_v2_journal_with_reader(
          source, project, design, found->second, *journal_bytes,
          GuardedProject::load_v2_journal(source, project));
      !j)
    return refused(j.error());
  auto workspace = source.open_workspace(project);
  if (!workspace) return refused(workspace.error());
  if (auto ok = source.verify_workspace(project, *workspace); !ok) return refused(ok.error());
  auto names = publication_names(project, design, r.proposal_id);
  if (!names) return refused(names.error());
  if (point::file_digest(*workspace, names->published) != found->second.file_digest)
    return refused("Design file changed");
  if (!keep.record.receipt) return refused("Accepted receipt is missing");
  if (auto ok = source.verify_guard(project, lock); !ok) return refused(ok.error());
  return po::AlreadyApplied{*keep.record.receipt};
}

Prepared prepare(const core_source::CoreSource& source, std::string_view project, Request r,
                 std::optional<PendingV2>& slot) {
  const std::string owner(project);
  point::PointRecords records;
  std::optional<KeepRecords> keep;
  DocumentAnchor anchor;
  std::string design;
  std::string transaction;
  vok_os::fs::File workspace;
  std::uint64_t epoch = 0;

  // Phase 1: what the request is checked against, under the lock.
  {
    auto lock = VOK_TRY(point::point_guard(source, project));
    auto index_bytes = source.read(project, core_source::kIndexKind, {owner});
    if (!index_bytes) return refused(index_bytes.error());
    auto index = ProjectIndexV2::from_bytes(*index_bytes, project);
    if (!index) return refused(index.error());
    if (r.kind != RequestKind::keep)
      VOK_TRY(GuardedProject::reject_v2_recovery(source, project, design_of(*r.transition),
                                                 transaction_of(*r.transition)));
    auto all = point::point_records(source, project);
    if (!all) return refused(all.error());
    records = std::move(*all);
    if (records.index_bytes != *index_bytes) return refused("Design changed; retry");
    if (r.kind == RequestKind::keep) {
      KeepRecords k;
      auto proposal =
          source.read_optional(project, core_source::kProposalKind, {owner, r.proposal_id});
      if (!proposal) return refused(proposal.error());
      if (!*proposal) return refused("Proposal is missing");
      k.proposal_bytes = std::move(**proposal);
      auto record = control_v2::ProposalRecord::from_bytes(k.proposal_bytes);
      if (!record) return refused(record.error());
      k.record = std::move(*record);
      VOK_TRY(GuardedProject::reject_v2_recovery(
          source, project, k.record.proposal.draft.document_id, r.proposal_id));
      const auto* agent = std::get_if<model::actors::Agent>(&k.record.proposal.origin.value);
      if (!agent) return refused("Invalid proposal origin");
      auto turn = source.read_v2_turn(project, agent->turn_id);
      if (!turn) return refused(turn.error());
      if (!*turn) return refused("Turn is missing");
      k.turn_bytes = std::move(**turn);
      auto parsed = control_v2::Turn::from_bytes(k.turn_bytes, records.authority, agent->turn_id);
      if (!parsed) return refused(parsed.error());
      k.turn = std::move(*parsed);
      if (std::holds_alternative<model::states::Accepted>(k.record.proposal.state.value))
        return already_kept(source, project, lock, records, r, k);
      if (records.index.terminal ||
          (!records.index.pending && records.index.generation >= kLastPreparableGeneration))
        return refused("Project generation is exhausted");
      auto command = k.record.keep_command(project, agent->turn_id, r.proposal_id, r.patch_digest,
                                           records.authority, k.turn);
      if (!command) return refused(command.error());
      r.transition = V2Transition{transitions::Apply{command->first, command->second}};
      keep = std::move(k);
    }
    design = design_of(*r.transition);
    transaction = transaction_of(*r.transition);
    auto at = VOK_TRY(point::design_at(source, project, records.index, design));
    anchor = std::move(at.anchor);
    workspace = std::move(at.workspace);
    epoch = at.epoch;
  }

  // Phase 2: the change, without the lock.
  auto journal_bytes = source.read(project, core_source::kJournalKind, {owner, design});
  if (!journal_bytes) return refused(journal_bytes.error());
  auto journal =
      GuardedProject::load_v2_journal_with_reader(source, project, design, anchor, *journal_bytes,
                                                  GuardedProject::load_v2_journal(source, project));
  if (!journal) return refused(journal.error());
  auto names = publication_names(project, design, transaction);
  if (!names) return refused(names.error());
  auto outcome =
      GuardedProject::apply_v2_transition(source, project, anchor, *journal, *r.transition);
  if (!outcome) return refused(outcome.error());

  if (auto* replayed = std::get_if<V2Replayed>(&*outcome)) {
    if (r.kind == RequestKind::keep) return refused("Proposal was already applied");
    auto lock = VOK_TRY(point::point_guard(source, project));
    if (auto ok = source.verify_workspace(project, workspace); !ok) return refused(ok.error());
    auto index = source.read(project, core_source::kIndexKind, {owner});
    auto e = source.archive_epoch(project);
    if (!index || *index != records.index_bytes || !e || *e != epoch ||
        point::file_digest(workspace, names->published) != anchor.file_digest)
      return refused("Acknowledged design changed; retry");
    if (auto ok = source.verify_guard(project, lock); !ok) return refused(ok.error());
    // The transaction is applied and not pending, so a file under its staged name can only
    // be left over: the previous design of its exchange, or a candidate no one will adopt.
    if (!records.index.pending || records.index.pending->transaction_id != transaction)
      (void)atomic::remove_leftover(workspace, names->staged, std::nullopt);
    return po::AlreadyApplied{std::move(replayed->receipt)};
  }

  auto& applied = std::get<V2Applied>(*outcome);
  if (r.kind != RequestKind::keep &&
      (records.index.terminal || !records.authority.active() ||
       (!records.index.pending && records.index.generation >= kLastPreparableGeneration)))
    return refused("Design Studio is disabled or project is exhausted");
  const model::Document& next_document = std::visit(
      [](const auto& j) -> const model::Document& { return j.document; }, applied.journal.value);
  if (r.kind == RequestKind::fragment) {
    if (auto ok = components::resolve_all_screens(next_document); !ok) return refused(ok.error());
  }
  auto candidate_journal = applied.journal.bytes();
  if (!candidate_journal) return refused(candidate_journal.error());
  auto candidate_file = encode(next_document);
  if (!candidate_file) return refused(candidate_file.error());
  auto manifest =
      archive::TransactionManifest::create(owner, design, applied.receipt, applied.claims);
  if (!manifest) return refused(manifest.error());
  auto manifest_digest = manifest->bytes_and_digest();
  if (!manifest_digest) return refused(manifest_digest.error());
  auto plan = archive::ArchivePlan::of(*manifest);
  if (!plan) return refused(plan.error());
  if (!anchor.archive) return refused("Design archive is missing");
  auto checkpoint = plan->begin(anchor.archive->root);
  if (!checkpoint) return refused(checkpoint.error());
  const std::string new_file_digest = hash(*candidate_file);
  PendingV2 pending{design,
                    transaction,
                    anchor.file_digest,
                    new_file_digest,
                    anchor.journal_digest,
                    hash(*candidate_journal),
                    false,
                    action_of(r, keep),
                    PendingArchive{manifest_digest->second, *checkpoint, std::nullopt}};

  // Phase 3, a publication already pending: only the very same one is answered.
  if (records.index.pending) {
    const auto same = matches_publication(*records.index.pending, pending);
    if (!same) return refused(same.error());
    if (!*same) return refused("Another publication needs recovery");
    auto lock = VOK_TRY(point::point_guard(source, project));
    if (auto ok = source.verify_workspace(project, workspace); !ok) return refused(ok.error());
    const auto unchanged = [&]() -> Result<bool> {
      if (!VOK_TRY(point::records_unchanged(source, project, records))) return false;
      if (keep) {
        const auto turn = VOK_TRY(source.read_v2_turn(
            project, std::get<pending_actions::KeepV2>(pending.action.value).turn_id));
        const auto proposal = VOK_TRY(
            source.read_optional(project, core_source::kProposalKind, {owner, r.proposal_id}));
        if (turn != keep->turn_bytes || proposal != keep->proposal_bytes) return false;
      }
      if (VOK_TRY(source.read(project, core_source::kJournalKind, {owner, design})) !=
          *journal_bytes)
        return false;
      auto recovery =
          GuardedProject::read_v2_recovery_identity(source, project, design, transaction);
      if (!recovery) return fail(recovery.error().message());
      if (*recovery) return false;
      if (VOK_TRY(source.read_optional(project, core_source::kPendingJournalKind,
                                       {owner, design, transaction})) != *candidate_journal)
        return false;
      return VOK_TRY(source.archive_epoch(project)) == epoch;
    }();
    if (!unchanged || !*unchanged) return refused("Pending publication changed; retry");
    if (auto ok = source.verify_guard(project, lock); !ok) return refused(ok.error());
    slot = *records.index.pending;
    return po::AlreadyPending{};
  }

  // Phase 3: the candidate staged and synced without the lock, then the one batch.
  if (auto staged = atomic::stage_candidate(workspace, names->staged, *candidate_file); !staged) {
    if (auto again = atomic::sync_existing_candidate(workspace, names->staged, new_file_digest);
        !again) {
      // An earlier attempt of this transaction stopped while writing its candidate, or staged
      // another one: unless a pending publication names it, it is replaced under the lock, so
      // a torn candidate never blocks its transaction for good.
      const std::string why = "Cannot stage candidate: " + staged.error().message() +
                              "; retry: " + again.error().message();
      {
        auto lock = VOK_TRY(point::point_guard(source, project));
        if (auto ok = source.verify_workspace(project, workspace); !ok) return refused(ok.error());
        auto now = source.read(project, core_source::kIndexKind, {owner});
        if (!now) return refused(now.error());
        auto index = ProjectIndexV2::from_bytes(*now, project);
        if (!index) return refused(index.error());
        if (index->pending && index->pending->document_id == design &&
            index->pending->transaction_id == transaction)
          return refused(why);
        if (auto removed = atomic::remove_leftover(workspace, names->staged, std::nullopt);
            !removed)
          return refused(why);
      }
      if (auto fresh = atomic::stage_candidate(workspace, names->staged, *candidate_file); !fresh)
        return refused("Cannot stage candidate: " + fresh.error().message() +
                       "; retry: " + again.error().message());
    }
  }
  if (auto ok = atomic::sync_existing_candidate(workspace, names->staged, new_file_digest); !ok)
    return refused(ok.error());

  auto lock = VOK_TRY(point::point_guard(source, project));
  if (auto ok = source.verify_workspace(project, workspace); !ok) return refused(ok.error());
  if (point::file_digest(workspace, names->published) != anchor.file_digest)
    return refused("Design file changed; candidate retained");
  // The candidate is staged outside the lock: the pending record names only the one proved
  // here, under it.
  if (point::file_digest(workspace, names->staged) != new_file_digest)
    return refused("Staged candidate changed; retry");
  ProjectIndexV2 next = records.index;
  next.generation += 1;
  next.pending = pending;
  auto next_bytes = encode(next);
  if (!next_bytes) return refused(next_bytes.error());
  if (auto ok = ProjectIndexV2::from_bytes(*next_bytes, project); !ok) return refused(ok.error());
  slot = pending;
  std::vector<core_source::RecordCheck> checks{
      {core_source::keys::Authority{}, records.authority_bytes}};
  if (keep) {
    checks.push_back(
        {core_source::keys::Turn{std::get<pending_actions::KeepV2>(pending.action.value).turn_id},
         keep->turn_bytes});
    checks.push_back({core_source::keys::Proposal{r.proposal_id}, keep->proposal_bytes});
  }
  checks.push_back({core_source::keys::Journal{design}, *journal_bytes});
  checks.push_back({core_source::keys::Recovery{design, transaction}, std::nullopt});
  auto written = core_source::compare_put_inner(
      source, lock, project,
      {{core_source::keys::Index{}, *next_bytes, records.index_bytes},
       {core_source::keys::PendingJournal{design, transaction}, *candidate_journal, std::nullopt}},
      checks, {epoch, std::nullopt, true});
  if (!written) {
    if (written.error().kind() != RecordWriteError::Kind::indeterminate) slot.reset();
    return std::unexpected(written.error());
  }
  if (!*written) {
    slot.reset();
    return refused(keep ? "Proposal authority changed; candidate retained"
                        : "Design authority changed; candidate retained");
  }
  if (auto ok = source.verify_guard(project, lock); !ok) return point::unsure(ok.error().message());
  if (auto ok = source.verify_workspace(project, workspace); !ok)
    return point::unsure(ok.error().message());
  // The driver's rebuild of this publication is the change just made, from the journal proved
  // against the same anchor: its steps take it instead of applying the change again.
  if (auto key = reuse::publication_key(project, pending, anchor))
    reuse::manifests().keep(
        std::move(*key),
        {std::move(*manifest), std::make_shared<const V2Journal>(std::move(applied.journal))});
  return po::Prepared{};
}

V2Preparation bound(std::string_view project, Prepared outcome, std::optional<PendingV2> slot) {
  V2Preparation p{std::move(outcome), std::nullopt};
  if (slot) p.binding = V2PublicationBinding{std::string(project), std::move(*slot)};
  return p;
}

V2Preparation person(const core_source::CoreSource& source, std::string_view project,
                     const model::Command& command, RequestKind kind) {
  if (auto ok = command.validate(); !ok) return {refused(ok.error()), std::nullopt};
  std::optional<PendingV2> slot;
  Request r{kind,
            V2Transition{transitions::Apply{command, model::Actor{model::actors::Person{}}}},
            {},
            {}};
  auto outcome = prepare(source, project, std::move(r), slot);
  return bound(project, std::move(outcome), std::move(slot));
}

}  // namespace

V2Preparation GuardedProject::prepare_v2_manual_bound(const core_source::CoreSource& source,
                                                      std::string_view project,
                                                      const model::Command& command) {
  return person(source, project, command, RequestKind::manual);
}

V2Preparation GuardedProject::prepare_v2_fragment_bound(const core_source::CoreSource& source,
                                                        std::string_view project,
                                                        const model::Command& command) {
  return person(source, project, command, RequestKind::fragment);
}

V2Preparation GuardedProject::prepare_v2_history_bound(const core_source::CoreSource& source,
                                                       std::string_view project,
                                                       const model::HistoryCommand& command) {
  if (!valid_id(command.command_id) || !valid_id(command.document_id) ||
      !valid_id(command.target_id))
    return {refused("Invalid history identity"), std::nullopt};
  std::optional<PendingV2> slot;
  auto outcome = prepare(
      source, project,
      Request{RequestKind::history, V2Transition{transitions::Travel{command}}, {}, {}}, slot);
  return bound(project, std::move(outcome), std::move(slot));
}

V2Preparation GuardedProject::prepare_v2_keep_bound(const core_source::CoreSource& source,
                                                    std::string_view project,
                                                    std::string_view proposal_id,
                                                    std::string_view patch_digest) {
  std::optional<PendingV2> slot;
  auto outcome = prepare(
      source, project,
      Request{RequestKind::keep, std::nullopt, std::string(proposal_id), std::string(patch_digest)},
      slot);
  return bound(project, std::move(outcome), std::move(slot));
}

}  // namespace vok_design::project
