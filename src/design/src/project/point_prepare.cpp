// Preparing a point publication: the request checked against the current records, the change
// computed without the lock, the candidate file staged and synced, and the pending record with
// the candidate journal stored in one guarded batch. A request already applied is answered
// with its receipt, one already pending with the publication found.
#include <fcntl.h>

#include <limits>

#include "point_guard.hpp"
#include "vok_design/archive/manifest.hpp"
#include "vok_design/atomic/project_files.hpp"
#include "vok_design/components/resolve.hpp"
#include "vok_design/control/proposal_record.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/project/batches.hpp"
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
  control::v2::ProposalRecord record;
  control::v2::Turn turn;
};

// One preparation's request and, as it proceeds, what it read.
struct Request {
  RequestKind kind = RequestKind::manual;
  std::optional<V2Transition> transition;  // the keep builds it under the lock
  std::string proposal_id;                 // keep
  std::string patch_digest;                // keep
};

using Prepared = vok_core::Expected<PrepareOutcome, core_source::RecordWriteError>;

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
        encoding::hash(keep->proposal_bytes), encoding::hash(keep->turn_bytes)}};
  }
  if (const auto* a = std::get_if<transitions::Apply>(&r.transition->value))
    return PendingActionV2{pending_actions::Manual{a->command}};
  return PendingActionV2{
      pending_actions::History{std::get<transitions::Travel>(r.transition->value).command}};
}

// The accepted-proposal shortcut of a keep, still under the first lock: the receipt stored on
// the proposal when it is the one the archive holds and the design is as its anchor says; a
// file under the keep's staged name is left as it is.
Prepared already_kept(const core_source::CoreSource& source, std::string_view project,
                      const atomic::ProjectLock& lock, const point::PointRecords& records,
                      const Request& r, const KeepRecords& keep) {
  const auto& proposal = keep.record.proposal;
  if (r.patch_digest != proposal.patch_digest || records.index.pending)
    return refused("Proposal identity was already used");
  const auto& agent = std::get<model::actors::Agent>(proposal.origin.value);
  const control::v2::AcceptedCheck accepted = [&](const control::v2::ProposalRecord& kept) {
    if (!kept.receipt) return Status(fail("Accepted receipt is missing"));
    return verify_v2_archived_receipt(source, project, records.index.documents,
                                      kept.proposal.draft.document_id, r.proposal_id,
                                      *kept.receipt);
  };
  if (auto s = keep.record.state(project, agent.turn_id, r.proposal_id, records.authority,
                                 keep.turn, accepted);
      !s)
    return refused(s.error());
  const std::string& design = proposal.draft.document_id;
  const auto found = records.index.documents.find(design);
  if (found == records.index.documents.end()) return refused("Design is missing");
  auto journal_bytes =
      source.records().read(project, core_source::kJournalKind, {std::string(project), design});
  if (!journal_bytes) return refused(journal_bytes.error());
  if (auto j = load_v2_journal_with_reader(source, project, design, found->second, *journal_bytes,
                                           load_v2_journal(source, project));
      !j)
    return refused(j.error());
  auto workspace = source.workspace().open(project);
  if (!workspace) return refused(workspace.error());
  if (auto ok = source.workspace().verify(project, *workspace); !ok) return refused(ok.error());
  auto names = publication_names(project, design, r.proposal_id);
  if (!names) return refused(names.error());
  if (point::file_digest(*workspace, names->published) != found->second.file_digest)
    return refused("Design file changed");
  if (!keep.record.receipt) return refused("Accepted receipt is missing");
  if (auto ok = source.verify_guard(project, lock); !ok) return refused(ok.error());
  return po::AlreadyApplied{*keep.record.receipt};
}

// What one preparation has read and made so far, step by step.
struct Preparation {
  std::string owner;
  point::PointRecords records;
  std::optional<KeepRecords> keep;
  DocumentAnchor anchor;
  std::string design;
  std::string transaction;
  vok_os::fs::File workspace;
  std::uint64_t epoch = 0;
  std::string journal_bytes;
  PublicationNames names;
};

// The change made: the candidate journal and file, the manifest of its archive and the pending
// publication that names them.
struct Candidate {
  std::string journal;
  std::string file;
  std::string file_digest;
  archive::TransactionManifest manifest;
  PendingV2 pending;
};

// The index and authority the request is checked against, under the lock: the index read and
// proved first, a request under recovery refused, and both read again as one.
vok_core::Expected<point::PointRecords, core_source::RecordWriteError> current_records(
    const core_source::CoreSource& source, std::string_view project, const Request& r) {
  auto index_bytes =
      source.records().read(project, core_source::kIndexKind, {std::string(project)});
  if (!index_bytes) return refused(index_bytes.error());
  auto index = ProjectIndexV2::from_bytes(*index_bytes, project);
  if (!index) return refused(index.error());
  if (r.kind != RequestKind::keep)
    VOK_TRY(reject_v2_recovery(source, project, design_of(*r.transition),
                               transaction_of(*r.transition)));
  auto all = point::point_records(source, project);
  if (!all) return refused(all.error());
  if (all->index_bytes != *index_bytes) return refused("Design changed; retry");
  return std::move(*all);
}

// A keep's proposal and the agent's turn that made it, under the lock.
vok_core::Expected<KeepRecords, core_source::RecordWriteError> read_keep(
    const core_source::CoreSource& source, std::string_view project,
    const point::PointRecords& records, const Request& r) {
  KeepRecords k;
  auto proposal = source.records().read_optional(project, core_source::kProposalKind,
                                                 {std::string(project), r.proposal_id});
  if (!proposal) return refused(proposal.error());
  if (!*proposal) return refused("Proposal is missing");
  k.proposal_bytes = std::move(**proposal);
  auto record = control::v2::ProposalRecord::from_bytes(k.proposal_bytes);
  if (!record) return refused(record.error());
  k.record = std::move(*record);
  VOK_TRY(reject_v2_recovery(source, project, k.record.proposal.draft.document_id, r.proposal_id));
  const auto* agent = std::get_if<model::actors::Agent>(&k.record.proposal.origin.value);
  if (!agent) return refused("Invalid proposal origin");
  auto turn = source.turns().read_v2(project, agent->turn_id);
  if (!turn) return refused(turn.error());
  if (!*turn) return refused("Turn is missing");
  k.turn_bytes = std::move(**turn);
  auto parsed = control::v2::Turn::from_bytes(k.turn_bytes, records.authority, agent->turn_id);
  if (!parsed) return refused(parsed.error());
  k.turn = std::move(*parsed);
  return k;
}

// The change a keep makes: the proposal's command, applied as the agent's.
vok_core::Expected<V2Transition, core_source::RecordWriteError> keep_transition(
    std::string_view project, const point::PointRecords& records, const Request& r,
    const KeepRecords& k) {
  if (records.index.terminal ||
      (!records.index.pending && records.index.generation >= kLastPreparableGeneration))
    return refused("Project generation is exhausted");
  const auto& agent = std::get<model::actors::Agent>(k.record.proposal.origin.value);
  auto command = k.record.keep_command(project, agent.turn_id, r.proposal_id, r.patch_digest,
                                       records.authority, k.turn);
  if (!command) return refused(command.error());
  return V2Transition{transitions::Apply{command->first, command->second}};
}

// The design's journal, read and proved against its anchor without the lock, and the change
// applied to it.
vok_core::Expected<V2JournalTransition, core_source::RecordWriteError> apply_change(
    const core_source::CoreSource& source, std::string_view project, const Request& r,
    Preparation& p) {
  auto journal_bytes =
      source.records().read(project, core_source::kJournalKind, {p.owner, p.design});
  if (!journal_bytes) return refused(journal_bytes.error());
  p.journal_bytes = std::move(*journal_bytes);
  auto journal = load_shared_v2_journal_with_reader(
      source, project, p.design, p.anchor, p.journal_bytes, load_v2_journal(source, project));
  if (!journal) return refused(journal.error());
  auto names = publication_names(project, p.design, p.transaction);
  if (!names) return refused(names.error());
  p.names = std::move(*names);
  auto outcome =
      point::apply_loaded_transition(source, project, p.anchor, **journal, *r.transition);
  if (!outcome) return refused(outcome.error());
  return std::move(*outcome);
}

// A change the journal already holds: its receipt, once the design is proved unchanged under
// the lock; a file under its staged name is left as it is.
Prepared answer_replayed(const core_source::CoreSource& source, std::string_view project,
                         const Request& r, const Preparation& p, V2Replayed replayed) {
  if (r.kind == RequestKind::keep) return refused("Proposal was already applied");
  auto lock = VOK_TRY(point::point_guard(source, project));
  if (auto ok = source.workspace().verify(project, p.workspace); !ok) return refused(ok.error());
  auto index = source.records().read(project, core_source::kIndexKind, {p.owner});
  auto e = source.archive().epoch(project);
  if (!index || *index != p.records.index_bytes || !e || *e != p.epoch ||
      point::file_digest(p.workspace, p.names.published) != p.anchor.file_digest)
    return refused("Acknowledged design changed; retry");
  if (auto ok = source.verify_guard(project, lock); !ok) return refused(ok.error());
  return po::AlreadyApplied{std::move(replayed.receipt)};
}

// The candidate of an applied change: its journal and file encoded, its archive manifest and
// plan begun at the anchor's root, and the pending publication naming them.
vok_core::Expected<Candidate, core_source::RecordWriteError> candidate_of(const Request& r,
                                                                          const Preparation& p,
                                                                          V2Applied& applied) {
  if (r.kind != RequestKind::keep &&
      (p.records.index.terminal || !p.records.authority.active() ||
       (!p.records.index.pending && p.records.index.generation >= kLastPreparableGeneration)))
    return refused("Design Studio is disabled or project is exhausted");
  const model::Document& next_document = std::visit(
      [](const auto& j) -> const model::Document& { return j.document; }, applied.journal.value);
  if (r.kind == RequestKind::fragment) {
    if (auto ok = components::resolve_all_screens(next_document); !ok) return refused(ok.error());
  }
  Candidate c;
  // The change's digest took the new design's bytes already when it could: they are the file,
  // and the receipt's design digest is theirs.
  if (!applied.document_bytes.empty()) {
    c.file = std::move(applied.document_bytes);
    c.file_digest = applied.receipt.document_digest;
  } else {
    auto file = encoding::encode(next_document);
    if (!file) return refused(file.error());
    c.file = std::move(*file);
    c.file_digest = encoding::hash(c.file);
  }
  // The journal holds the very design the file is; what it carried over from the anchor's
  // journal is written as that journal was.
  auto journal = applied.journal.bytes_with_document(c.file, p.anchor.journal_digest);
  if (!journal) return refused(journal.error());
  c.journal = std::move(*journal);
  auto manifest =
      archive::TransactionManifest::create(p.owner, p.design, applied.receipt, applied.claims);
  if (!manifest) return refused(manifest.error());
  c.manifest = std::move(*manifest);
  auto manifest_digest = c.manifest.bytes_and_digest();
  if (!manifest_digest) return refused(manifest_digest.error());
  auto plan = archive::ArchivePlan::of(c.manifest);
  if (!plan) return refused(plan.error());
  if (!p.anchor.archive) return refused("Design archive is missing");
  auto checkpoint = plan->begin(p.anchor.archive->root);
  if (!checkpoint) return refused(checkpoint.error());
  c.pending = PendingV2{
      p.design,
      p.transaction,
      p.anchor.file_digest,
      c.file_digest,
      p.anchor.journal_digest,
      encoding::hash(c.journal),
      false,
      action_of(r, p.keep),
      pending_archive::PendingArchive{manifest_digest->second, *checkpoint, std::nullopt}};
  return c;
}

// A publication already pending: only the very same one, with every record it was made from
// unchanged under the lock, is answered as found.
Prepared answer_pending(const core_source::CoreSource& source, std::string_view project,
                        const Request& r, const Preparation& p, const Candidate& c,
                        std::optional<PendingV2>& slot) {
  const auto same = matches_publication(*p.records.index.pending, c.pending);
  if (!same) return refused(same.error());
  if (!*same) return refused("Another publication needs recovery");
  auto lock = VOK_TRY(point::point_guard(source, project));
  if (auto ok = source.workspace().verify(project, p.workspace); !ok) return refused(ok.error());
  const auto unchanged = [&]() -> Result<bool> {
    if (!VOK_TRY(point::records_unchanged(source, project, p.records))) return false;
    if (p.keep) {
      const auto turn = VOK_TRY(source.turns().read_v2(
          project, std::get<pending_actions::KeepV2>(c.pending.action.value).turn_id));
      const auto proposal = VOK_TRY(source.records().read_optional(
          project, core_source::kProposalKind, {p.owner, r.proposal_id}));
      if (turn != p.keep->turn_bytes || proposal != p.keep->proposal_bytes) return false;
    }
    if (VOK_TRY(source.records().read(project, core_source::kJournalKind, {p.owner, p.design})) !=
        p.journal_bytes)
      return false;
    auto recovery = read_v2_recovery_identity(source, project, p.design, p.transaction);
    if (!recovery) return fail(recovery.error().message());
    if (*recovery) return false;
    if (VOK_TRY(source.records().read_optional(project, core_source::kPendingJournalKind,
                                               {p.owner, p.design, p.transaction})) != c.journal)
      return false;
    return VOK_TRY(source.archive().epoch(project)) == p.epoch;
  }();
  if (!unchanged || !*unchanged) return refused("Pending publication changed; retry");
  if (auto ok = source.verify_guard(project, lock); !ok) return refused(ok.error());
  slot = *p.records.index.pending;
  return po::AlreadyPending{};
}

// The candidate file staged and synced without the lock.
vok_core::Expected<void, core_source::RecordWriteError> stage(const core_source::CoreSource& source,
                                                              std::string_view project,
                                                              const Preparation& p,
                                                              const Candidate& c) {
  // The candidate's digest is held already (`c.file_digest`): staging need not hash it again.
  if (auto staged = atomic::stage_held_candidate(p.workspace, p.names.staged, c.file); !staged) {
    if (auto again = atomic::sync_existing_candidate(p.workspace, p.names.staged, c.file_digest);
        !again) {
      // An earlier attempt of this transaction stopped while writing its candidate, or staged
      // another one: unless a pending publication names it, it is replaced under the lock, so
      // a torn candidate never blocks its transaction for good.
      const std::string why = "Cannot stage candidate: " + staged.error().message() +
                              "; retry: " + again.error().message();
      {
        auto lock = VOK_TRY(point::point_guard(source, project));
        if (auto ok = source.workspace().verify(project, p.workspace); !ok)
          return refused(ok.error());
        auto now = source.records().read(project, core_source::kIndexKind, {p.owner});
        if (!now) return refused(now.error());
        auto index = ProjectIndexV2::from_bytes(*now, project);
        if (!index) return refused(index.error());
        if (index->pending && index->pending->document_id == p.design &&
            index->pending->transaction_id == p.transaction)
          return refused(why);
        if (auto removed = atomic::remove_leftover(p.workspace, p.names.staged, std::nullopt);
            !removed)
          return refused(why);
      }
      if (auto fresh = atomic::stage_held_candidate(p.workspace, p.names.staged, c.file); !fresh)
        return refused("Cannot stage candidate: " + fresh.error().message() +
                       "; retry: " + again.error().message());
    }
  }
  if (auto ok = atomic::sync_existing_candidate(p.workspace, p.names.staged, c.file_digest); !ok)
    return refused(ok.error());
  return {};
}

// The one batch under the lock: the index naming the pending publication and the candidate
// journal, on the condition that the authority, a keep's turn and proposal, and the journal are
// still as read and that no recovery was recorded.
Prepared commit(const core_source::CoreSource& source, std::string_view project, const Request& r,
                const Preparation& p, const Candidate& c, std::optional<PendingV2>& slot) {
  auto lock = VOK_TRY(point::point_guard(source, project));
  if (auto ok = source.workspace().verify(project, p.workspace); !ok) return refused(ok.error());
  if (point::file_digest(p.workspace, p.names.published) != p.anchor.file_digest)
    return refused("Design file changed; candidate retained");
  // The candidate is staged outside the lock: the pending record names only the one proved
  // here, under it.
  if (point::file_digest(p.workspace, p.names.staged) != c.file_digest)
    return refused("Staged candidate changed; retry");
  ProjectIndexV2 next = p.records.index;
  next.generation += 1;
  next.pending = c.pending;
  auto next_bytes = encoding::encode(next);
  if (!next_bytes) return refused(next_bytes.error());
  if (auto ok = ProjectIndexV2::from_bytes(*next_bytes, project); !ok) return refused(ok.error());
  slot = c.pending;
  std::vector<core_source::RecordCheck> checks{
      {core_source::keys::Authority{}, p.records.authority_bytes}};
  if (p.keep) {
    checks.push_back(
        {core_source::keys::Turn{std::get<pending_actions::KeepV2>(c.pending.action.value).turn_id},
         p.keep->turn_bytes});
    checks.push_back({core_source::keys::Proposal{r.proposal_id}, p.keep->proposal_bytes});
  }
  checks.push_back({core_source::keys::Journal{p.design}, p.journal_bytes});
  checks.push_back({core_source::keys::Recovery{p.design, p.transaction}, std::nullopt});
  auto written = project::compare_put_inner(
      source, lock, project,
      {{core_source::keys::Index{}, *next_bytes, p.records.index_bytes},
       {core_source::keys::PendingJournal{p.design, p.transaction}, c.journal, std::nullopt}},
      checks, {p.epoch, std::nullopt, true});
  if (!written) {
    if (written.error().kind() != core_source::RecordWriteError::Kind::indeterminate) slot.reset();
    return std::unexpected(written.error());
  }
  if (!*written) {
    slot.reset();
    return refused(p.keep ? "Proposal authority changed; candidate retained"
                          : "Design authority changed; candidate retained");
  }
  if (auto ok = source.verify_guard(project, lock); !ok) return point::unsure(ok.error().message());
  if (auto ok = source.workspace().verify(project, p.workspace); !ok)
    return point::unsure(ok.error().message());
  return po::Prepared{};
}

Prepared prepare(const core_source::CoreSource& source, std::string_view project, Request r,
                 std::optional<PendingV2>& slot) {
  Preparation p;
  p.owner = std::string(project);
  // What the request is checked against, under the lock.
  {
    auto lock = VOK_TRY(point::point_guard(source, project));
    p.records = VOK_TRY(current_records(source, project, r));
    if (r.kind == RequestKind::keep) {
      auto keep = VOK_TRY(read_keep(source, project, p.records, r));
      if (std::holds_alternative<model::states::Accepted>(keep.record.proposal.state.value))
        return already_kept(source, project, lock, p.records, r, keep);
      r.transition = VOK_TRY(keep_transition(project, p.records, r, keep));
      p.keep = std::move(keep);
    }
    p.design = design_of(*r.transition);
    p.transaction = transaction_of(*r.transition);
    auto at = VOK_TRY(point::design_at(source, project, p.records.index, p.design));
    p.anchor = std::move(at.anchor);
    p.workspace = std::move(at.workspace);
    p.epoch = at.epoch;
  }
  // The change, without the lock.
  auto outcome = VOK_TRY(apply_change(source, project, r, p));
  if (auto* replayed = std::get_if<V2Replayed>(&outcome))
    return answer_replayed(source, project, r, p, std::move(*replayed));
  auto& applied = std::get<V2Applied>(outcome);
  auto candidate = VOK_TRY(candidate_of(r, p, applied));
  if (p.records.index.pending) return answer_pending(source, project, r, p, candidate, slot);
  // The candidate staged and synced without the lock, then the one batch.
  VOK_TRY(stage(source, project, p, candidate));
  return commit(source, project, r, p, candidate, slot);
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

V2Preparation prepare_v2_manual_bound(const core_source::CoreSource& source,
                                      std::string_view project, const model::Command& command) {
  return person(source, project, command, RequestKind::manual);
}

V2Preparation prepare_v2_fragment_bound(const core_source::CoreSource& source,
                                        std::string_view project, const model::Command& command) {
  return person(source, project, command, RequestKind::fragment);
}

V2Preparation prepare_v2_history_bound(const core_source::CoreSource& source,
                                       std::string_view project,
                                       const model::HistoryCommand& command) {
  if (!encoding::valid_id(command.command_id) || !encoding::valid_id(command.document_id) ||
      !encoding::valid_id(command.target_id))
    return {refused("Invalid history identity"), std::nullopt};
  std::optional<PendingV2> slot;
  auto outcome = prepare(
      source, project,
      Request{RequestKind::history, V2Transition{transitions::Travel{command}}, {}, {}}, slot);
  return bound(project, std::move(outcome), std::move(slot));
}

V2Preparation prepare_v2_keep_bound(const core_source::CoreSource& source, std::string_view project,
                                    std::string_view proposal_id, std::string_view patch_digest) {
  std::optional<PendingV2> slot;
  auto outcome = prepare(
      source, project,
      Request{RequestKind::keep, std::nullopt, std::string(proposal_id), std::string(patch_digest)},
      slot);
  return bound(project, std::move(outcome), std::move(slot));
}

}  // namespace vok_design::project
