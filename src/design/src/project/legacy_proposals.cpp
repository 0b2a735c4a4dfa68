// An agent's part on a legacy project, under the handle's lock: a tool call admitted to its
// registered turn, a proposal recorded against the design as stored (the control record
// persisted with every kept proposal verified again), and the person's preview of a proposal.
#include "vok_design/atomic/project_files.hpp"
#include "vok_design/auth_map/maps.hpp"
#include "vok_design/control/control.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/history/journal.hpp"
#include "vok_design/pending_archive/pending_archive.hpp"
#include "vok_design/project/accepted_verification.hpp"
#include "vok_design/project/batches.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design/project/names.hpp"

namespace vok_design::project {

namespace {

// This is 2^64 - 3. A control update from that generation writes 2^64 - 2, and one from any higher
// generation is refused, so adding 1 cannot wrap.
constexpr std::uint64_t kLastLegacyControlGeneration = 18'446'744'073'709'551'613ull;
constexpr std::size_t kMostCancellationGenerations = 9'999;

// Used while nothing has been written. Once the compare-and-put has been tried, agent_unsure is
// used instead, because the stored state may then have changed.
std::unexpected<core_source::PublicationError> agent_read(std::string message) {
  return std::unexpected(core_source::PublicationError::read(std::move(message)));
}
std::unexpected<core_source::PublicationError> agent_unsure(std::string message) {
  return std::unexpected(core_source::PublicationError::indeterminate(std::move(message)));
}

}  // namespace

// Decides from the control already loaded and writes nothing. The permit ties the project and
// actor to the turn's epoch, and propose later hands it to the control along with the draft.
GuardedProject::Published<control::InvocationPermit> GuardedProject::begin_invocation(
    const model::Actor& actor) const {
  const std::string& project = loaded_->index.project_id;
  if (auto ok = source_->verify_guard(project, loaded_->lock); !ok)
    return agent_read(ok.error().message());
  const control::Control& c = loaded_->control;
  if (!c.enabled || c.terminal) return agent_read("Design Studio is disabled");
  const auto* agent = std::get_if<model::actors::Agent>(&actor.value);
  if (!agent) return agent_read("Proposal requires a trusted agent origin");
  if (!encoding::valid_id(agent->invocation_id) || !model::valid_actor(actor))
    return agent_read("Invalid invocation origin");
  const auto turn = c.turn_epochs.find(agent->turn_id);
  // The turn must be registered, live, of the current capability generation and without an entry
  // in generations. A turn registered at epoch 4 is refused once capability_generation is 5. The
  // size test still admits a turn at 9,999 entries and refuses at 10,000.
  if (turn == c.turn_epochs.end() || !turn->second.live ||
      turn->second.epoch != c.capability_generation || c.generations.contains(agent->turn_id) ||
      c.generations.size() > kMostCancellationGenerations)
    return agent_read("Turn cannot start a design invocation");
  control::InvocationPermit permit{c.project_id, actor, 0, turn->second.epoch};
  // The guard is verified a second time so that no permit is handed out if the lock was lost
  // during the checks above.
  if (auto ok = source_->verify_guard(project, loaded_->lock); !ok)
    return agent_read(ok.error().message());
  return permit;
}

// Before the control sees the draft, the stored journal, the document in it and the workspace file
// must all agree with the index's anchor. The proposal is returned only after persist_control has
// succeeded.
GuardedProject::Published<model::Proposal> GuardedProject::propose(
    std::string_view proposal_id, const model::ProposalDraft& draft,
    const control::InvocationPermit& permit) {
  const std::string& project = loaded_->index.project_id;
  const auto found = loaded_->index.documents.find(draft.document_id);
  if (found == loaded_->index.documents.end()) return agent_read("Design is missing");
  const DocumentAnchor& anchor = found->second;
  auto bytes =
      source_->records().read(project, core_source::kJournalKind, {project, draft.document_id});
  if (!bytes) return agent_read(bytes.error().message());
  // The raw bytes are hashed before they are parsed, so a journal that differs from the anchored
  // one is never interpreted.
  if (encoding::hash(*bytes) != anchor.journal_digest) return agent_read("Journal changed");
  auto journal = history::Journal::read_again(*bytes);
  if (!journal) return agent_read(journal.error().message());
  const model::Document& d = journal->document;
  if (d.document_id != draft.document_id || d.name != anchor.name || d.revision != anchor.revision)
    return agent_read("Design anchor changed");
  // The anchor holds the digest of the encoded document, so the journal's document is encoded
  // again and compared. This ties the journal to the same bytes the published file must have
  // below.
  auto encoded = encoding::encode(d);
  if (!encoded) return agent_read(encoded.error().message());
  if (encoding::hash(*encoded) != anchor.file_digest) return agent_read("Design anchor changed");
  // The proposal id takes the place a transaction id has in a publication; only the published name
  // is used here.
  auto names = publication_names(project, draft.document_id, proposal_id);
  if (!names) return agent_read(names.error().message());
  // An unreadable file and one with other content are refused alike.
  auto file = atomic::read_at(workspace_, names->published);
  if (!file || encoding::hash(*file) != anchor.file_digest)
    return agent_read("Design file changed");
  auto next = loaded_->control.propose(proposal_id, draft, permit, *journal);
  if (!next) return agent_read(next.error().message());
  const auto entry = next->proposals.find(std::string(proposal_id));
  if (entry == next->proposals.end()) return agent_read("Proposal is missing");
  // Copied out first, because entry points into next, which the following line moves away.
  model::Proposal recorded = entry->second.proposal;
  VOK_TRY(persist_control(std::move(*next)));
  return recorded;
}

// Writes a changed control and the index naming its digest as one update. The loaded copies are
// replaced only after the write is confirmed, so a failure leaves the handle with its earlier
// state.
GuardedProject::Published<void> GuardedProject::persist_control(control::Control next) {
  const std::string& project = loaded_->index.project_id;
  // A control update is refused while a publication is pending; that one has to be finished or
  // recovered first.
  if (loaded_->index.pending) return agent_read("Pending publication needs recovery");
  if (loaded_->index.terminal || loaded_->index.generation > kLastLegacyControlGeneration)
    return agent_read("Project generation is exhausted");
  auto stored = source_->records().read(project, core_source::kControlKind, {project});
  if (!stored) return agent_read(stored.error().message());
  // Shows that the control in the store is the one the loaded index names. The same bytes serve
  // below as the expected old value of the write.
  if (encoding::hash(*stored) != loaded_->index.control_digest)
    return agent_read("Control changed");
  {
    const auth_map::NodeReader read =
        pending_archive::read_archive_for_verification(*source_, project);
    auth_map::VerifiedReadMap map;
    // The persist check charges journals only, so nodes taken from the memo cost nothing.
    if (const auth_map::KnownNodes known = known_nodes(); known.nodes != nullptr)
      map.share(known, {});
    std::uint64_t total = 0;
    const PersistHooks hooks = persist_hooks(*source_, loaded_->index, read, map, total);
    // The check runs on the new control, not the stored one, so a control that fails it is never
    // written.
    if (auto ok = next.verify_all_accepted_with(hooks.load, hooks.check); !ok)
      return agent_read(ok.error().message());
  }
  auto next_bytes = encoding::encode(next);
  if (!next_bytes) return agent_read(next_bytes.error().message());
  // An unchanged control costs no write and no generation, but the handle must still pass its
  // check before success is reported.
  if (*next_bytes == *stored) {
    if (auto ok = checked(); !ok) return agent_read(ok.error().message());
    return {};
  }
  // The change is made on a copy. From generation 7, the new index carries generation 8 and the
  // digest of the new control bytes.
  ProjectIndex index = loaded_->index;
  index.generation += 1;
  index.control_digest = encoding::hash(*next_bytes);
  auto index_bytes = encoding::encode(index);
  if (!index_bytes) return agent_read(index_bytes.error().message());
  if (auto ok = checked(); !ok) return agent_read(ok.error().message());
  // Each entry gives the key, the new bytes and the bytes expected there now. Index and control go
  // in one call because the index holds the control's digest: written apart, an interruption could
  // leave the two in disagreement.
  auto written =
      project::compare_put_inner(*source_, loaded_->lock, project,
                                 {{core_source::keys::Index{}, *index_bytes, index_bytes_},
                                  {core_source::keys::LegacyControl{}, *next_bytes, *stored}},
                                 {}, {std::nullopt, std::nullopt, false});
  // From here on a failure is reported as indeterminate, since the caller can no longer assume
  // that the store is unchanged.
  if (!written) return agent_unsure(written.error().message());
  if (!*written) return agent_unsure("Project changed during control update");
  if (auto ok = checked(); !ok) return agent_unsure(ok.error().message());
  // index_bytes_ moves together with the index, as the next write through this handle compares
  // against it.
  index_bytes_ = std::move(*index_bytes);
  loaded_->index = std::move(index);
  loaded_->control = std::move(next);
  return {};
}

// Returns the current document first and the document as the proposal would leave it second.
// Nothing is persisted, and from the control's result only the journal's document is kept.
GuardedProject::Published<std::pair<model::Document, model::Document>> preview_proposal(
    const GuardedProject& handle, std::string_view proposal_id) {
  const control::Control& control = handle.loaded().control;
  const auto entry = control.proposals.find(std::string(proposal_id));
  if (entry == control.proposals.end()) return agent_read("Proposal is missing");
  auto journal = VOK_TRY(handle.read_validated_journal(entry->second.proposal.draft.document_id));
  // The digest passed is the one recorded with the proposal itself. The journal is still needed
  // whole here, so its document is moved out only afterwards.
  auto previewed =
      control.preview_or_accept(proposal_id, entry->second.proposal.patch_digest, journal, true);
  if (!previewed) return agent_read(previewed.error().message());
  return std::pair(std::move(journal.document), std::move(std::get<1>(*previewed).document));
}

}  // namespace vok_design::project
