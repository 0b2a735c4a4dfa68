// The legacy design format's handle, `GuardedProject`: the project lock held for one
// operation, the index and control record read and paired under it, and the publication of a
// change through a pending record, the candidate staged and exchanged, and one
// compare-and-put. The point format's engine is in point_engine.hpp.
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
#include "vok_design/core_source/write_errors.hpp"
#include "vok_design/error.hpp"
#include "vok_design/history/archive_journal.hpp"
#include "vok_design/project/control_actions.hpp"
#include "vok_design/project/index.hpp"
#include "vok_design/project/point_engine.hpp"
#include "vok_design/project/transitions.hpp"
#include "vok_design/project/validation.hpp"
#include "vok_tools/commit_fence.hpp"

namespace vok_design::project {

// A design read for the window's open call: its snapshot, and whether it came from the
// validated history (false: a history from before the identity registry, read only).
struct OpenSnapshot {
  V2Snapshot snapshot;
  bool history_current = false;
};

struct GuardedProject {
  using Written = project::Written;
  template <class T>
  using Outcome = project::Outcome<T>;

  // ---- the legacy format: a handle holding the project lock for one operation ----

  template <class T>
  using Published = vok_core::Expected<T, core_source::PublicationError>;

  // The project opened under its lock: the index and control record read and paired, the
  // workspace open (made first by `open_for_creation`, which requires the tool enabled).
  static Result<GuardedProject> open(const core_source::CoreSource& source,
                                     std::string_view project_id);
  static Result<GuardedProject> open_for_creation(const core_source::CoreSource& source,
                                                  std::string_view project_id);
  // Adds the new design `document` (revision 0); a repeat of the same creation writes nothing.
  Published<void> create_document(const model::Document& document);
  Published<history::Journal> read_validated_journal(std::string_view document_id) const;
  Published<OpenSnapshot> read_snapshot_for_open(std::string_view document_id) const;

  // The receipt the person's `command` produced, after journal, archive and file agree; none
  // when the command was not applied.
  Published<std::optional<history::Receipt>> resolve_manual_receipt(
      const model::Command& command) const;
  // Prepares a publication: the candidate staged, the pending publication and its candidate
  // journal and control record written; the handle then holds the new index.
  Published<PrepareOutcome> prepare_manual(const model::Command& command);
  Published<PrepareOutcome> prepare_fragment_import(const model::Command& command);
  Published<PrepareOutcome> prepare_history(const model::HistoryCommand& command);
  Published<PrepareOutcome> prepare_transition(const PendingAction& action);
  // Admits an agent's tool call to its registered, live turn.
  Published<control::InvocationPermit> begin_invocation(const model::Actor& actor) const;
  // Records an agent's proposal against the design as stored, and persists the control record.
  Published<model::Proposal> propose(std::string_view proposal_id,
                                     const model::ProposalDraft& draft,
                                     const control::InvocationPermit& permit);
  // Swaps the staged candidate of the pending publication with the published file.
  Published<atomic::ExchangeResult> exchange_pending();
  // Makes the exchanged publication current: candidate journal, control record and new index
  // in one compare-and-put, which also takes away the pending copies; the previous design
  // under the staged name is then removed.
  Published<void> finalize_pending();
  // Drives that publication to its end, reopening the project for each step.
  static Published<void> resume_coordinated(const core_source::CoreSource& source,
                                            std::string_view project_id,
                                            std::string_view document_id,
                                            std::string_view transaction_id);
  // Opens the project and resumes or recovers whatever publication it holds.
  static vok_core::Expected<void, std::string> recover_coordinated(
      const core_source::CoreSource& source, std::string_view project_id);

  // How long a waiting legacy action pauses before asking a busy project again.
  static constexpr std::chrono::milliseconds kBusyPause{10};

  const LoadedProject& loaded() const { return *loaded_; }
  const std::string& index_bytes() const { return index_bytes_; }

  GuardedProject(GuardedProject&&) noexcept = default;
  GuardedProject& operator=(GuardedProject&&) noexcept = default;

 private:
  // Writes `next` as the control record (every kept proposal verified again first).
  Published<void> persist_control(control::Control next);
  // Exchanges and finalizes the pending publication of `document_id`'s `transaction_id`.
  Published<void> resume_pending(std::string_view document_id, std::string_view transaction_id);
  // Finishes a live pending publication, or puts back a revoked one: the previous design
  // published again and a recovery record written in place of the pending one.
  vok_core::Expected<void, std::string> recover_publication();
  vok_core::Expected<void, std::string> recover_revoked(std::string_view document_id,
                                                        std::string_view transaction_id,
                                                        std::string_view candidate_digest);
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
  // The archive nodes the source read before, for a verification to walk without reading
  // them again; none when their stamp cannot be read (the run then reads every node, and
  // meets the same refusal there).
  auth_map::KnownNodes known_nodes() const;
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
  // published file holding the anchor's digest. A journal design that cannot be encoded is a
  // read failure for an undo or redo, and needs inspection (`unencoded_unsure`) for a person's
  // command.
  Published<std::optional<history::Receipt>> earlier_receipt(std::string_view document_id,
                                                             std::string_view transaction_id,
                                                             const ReceiptAsked& asked,
                                                             const ArchivedCheck& verify,
                                                             bool unencoded_unsure) const;

  std::unique_ptr<LoadedProject> loaded_;
  std::string index_bytes_;
  const core_source::CoreSource* source_ = nullptr;
  vok_os::fs::File workspace_;
};

// ---- the legacy format's operations over its handle's public steps, each opening the
// project (or taking an open handle) for its one run ----

// Writes the disabled control record and empty index a legacy project starts with.
GuardedProject::Written initialize_disabled(const core_source::CoreSource& source,
                                            std::string_view project_id);
// Whether the tool is enabled, and the index generation.
GuardedProject::Outcome<std::pair<bool, std::uint64_t>> legacy_enabled_snapshot(
    const core_source::CoreSource& source, std::string_view project_id);
GuardedProject::Published<std::vector<vok_core::json::Value>> list_project_checked(
    const core_source::CoreSource& source, std::string_view project_id,
    const std::optional<std::string>& after, std::uint64_t limit, bool require_enabled);
// Control actions of a legacy project, each under the project lock for its one run and
// answered from its stored receipt when asked again; a pending publication is left alone,
// has its candidate control record changed the same way, or is revoked. Registers or
// finishes a turn, or discards a proposal.
GuardedProject::Outcome<ControlActionReceipt> lifecycle_action(
    const core_source::CoreSource& source, std::string_view project_id, std::string_view action_id,
    const ControlAction& action);
// Stops a turn, registered or not (its pending proposals cancelled).
GuardedProject::Outcome<ControlActionReceipt> stop_turn(const core_source::CoreSource& source,
                                                        std::string_view project_id,
                                                        std::string_view action_id,
                                                        std::string_view turn_id);
// Switches the design tool on or off, optionally only at the index generation `expected`.
GuardedProject::Outcome<ControlActionReceipt> set_enabled_at(const core_source::CoreSource& source,
                                                             std::string_view project_id,
                                                             std::string_view action_id,
                                                             bool enabled,
                                                             std::optional<std::uint64_t> expected);
// The discard and the switch asked again every `kBusyPause` while the project is busy, with no
// limit on the number of attempts.
GuardedProject::Outcome<ControlActionReceipt> discard_wait(const core_source::CoreSource& source,
                                                           std::string_view project_id,
                                                           std::string_view action_id,
                                                           std::string_view proposal_id);
GuardedProject::Outcome<ControlActionReceipt> set_enabled_wait_at(
    const core_source::CoreSource& source, std::string_view project_id, std::string_view action_id,
    bool enabled, std::optional<std::uint64_t> expected);
// Stops every live turn whose owner is gone, in passes of at most 64: the number stopped.
GuardedProject::Outcome<std::uint64_t> reconcile_interrupted(const core_source::CoreSource& source,
                                                             std::string_view project_id);
GuardedProject::Published<model::Document> read_document(const GuardedProject& handle,
                                                         std::string_view document_id);
GuardedProject::Published<V2Snapshot> read_snapshot(const GuardedProject& handle,
                                                    std::string_view document_id);
// Whether the design's validated journal holds a receipt of `transaction_id`.
GuardedProject::Published<bool> has_committed_transaction(const GuardedProject& handle,
                                                          std::string_view document_id,
                                                          std::string_view transaction_id);
GuardedProject::Published<PrepareOutcome> prepare_keep(GuardedProject& handle,
                                                       std::string_view proposal_id,
                                                       std::string_view patch_digest);
// The design now and the design the proposal would make; nothing is written.
GuardedProject::Published<std::pair<model::Document, model::Document>> preview_proposal(
    const GuardedProject& handle, std::string_view proposal_id);

}  // namespace vok_design::project
