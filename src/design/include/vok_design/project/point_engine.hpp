// The point design's transaction engine: free functions over the record source that bind a
// design's stored journal to the evidence its index entry pins (the journal's digest, the
// published file's digest and the archive root), prove an identity new or a receipt
// archived, and run the locked steps of reads, publications, turns, proposals and control
// actions of a point project, each taking the project's guard for its phases.
//
// Every archive lookup of one call shares one read context: a cache of verified nodes (8,192
// nodes, 8 MiB) and a byte budget of 256 MiB per run of 64 lookups.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vok_design/archive/manifest.hpp"
#include "vok_design/auth_map/maps.hpp"
#include "vok_design/control/authority.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design/core_source/write_errors.hpp"
#include "vok_design/error.hpp"
#include "vok_design/history/archive_journal.hpp"
#include "vok_design/project/control_actions.hpp"
#include "vok_design/project/index.hpp"
#include "vok_design/project/transitions.hpp"
#include "vok_tools/commit_fence.hpp"

namespace vok_design::project {

// What a step of the engine answers: its value, or why the write was refused, found busy or
// left unsure.
template <class T>
using Outcome = vok_core::Expected<T, core_source::RecordWriteError>;
using Written = vok_core::Expected<bool, core_source::RecordWriteError>;

inline constexpr std::uint64_t kLookupsPerBudget = 64;
inline constexpr std::uint64_t kMostListed = 100;

// One committed state of a point design: its current document and the newest undo and redo
// entries' transaction ids.
struct V2Snapshot {
  model::Document document;
  std::optional<std::string> undo_target;
  std::optional<std::string> redo_target;
};

// Whether the design tool is offered to agents in a point project, and the authority's
// generation.
struct V2Availability {
  bool available = false;
  std::uint64_t generation = 0;
};

// What one transition of a point design gives: the stored receipt of the very same request
// applied before, or the change to publish.
struct V2Replayed {
  history::Receipt receipt;
};
struct V2Applied {
  history::Receipt receipt;
  V2Journal journal;
  history::ClaimSet claims;  // the object identities the change uses for the first time
  // The new design's canonical bytes (its design file) when the change's digest took them;
  // empty when they are still to be encoded.
  std::string document_bytes{};
};
using V2JournalTransition = std::variant<V2Replayed, V2Applied>;

// The pending publication one preparation wrote or found, for its driver.
struct V2PublicationBinding {
  std::string project_id;
  PendingV2 pending;
};

// What a preparation did: wrote the pending publication, found the very same one pending, or
// found the transaction applied before (with its receipt; nothing to drive).
namespace prepare_outcomes {
struct Prepared {};
struct AlreadyPending {};
struct AlreadyApplied {
  history::Receipt receipt;
};
}  // namespace prepare_outcomes
using PrepareOutcome = std::variant<prepare_outcomes::Prepared, prepare_outcomes::AlreadyPending,
                                    prepare_outcomes::AlreadyApplied>;

// A preparation's outcome and the publication to drive: present after `Prepared` and
// `AlreadyPending`, and after an outcome that needs recovery once the pending record was
// handed to the store.
struct V2Preparation {
  vok_core::Expected<PrepareOutcome, core_source::RecordWriteError> outcome;
  std::optional<V2PublicationBinding> binding;
};

// One step of the publication driver.
enum class V2BoundStep : std::uint8_t {
  settled,    // nothing is pending in the project: resolve the receipt
  advanced,   // the archive work moved: call again
  finalized,  // this call exchanged the files and committed: resolve the receipt
  revoked,    // the publication was revoked and put back
};

// One step of the archive work of a publication.
enum class V2ArchiveProgress : std::uint8_t { progressed, complete };

// What became of a person's transaction: published (its receipt), never recorded, or closed
// for good (revoked or abandoned).
namespace person_resolutions {
struct Committed {
  history::Receipt receipt;
};
struct Unrecorded {};
struct Revoked {};
}  // namespace person_resolutions
using V2PersonResolution =
    std::variant<person_resolutions::Committed, person_resolutions::Unrecorded,
                 person_resolutions::Revoked>;

// What became of keeping a proposal.
namespace keep_resolutions {
struct Kept {
  history::Receipt receipt;
};
struct Pending {};
struct Discarded {};
struct Stale {};
struct Cancelled {};
struct Revoked {};
}  // namespace keep_resolutions
using V2KeepResolution =
    std::variant<keep_resolutions::Kept, keep_resolutions::Pending, keep_resolutions::Discarded,
                 keep_resolutions::Stale, keep_resolutions::Cancelled, keep_resolutions::Revoked>;

// When nothing at all is recorded for a person's transaction: answer so, or close the identity
// for good with an abandon record.
enum class UnrecordedHook : std::uint8_t { read_only, abandoning };

// A snapshot read in two locked phases around the unlocked journal and file reads, so that
// it belongs to one committed state ("Design changed; retry" otherwise).
Outcome<V2Snapshot> read_v2_snapshot(const core_source::CoreSource& source,
                                     std::string_view project_id, std::string_view document_id,
                                     bool require_enabled);
Outcome<model::Document> read_v2_document(const core_source::CoreSource& source,
                                          std::string_view project_id, std::string_view document_id,
                                          bool require_enabled);
// At most `limit` (1 to 100) designs whose ids come after `after`, in id order.
Outcome<std::vector<vok_core::json::Value>> list_v2_designs(const core_source::CoreSource& source,
                                                            std::string_view project_id,
                                                            const std::optional<std::string>& after,
                                                            std::uint64_t limit,
                                                            bool require_enabled);
Outcome<V2Availability> v2_enabled_snapshot(const core_source::CoreSource& source,
                                            std::string_view project_id);
// The `terminal` flag of a stored point index.
Result<bool> v2_index_terminal(std::string_view index_bytes, std::string_view project_id);
// Writes the disabled authority and empty index a point project starts with: true when
// written, false when one of them existed.
Written initialize_v2_disabled(const core_source::CoreSource& source, std::string_view project_id);

// The next journal of a design after `transition`, or the receipt of the same transition
// applied before; reads only the design's archive.
Result<V2JournalTransition> apply_v2_transition(const core_source::CoreSource& source,
                                                std::string_view project_id,
                                                const DocumentAnchor& anchor,
                                                const V2Journal& journal,
                                                const V2Transition& transition);

// The raw bytes of the record closing `transaction_id` of the design (recovered or
// abandoned), checked, or nothing. The caller holds the guard.
Outcome<std::optional<std::string>> read_v2_recovery_identity(const core_source::CoreSource& source,
                                                              std::string_view project_id,
                                                              std::string_view document_id,
                                                              std::string_view transaction_id);
// "This command was revoked" for a closed transaction identity.
vok_core::Expected<void, core_source::RecordWriteError> reject_v2_recovery(
    const core_source::CoreSource& source, std::string_view project_id,
    std::string_view document_id, std::string_view transaction_id);

// Adds the empty design `document` durably in one step (genesis, empty archived journal,
// published file, index entry); a repeat for an existing design of that genesis succeeds
// without writing.
vok_core::Expected<void, core_source::PublicationError> create_v2_empty_compact_document(
    const core_source::CoreSource& source, std::string_view project_id,
    const model::Document& document);

// Preparing a publication (the candidate file staged, the pending record and candidate
// journal stored in one batch) of a person's command, an imported fragment (whose result
// must resolve), an undo or redo, or the keep of a proposal with the patch digest the
// person reviewed.
V2Preparation prepare_v2_manual_bound(const core_source::CoreSource& source,
                                      std::string_view project_id, const model::Command& command);
V2Preparation prepare_v2_fragment_bound(const core_source::CoreSource& source,
                                        std::string_view project_id, const model::Command& command);
V2Preparation prepare_v2_history_bound(const core_source::CoreSource& source,
                                       std::string_view project_id,
                                       const model::HistoryCommand& command);
V2Preparation prepare_v2_keep_bound(const core_source::CoreSource& source,
                                    std::string_view project_id, std::string_view proposal_id,
                                    std::string_view patch_digest);

// One short step of driving the bound publication to its end.
Outcome<V2BoundStep> recover_v2_bound_step(const core_source::CoreSource& source,
                                           std::string_view project_id,
                                           const V2PublicationBinding& binding);
// One batch of the publication's history into the archive, or one verification step.
Outcome<V2ArchiveProgress> advance_v2_archive_bound(const core_source::CoreSource& source,
                                                    std::string_view project_id,
                                                    std::string_view transaction_id,
                                                    const PendingV2& publication);
// The exchange of the design files and the commit of the new records; the receipt committed.
Outcome<history::Receipt> finalize_v2_publication_bound(const core_source::CoreSource& source,
                                                        std::string_view project_id,
                                                        std::string_view transaction_id,
                                                        const PendingV2& publication);
// Puts a revoked publication back: the old design file restored when the candidate was
// exchanged in, the pending record replaced by the record closing its identity.
vok_core::Expected<void, core_source::RecordWriteError> recover_v2_revoked_bound(
    const core_source::CoreSource& source, std::string_view project_id,
    std::string_view document_id, std::string_view transaction_id,
    std::string_view candidate_digest, const PendingV2& expected);
// The transaction manifest of the pending publication, rebuilt from the stored records.
Result<archive::TransactionManifest> v2_publication_manifest(
    const core_source::CoreSource& source, std::string_view project_id, const ProjectIndexV2& index,
    const control::v2::Authority& authority);

// What became of a person's command or undo or redo, read from the records alone.
Outcome<V2PersonResolution> resolve_v2_manual_receipt(const core_source::CoreSource& source,
                                                      std::string_view project_id,
                                                      const model::Command& command);
Outcome<V2PersonResolution> resolve_v2_history_receipt(const core_source::CoreSource& source,
                                                       std::string_view project_id,
                                                       const model::HistoryCommand& command);
Outcome<V2PersonResolution> resolve_v2_person_receipt_with_hook(
    const core_source::CoreSource& source, std::string_view project_id,
    const V2Transition& transition, UnrecordedHook hook);
// Gives up a person's change for good: published, its receipt; pending, revoked and put
// back; unrecorded, closed with an abandon record.
Outcome<V2PersonResolution> abandon_v2_manual(const core_source::CoreSource& source,
                                              std::string_view project_id,
                                              const model::Command& command);
Outcome<V2PersonResolution> abandon_v2_history(const core_source::CoreSource& source,
                                               std::string_view project_id,
                                               const model::HistoryCommand& command);
Outcome<V2PersonResolution> abandon_v2_person(const core_source::CoreSource& source,
                                              std::string_view project_id,
                                              const V2Transition& transition);
// Switches the design tool on or off as the action `action_id` (a repeat answered from its
// receipt); disabling revokes a pending publication, enabling first puts a revoked one back.
Outcome<ControlActionReceipt> set_v2_enabled_at(const core_source::CoreSource& source,
                                                std::string_view project_id,
                                                std::string_view action_id, bool enabled,
                                                std::optional<std::uint64_t> expected_generation);
// Registers an agent turn held by `lease` (the turn's lease, taken by the caller).
Outcome<std::shared_ptr<TurnSession>> register_v2_turn(
    const core_source::CoreSource& source, std::string_view project_id, std::string_view turn_id,
    std::string_view nonce, const std::shared_ptr<atomic::ProjectLock>& lease);
// Admits one design invocation of a registered turn.
Outcome<control::v2::InvocationPermit> begin_v2_invocation(
    const core_source::CoreSource& source, std::string_view project_id, std::string_view turn_id,
    std::string_view invocation_id, const std::shared_ptr<TurnSession>& session);
vok_core::Expected<void, core_source::RecordWriteError> finish_v2_turn(
    const core_source::CoreSource& source, std::string_view project_id, std::string_view turn_id);
// Stops a turn, registered or not, as the action `action_id`; a pending keep of the turn is
// revoked.
Outcome<ControlActionReceipt> stop_v2_turn(const core_source::CoreSource& source,
                                           std::string_view project_id, std::string_view action_id,
                                           std::string_view turn_id);
// Records an agent's proposal during its live turn, committed through the turn's fence so
// that a stop of the turn either comes first or waits for the commit.
Outcome<model::Proposal> propose_v2_gated(const core_source::CoreSource& source,
                                          std::string_view project_id, std::string_view turn_id,
                                          std::string_view proposal_id,
                                          const control::v2::InvocationPermit& permit,
                                          const model::ProposalDraft& draft,
                                          vok_tools::CommitFence& gate);
// A proposal with its effective state; a live turn whose owner is gone is interrupted on the
// way (and a pending keep of it revoked).
Outcome<model::Proposal> read_v2_proposal_state(const core_source::CoreSource& source,
                                                std::string_view project_id,
                                                std::string_view proposal_id);
Outcome<model::Proposal> read_v2_proposal_state_once(const core_source::CoreSource& source,
                                                     std::string_view project_id,
                                                     std::string_view proposal_id);
// The current design and the design with the proposal applied; nothing is stored.
Outcome<std::pair<model::Document, model::Document>> preview_v2_proposal(
    const core_source::CoreSource& source, std::string_view project_id,
    std::string_view proposal_id);
// Discards a pending proposal, reviewed as `patch_digest`, as the action `action_id`.
Outcome<ControlActionReceipt> discard_v2_with_action(const core_source::CoreSource& source,
                                                     std::string_view project_id,
                                                     std::string_view action_id,
                                                     std::string_view proposal_id,
                                                     std::string_view patch_digest);
// Puts back a revoked publication whose driver is gone, from its stored pending record:
// true when one was put back.
Written sweep_v2_revoked(const core_source::CoreSource& source, std::string_view project_id);

// What became of keeping a proposal presented with `patch_digest`.
Outcome<V2KeepResolution> resolve_v2_keep_receipt(const core_source::CoreSource& source,
                                                  std::string_view project_id,
                                                  std::string_view proposal_id,
                                                  std::string_view patch_digest);

// The archive node reader of a project: the binding proved, then the node read.
auth_map::NodeReader load_v2_journal(const core_source::CoreSource& source,
                                     std::string_view project_id);
// Parses a design's stored journal and proves it the journal its anchor and archive
// describe.
Result<V2Journal> load_v2_journal_with_reader(const core_source::CoreSource& source,
                                              std::string_view project_id,
                                              std::string_view document_id,
                                              const DocumentAnchor& anchor,
                                              std::string_view journal_bytes,
                                              const auth_map::NodeReader& read);
// The same journal shared read-only: a proof made before for the same anchor is taken again
// without a copy of the journal it proved.
Result<std::shared_ptr<const V2Journal>> load_shared_v2_journal_with_reader(
    const core_source::CoreSource& source, std::string_view project_id,
    std::string_view document_id, const DocumentAnchor& anchor, std::string_view journal_bytes,
    const auth_map::NodeReader& read);
// Nothing when none of `claims` was ever claimed in the design's archive.
Status verify_v2_new_claims(const core_source::CoreSource& source, std::string_view project_id,
                            std::string_view document_id, const DocumentAnchor& anchor,
                            const history::ClaimSet& claims);
// Nothing when the design's archive holds exactly `expected` under `transaction_id`.
Status verify_v2_archived_receipt(const core_source::CoreSource& source,
                                  std::string_view project_id, const Documents& documents,
                                  std::string_view document_id, std::string_view transaction_id,
                                  const history::Receipt& expected);

}  // namespace vok_design::project
