// The point design's transaction engine, `GuardedProject`: the operations that bind a
// design's stored journal to the evidence its index entry pins (the journal's digest, the
// published file's digest and the archive root), and that prove an identity new or a receipt
// archived. They take no lock and write nothing; the engine's locked steps call them between
// their phases.
//
// Every archive lookup of one call shares one read context: a cache of verified nodes (8,192
// nodes, 8 MiB) and a byte budget of 256 MiB per run of 64 lookups.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vok_design/archive/manifest.hpp"
#include "vok_design/auth_map/maps.hpp"
#include "vok_design/control/authority.hpp"
#include "vok_design/control/control.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design/error.hpp"
#include "vok_design/history/archive_journal.hpp"
#include "vok_design/project/control_actions.hpp"
#include "vok_design/project/index.hpp"
#include "vok_design/project/transitions.hpp"
#include "vok_design/project/validation.hpp"
#include "vok_design/project/write_errors.hpp"
#include "vok_tools/commit_fence.hpp"

namespace vok_design::project {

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
  vok_core::Expected<PrepareOutcome, RecordWriteError> outcome;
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

// A design read for the window's open call: its snapshot, and whether it came from the
// validated history (false: a history from before the identity registry, read only).
struct OpenSnapshot {
  V2Snapshot snapshot;
  bool history_current = false;
};

struct GuardedProject {
  using Written = vok_core::Expected<bool, RecordWriteError>;
  template <class T>
  using Outcome = vok_core::Expected<T, RecordWriteError>;

  // A snapshot read in two locked phases around the unlocked journal and file reads, so that
  // it belongs to one committed state ("Design changed; retry" otherwise).
  static Outcome<V2Snapshot> read_v2_snapshot(const core_source::CoreSource& source,
                                              std::string_view project_id,
                                              std::string_view document_id, bool require_enabled);
  static Outcome<model::Document> read_v2_document(const core_source::CoreSource& source,
                                                   std::string_view project_id,
                                                   std::string_view document_id,
                                                   bool require_enabled);
  // At most `limit` (1 to 100) designs whose ids come after `after`, in id order.
  static Outcome<std::vector<vok_core::json::Value>> list_v2_designs(
      const core_source::CoreSource& source, std::string_view project_id,
      const std::optional<std::string>& after, std::uint64_t limit, bool require_enabled);
  static Outcome<V2Availability> v2_enabled_snapshot(const core_source::CoreSource& source,
                                                     std::string_view project_id);
  // The `terminal` flag of a stored point index.
  static Result<bool> v2_index_terminal(std::string_view index_bytes, std::string_view project_id);
  // Writes the disabled authority and empty index a point project starts with: true when
  // written, false when one of them existed.
  static Written initialize_v2_disabled(const core_source::CoreSource& source,
                                        std::string_view project_id);

  // The next journal of a design after `transition`, or the receipt of the same transition
  // applied before; reads only the design's archive.
  static Result<V2JournalTransition> apply_v2_transition(const core_source::CoreSource& source,
                                                         std::string_view project_id,
                                                         const DocumentAnchor& anchor,
                                                         const V2Journal& journal,
                                                         const V2Transition& transition);

  // The raw bytes of the record closing `transaction_id` of the design (recovered or
  // abandoned), checked, or nothing. The caller holds the guard.
  static Outcome<std::optional<std::string>> read_v2_recovery_identity(
      const core_source::CoreSource& source, std::string_view project_id,
      std::string_view document_id, std::string_view transaction_id);
  // "This command was revoked" for a closed transaction identity.
  static vok_core::Expected<void, RecordWriteError> reject_v2_recovery(
      const core_source::CoreSource& source, std::string_view project_id,
      std::string_view document_id, std::string_view transaction_id);

  // Adds the empty design `document` durably in one step (genesis, empty archived journal,
  // published file, index entry); a repeat for an existing design of that genesis succeeds
  // without writing.
  static vok_core::Expected<void, PublicationError> create_v2_empty_compact_document(
      const core_source::CoreSource& source, std::string_view project_id,
      const model::Document& document);

  // Preparing a publication (the candidate file staged, the pending record and candidate
  // journal stored in one batch) of a person's command, an imported fragment (whose result
  // must resolve), an undo or redo, or the keep of a proposal with the patch digest the
  // person reviewed.
  static V2Preparation prepare_v2_manual_bound(const core_source::CoreSource& source,
                                               std::string_view project_id,
                                               const model::Command& command);
  static V2Preparation prepare_v2_fragment_bound(const core_source::CoreSource& source,
                                                 std::string_view project_id,
                                                 const model::Command& command);
  static V2Preparation prepare_v2_history_bound(const core_source::CoreSource& source,
                                                std::string_view project_id,
                                                const model::HistoryCommand& command);
  static V2Preparation prepare_v2_keep_bound(const core_source::CoreSource& source,
                                             std::string_view project_id,
                                             std::string_view proposal_id,
                                             std::string_view patch_digest);

  // One short step of driving the bound publication to its end.
  static Outcome<V2BoundStep> recover_v2_bound_step(const core_source::CoreSource& source,
                                                    std::string_view project_id,
                                                    const V2PublicationBinding& binding);
  // One batch of the publication's history into the archive, or one verification step.
  static Outcome<V2ArchiveProgress> advance_v2_archive_bound(const core_source::CoreSource& source,
                                                             std::string_view project_id,
                                                             std::string_view transaction_id,
                                                             const PendingV2& publication);
  // The exchange of the design files and the commit of the new records.
  static vok_core::Expected<void, RecordWriteError> finalize_v2_publication_bound(
      const core_source::CoreSource& source, std::string_view project_id,
      std::string_view transaction_id, const PendingV2& publication);
  // Puts a revoked publication back: the old design file restored when the candidate was
  // exchanged in, the pending record replaced by the record closing its identity.
  static vok_core::Expected<void, RecordWriteError> recover_v2_revoked_bound(
      const core_source::CoreSource& source, std::string_view project_id,
      std::string_view document_id, std::string_view transaction_id,
      std::string_view candidate_digest, const PendingV2& expected);
  // The transaction manifest of the pending publication, rebuilt from the stored records.
  static Result<archive::TransactionManifest> v2_publication_manifest(
      const core_source::CoreSource& source, std::string_view project_id,
      const ProjectIndexV2& index, const control_v2::Authority& authority);

  // What became of a person's command or undo or redo, read from the records alone.
  static Outcome<V2PersonResolution> resolve_v2_manual_receipt(
      const core_source::CoreSource& source, std::string_view project_id,
      const model::Command& command);
  static Outcome<V2PersonResolution> resolve_v2_history_receipt(
      const core_source::CoreSource& source, std::string_view project_id,
      const model::HistoryCommand& command);
  static Outcome<V2PersonResolution> resolve_v2_person_receipt_with_hook(
      const core_source::CoreSource& source, std::string_view project_id,
      const V2Transition& transition, UnrecordedHook hook);
  // Gives up a person's change for good: published, its receipt; pending, revoked and put
  // back; unrecorded, closed with an abandon record.
  static Outcome<V2PersonResolution> abandon_v2_manual(const core_source::CoreSource& source,
                                                       std::string_view project_id,
                                                       const model::Command& command);
  static Outcome<V2PersonResolution> abandon_v2_history(const core_source::CoreSource& source,
                                                        std::string_view project_id,
                                                        const model::HistoryCommand& command);
  static Outcome<V2PersonResolution> abandon_v2_person(const core_source::CoreSource& source,
                                                       std::string_view project_id,
                                                       const V2Transition& transition);
  // Switches the design tool on or off as the action `action_id` (a repeat answered from its
  // receipt); disabling revokes a pending publication, enabling first puts a revoked one back.
  static Outcome<ControlActionReceipt> set_v2_enabled_at(
      const core_source::CoreSource& source, std::string_view project_id,
      std::string_view action_id, bool enabled, std::optional<std::uint64_t> expected_generation);
  // Registers an agent turn held by `lease` (the turn's lease, taken by the caller).
  static Outcome<std::shared_ptr<TurnSession>> register_v2_turn(
      const core_source::CoreSource& source, std::string_view project_id, std::string_view turn_id,
      std::string_view nonce, const std::shared_ptr<atomic::ProjectLock>& lease);
  // Admits one design invocation of a registered turn.
  static Outcome<control_v2::InvocationPermit> begin_v2_invocation(
      const core_source::CoreSource& source, std::string_view project_id, std::string_view turn_id,
      std::string_view invocation_id, const std::shared_ptr<TurnSession>& session);
  static vok_core::Expected<void, RecordWriteError> finish_v2_turn(
      const core_source::CoreSource& source, std::string_view project_id, std::string_view turn_id);
  // Stops a turn, registered or not, as the action `action_id`; a pending keep of the turn is
  // revoked.
  static Outcome<ControlActionReceipt> stop_v2_turn(const core_source::CoreSource& source,
                                                    std::string_view project_id,
                                                    std::string_view action_id,
                                                    std::string_view turn_id);
  // Records an agent's proposal during its live turn, committed through the turn's fence so
  // that a stop of the turn either comes first or waits for the commit.
  static Outcome<model::Proposal> propose_v2_gated(
      const core_source::CoreSource& source, std::string_view project_id, std::string_view turn_id,
      std::string_view proposal_id, const control_v2::InvocationPermit& permit,
      const model::ProposalDraft& draft, vok_tools::CommitFence& gate);
  // A proposal with its effective state; a live turn whose owner is gone is interrupted on the
  // way (and a pending keep of it revoked).
  static Outcome<model::Proposal> read_v2_proposal_state(const core_source::CoreSource& source,
                                                         std::string_view project_id,
                                                         std::string_view proposal_id);
  static Outcome<model::Proposal> read_v2_proposal_state_once(const core_source::CoreSource& source,
                                                              std::string_view project_id,
                                                              std::string_view proposal_id);
  // The current design and the design with the proposal applied; nothing is stored.
  static Outcome<std::pair<model::Document, model::Document>> preview_v2_proposal(
      const core_source::CoreSource& source, std::string_view project_id,
      std::string_view proposal_id);
  // Discards a pending proposal, reviewed as `patch_digest`, as the action `action_id`.
  static Outcome<ControlActionReceipt> discard_v2_with_action(const core_source::CoreSource& source,
                                                              std::string_view project_id,
                                                              std::string_view action_id,
                                                              std::string_view proposal_id,
                                                              std::string_view patch_digest);
  // Puts back a revoked publication whose driver is gone, from its stored pending record:
  // true when one was put back.
  static Written sweep_v2_revoked(const core_source::CoreSource& source,
                                  std::string_view project_id);

  // What became of keeping a proposal presented with `patch_digest`.
  static Outcome<V2KeepResolution> resolve_v2_keep_receipt(const core_source::CoreSource& source,
                                                           std::string_view project_id,
                                                           std::string_view proposal_id,
                                                           std::string_view patch_digest);

  // ---- the legacy format: a handle holding the project lock for one operation ----

  template <class T>
  using Published = vok_core::Expected<T, PublicationError>;

  // The project opened under its lock: the index and control record read and paired, the
  // workspace open (made first by `open_for_creation`, which requires the tool enabled).
  static Result<GuardedProject> open(const core_source::CoreSource& source,
                                     std::string_view project_id);
  static Result<GuardedProject> open_for_creation(const core_source::CoreSource& source,
                                                  std::string_view project_id);
  // Writes the disabled control record and empty index a legacy project starts with.
  static Written initialize_disabled(const core_source::CoreSource& source,
                                     std::string_view project_id);
  // Whether the tool is enabled, and the index generation.
  static Outcome<std::pair<bool, std::uint64_t>> legacy_enabled_snapshot(
      const core_source::CoreSource& source, std::string_view project_id);
  static Published<std::vector<vok_core::json::Value>> list_project_checked(
      const core_source::CoreSource& source, std::string_view project_id,
      const std::optional<std::string>& after, std::uint64_t limit, bool require_enabled);
  // Adds the new design `document` (revision 0); a repeat of the same creation writes nothing.
  Published<void> create_document(const model::Document& document);
  Published<history::Journal> read_validated_journal(std::string_view document_id) const;
  Published<model::Document> read_document(std::string_view document_id) const;
  Published<V2Snapshot> read_snapshot(std::string_view document_id) const;
  Published<OpenSnapshot> read_snapshot_for_open(std::string_view document_id) const;

  // The receipt the person's `command` produced, after journal, archive and file agree; none
  // when the command was not applied.
  Published<std::optional<history::Receipt>> resolve_manual_receipt(
      const model::Command& command) const;
  // Whether the design's validated journal holds a receipt of `transaction_id`.
  Published<bool> has_committed_transaction(std::string_view document_id,
                                            std::string_view transaction_id) const;
  // Prepares a publication: the candidate staged, the pending publication and its candidate
  // journal and control record written; the handle then holds the new index.
  Published<PrepareOutcome> prepare_manual(const model::Command& command);
  Published<PrepareOutcome> prepare_fragment_import(const model::Command& command);
  Published<PrepareOutcome> prepare_history(const model::HistoryCommand& command);
  Published<PrepareOutcome> prepare_keep(std::string_view proposal_id,
                                         std::string_view patch_digest);
  Published<PrepareOutcome> prepare_transition(const PendingAction& action);
  // Admits an agent's tool call to its registered, live turn.
  Published<control::InvocationPermit> begin_invocation(const model::Actor& actor) const;
  // Records an agent's proposal against the design as stored, and persists the control record.
  Published<model::Proposal> propose(std::string_view proposal_id,
                                     const model::ProposalDraft& draft,
                                     const control::InvocationPermit& permit);
  // Writes `next` as the control record (every kept proposal verified again first).
  Published<void> persist_control(control::Control next);
  // The design now and the design the proposal would make; nothing is written.
  Published<std::pair<model::Document, model::Document>> preview_proposal(
      std::string_view proposal_id) const;
  // Swaps the staged candidate of the pending publication with the published file.
  Published<atomic::ExchangeResult> exchange_pending();
  // Makes the exchanged publication current: candidate journal, control record and new index
  // in one compare-and-put, which also takes away the pending copies; the previous design
  // under the staged name is then removed.
  Published<void> finalize_pending();
  // Exchanges and finalizes the pending publication of `document_id`'s `transaction_id`.
  Published<void> resume_pending(std::string_view document_id, std::string_view transaction_id);
  // Drives that publication to its end, reopening the project for each step.
  static Published<void> resume_coordinated(const core_source::CoreSource& source,
                                            std::string_view project_id,
                                            std::string_view document_id,
                                            std::string_view transaction_id);
  // Finishes a live pending publication, or puts back a revoked one: the previous design
  // published again and a recovery record written in place of the pending one.
  vok_core::Expected<void, std::string> recover_publication();
  vok_core::Expected<void, std::string> recover_revoked(std::string_view document_id,
                                                        std::string_view transaction_id,
                                                        std::string_view candidate_digest);
  // Opens the project and resumes or recovers whatever publication it holds.
  static vok_core::Expected<void, std::string> recover_coordinated(
      const core_source::CoreSource& source, std::string_view project_id);

  // Control actions of a legacy project, each under the project lock for its one run and
  // answered from its stored receipt when asked again; a pending publication is left alone,
  // has its candidate control record changed the same way, or is revoked. Registers or
  // finishes a turn, or discards a proposal.
  static Outcome<ControlActionReceipt> lifecycle_action(const core_source::CoreSource& source,
                                                        std::string_view project_id,
                                                        std::string_view action_id,
                                                        const ControlAction& action);
  // Stops a turn, registered or not (its pending proposals cancelled).
  static Outcome<ControlActionReceipt> stop_turn(const core_source::CoreSource& source,
                                                 std::string_view project_id,
                                                 std::string_view action_id,
                                                 std::string_view turn_id);
  // Switches the design tool on or off, optionally only at the index generation `expected`.
  static Outcome<ControlActionReceipt> set_enabled_at(const core_source::CoreSource& source,
                                                      std::string_view project_id,
                                                      std::string_view action_id, bool enabled,
                                                      std::optional<std::uint64_t> expected);
  // The discard and the switch asked again while the project is busy, for at most
  // `kBusyDeadline`; then busy.
  static Outcome<ControlActionReceipt> discard_wait(const core_source::CoreSource& source,
                                                    std::string_view project_id,
                                                    std::string_view action_id,
                                                    std::string_view proposal_id);
  static Outcome<ControlActionReceipt> set_enabled_wait_at(const core_source::CoreSource& source,
                                                           std::string_view project_id,
                                                           std::string_view action_id, bool enabled,
                                                           std::optional<std::uint64_t> expected);
  // Stops every live turn whose owner is gone, in passes of at most 64: the number stopped.
  static Outcome<std::uint64_t> reconcile_interrupted(const core_source::CoreSource& source,
                                                      std::string_view project_id);
  // How long a legacy action waits for a busy project, asking again every `kBusyPause`.
  static constexpr std::chrono::milliseconds kBusyDeadline{2000};
  static constexpr std::chrono::milliseconds kBusyPause{10};

  const LoadedProject& loaded() const { return *loaded_; }
  const std::string& index_bytes() const { return index_bytes_; }

  GuardedProject(GuardedProject&&) noexcept = default;
  GuardedProject& operator=(GuardedProject&&) noexcept = default;

  // The archive node reader of a project: the binding proved, then the node read.
  static auth_map::NodeReader load_v2_journal(const core_source::CoreSource& source,
                                              std::string_view project_id);
  // Parses a design's stored journal and proves it the journal its anchor and archive
  // describe.
  static Result<V2Journal> load_v2_journal_with_reader(const core_source::CoreSource& source,
                                                       std::string_view project_id,
                                                       std::string_view document_id,
                                                       const DocumentAnchor& anchor,
                                                       std::string_view journal_bytes,
                                                       const auth_map::NodeReader& read);
  // Nothing when none of `claims` was ever claimed in the design's archive.
  static Status verify_v2_new_claims(const core_source::CoreSource& source,
                                     std::string_view project_id, std::string_view document_id,
                                     const DocumentAnchor& anchor, const history::ClaimSet& claims);
  // Nothing when the design's archive holds exactly `expected` under `transaction_id`.
  static Status verify_v2_archived_receipt(const core_source::CoreSource& source,
                                           std::string_view project_id, const Documents& documents,
                                           std::string_view document_id,
                                           std::string_view transaction_id,
                                           const history::Receipt& expected);

 private:
  GuardedProject(LoadedProject loaded, std::string index_bytes,
                 const core_source::CoreSource& source, vok_os::fs::File workspace)
      : loaded_(std::make_unique<LoadedProject>(std::move(loaded))),
        index_bytes_(std::move(index_bytes)),
        source_(&source),
        workspace_(std::move(workspace)) {}
  static Result<GuardedProject> open_with(const core_source::CoreSource& source,
                                          std::string_view project_id, bool creating);
  Status checked() const;
  // Whether the index's pending publication is this design's `transaction_id`.
  bool own_pending(std::string_view document_id, std::string_view transaction_id) const;
  std::function<Result<std::string>(const std::string&)> journal_reader() const;
  // The pending publication's records, validated, with its completed archive root.
  struct PendingRecords {
    std::string journal;
    std::string candidate_journal;
    std::string candidate_control;
    std::optional<ValidatedPublication> publication;
    std::optional<std::string> root;
  };
  Published<PendingRecords> validated_pending() const;
  // One step of the pending publication's archive work: a batch of nodes staged, the staging
  // checkpoint or the verification moved on; true once the verified replay is complete.
  Published<bool> archive_pass();
  // `AlreadyApplied` with `receipt`, the transaction's staged leftover removed.
  Published<PrepareOutcome> applied_before(std::string_view document_id,
                                           std::string_view transaction_id,
                                           history::Receipt receipt);
  using ReceiptAsked =
      std::function<Result<std::optional<history::Receipt>>(const history::Journal&)>;
  using ArchivedCheck = std::function<Status(const history::Receipt&)>;
  // An earlier receipt of `transaction_id`: the journal asked, the archive agreeing, and the
  // published file holding the anchor's digest.
  Published<std::optional<history::Receipt>> earlier_receipt(std::string_view document_id,
                                                             std::string_view transaction_id,
                                                             const ReceiptAsked& asked,
                                                             const ArchivedCheck& verify) const;

  std::unique_ptr<LoadedProject> loaded_;
  std::string index_bytes_;
  const core_source::CoreSource* source_ = nullptr;
  vok_os::fs::File workspace_;
};

}  // namespace vok_design::project
