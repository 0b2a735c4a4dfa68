// The legacy form of the calls' publication port: the handle that holds the project lock for
// each step, and the legacy publication sequence of a person's change (publication_port.hpp).
#include <functional>

#include "ports/publication_port.hpp"

namespace vok_design_host::calls {

namespace {

namespace project = vok_design::project;
namespace model = vok_design::model;

// A change prepared on the opened project, and the lookup of its saved receipt afterwards.
using Prepare = std::function<GuardedProject::Published<project::PrepareOutcome>(GuardedProject&)>;
using Lookup = std::function<GuardedProject::Published<std::optional<vok_design::history::Receipt>>(
    GuardedProject&)>;

// The lookup of history and keep: the prepare step again, which now finds the saved receipt.
Lookup prepared_again(Prepare prepare) {
  // The closure owns its own copy of `prepare`, but whatever that function captured by reference
  // must still be alive when the lookup runs. `history` and `keep` satisfy this because `publish`
  // calls the lookup before they return.
  return [prepare = std::move(prepare)](GuardedProject& opened)
             -> GuardedProject::Published<std::optional<vok_design::history::Receipt>> {
    // The answer has three cases. A failure is passed on, AlreadyApplied gives up its receipt, and
    // any other outcome means the change is still not recorded as done.
    auto again = prepare(opened);
    if (!again) return std::unexpected(again.error());
    if (auto* applied = std::get_if<project::prepare_outcomes::AlreadyApplied>(&*again))
      return std::optional<vok_design::history::Receipt>(std::move(applied->receipt));
    // An empty optional inside a successful result: the lookup worked and found no receipt.
    // `publish` turns this into its `missing` failure, apart from a lookup that failed itself.
    return std::optional<vok_design::history::Receipt>();
  };
}

// Members open a project handle for themselves or call project functions that take the source and
// owner. A handle lives only as long as its scope, so a member that starts recovery or a resume
// does so with no handle of its own open. Person changes all go through `publish`; they differ in
// how they prepare and how they find their receipt.
class LegacyPublication final : public Publication {
 public:
  LegacyPublication(const ToolState& state, CoreSource source)
      : Publication(std::move(source)), state_(state) {}

  Result<Availability> enabled() const override {
    const auto read = VOK_TRY(plain(project::legacy_enabled_snapshot(source(), owner())));
    return Availability{read.first, read.second};
  }

  Result<project::ControlActionReceipt> set_enabled(
      std::string_view action_id, bool enabled, std::optional<std::uint64_t> expected_generation,
      std::chrono::steady_clock::time_point deadline) const override {
    // The control record must exist in its disabled form before the choice can be set. A busy
    // project is retried here, and any other failure, or still being busy at the deadline, ends
    // the call before the choice is touched.
    VOK_TRY(plain(
        while_busy(deadline, [&] { return project::initialize_disabled(source(), owner()); })));
    return plain(
        project::set_enabled_wait_at(source(), owner(), action_id, enabled, expected_generation));
  }

  Result<std::vector<Value>> list(const std::optional<std::string>& after,
                                  std::uint64_t limit) const override {
    return plain(project::list_project_checked(source(), owner(), after, limit, false));
  }

  Result<Published> create(const model::Document& document) const override {
    // The same handle creates the document and reads it back, so the answer comes from the project
    // as this handle holds it.
    GuardedProject opened = VOK_TRY(GuardedProject::open_for_creation(source(), owner()));
    if (auto made = opened.create_document(document); !made)
      return std::unexpected(made.error().error());
    auto read = VOK_TRY(plain(project::read_document(opened, document.document_id)));
    // Creation yields no receipt, so that part stays empty. The snapshot is built from the
    // document alone, with its two optional parts unset.
    return Published{{}, {std::move(read), std::nullopt, std::nullopt}};
  }

  Result<project::V2Snapshot> snapshot(std::string_view document_id) const override {
    GuardedProject opened = VOK_TRY(GuardedProject::open(source(), owner()));
    return plain(project::read_snapshot(opened, document_id));
  }

  Result<project::V2Snapshot> shown(std::string_view document_id) const override {
    GuardedProject opened = VOK_TRY(GuardedProject::open(source(), owner()));
    // Only the snapshot is taken. The `history_current` flag that comes with it is not looked at,
    // so a design whose history is outdated is still returned; `open` is where that flag blocks
    // editing.
    return std::move(VOK_TRY(plain(opened.read_snapshot_for_open(document_id))).snapshot);
  }

  Result<OpenedDesign> open(std::string_view document_id, bool available) const override {
    // Both recoveries come before the handle is opened, so the snapshot and the control state
    // below are read after any interrupted work has been dealt with. A failure in either one ends
    // the open.
    VOK_TRY(state_.recover(source()));
    if (auto recovered = GuardedProject::recover_coordinated(source(), owner()); !recovered)
      return vok_design::fail(recovered.error());
    GuardedProject opened = VOK_TRY(GuardedProject::open(source(), owner()));
    auto read = VOK_TRY(plain(opened.read_snapshot_for_open(document_id)));
    const auto& loaded = opened.loaded();
    // A terminal control record or a terminal index counts as off, even when the enabled flag is
    // still set.
    const bool enabled =
        loaded.control.enabled && !loaded.control.terminal && !loaded.index.terminal;
    // All three conditions must hold for editing, but only outdated history gives a reason. With
    // `available` true, history current and agents' work off, the design is read only and the
    // reason is empty; with history outdated it is read only and the reason is the migration text.
    return OpenedDesign{std::move(read.snapshot), available && read.history_current && enabled,
                        read.history_current
                            ? std::nullopt
                            : std::optional<std::string>("Identity history needs migration")};
  }

  Result<Published> command(const model::Command& command, bool fragment,
                            std::string_view missing) const override {
    // The lambdas capture `command` and `fragment` by reference, which is sound because `publish`
    // runs them before it returns. Both kinds of command find their receipt through the same
    // manual lookup.
    return publish(
        [&](GuardedProject& opened) {
          return fragment ? opened.prepare_fragment_import(command)
                          : opened.prepare_manual(command);
        },
        command.command_id, command.document_id,
        [&](GuardedProject& opened) { return opened.resolve_manual_receipt(command); }, missing);
  }

  Result<Published> history(const model::HistoryCommand& command) const override {
    // Kept as a named function because it is used twice: once to stage the change and once, copied
    // into `prepared_again`, to find its receipt.
    Prepare prepare = [&](GuardedProject& opened) { return opened.prepare_history(command); };
    return publish(prepare, command.command_id, command.document_id, prepared_again(prepare),
                   "History receipt is unavailable");
  }

  Result<Published> keep(std::string_view proposal_id,
                         std::string_view patch_digest) const override {
    // Agents' turns whose program is gone are stopped before anything is kept.
    VOK_TRY(state_.recover(source()));
    // The identity is copied out so that the handle can close at the end of the block. `publish`
    // opens its own handle, and this one must not still be held then.
    std::string document_id;
    {
      GuardedProject opened = VOK_TRY(GuardedProject::open(source(), owner()));
      document_id = VOK_TRY(proposal_of(opened, proposal_id)).draft.document_id;
    }
    Prepare prepare = [&](GuardedProject& opened) {
      return project::prepare_keep(opened, proposal_id, patch_digest);
    };
    // The proposal's identity doubles as the transaction's identity, so a repeated keep of the
    // same proposal refers to the same transaction.
    return publish(prepare, proposal_id, document_id, prepared_again(prepare),
                   "Proposal receipt is unavailable");
  }

  // A legacy design cannot be given up here.
  Result<project::V2PersonResolution> abandon(const model::Command&) const override {
    return vok_design::fail(kManualRecovery);
  }
  Result<project::V2PersonResolution> abandon(const model::HistoryCommand&) const override {
    return vok_design::fail(kManualRecovery);
  }

  Result<ReviewedProposal> review(std::string_view proposal_id) const override {
    GuardedProject opened = VOK_TRY(GuardedProject::open(source(), owner()));
    model::Proposal proposal = VOK_TRY(proposal_of(opened, proposal_id));
    // A preview that cannot be made is stored as a failure inside the answer and does not fail the
    // review. A proposal that cannot be found does fail it.
    return ReviewedProposal{std::move(proposal),
                            plain(project::preview_proposal(opened, proposal_id))};
  }

  Status discard(std::string_view action_id, std::string_view proposal_id) const override {
    VOK_TRY(plain(project::discard_wait(source(), owner(), action_id, proposal_id)));
    return {};
  }

 private:
  static constexpr std::string_view kManualRecovery =
      "This design requires manual recovery before discarding";

  const std::string& owner() const { return source().owner(); }

  // The proposal `proposal_id` of an opened project: "Proposal is missing".
  static Result<model::Proposal> proposal_of(const GuardedProject& opened,
                                             std::string_view proposal_id) {
    const auto& proposals = opened.loaded().control.proposals;
    auto it = proposals.find(std::string(proposal_id));
    if (it == proposals.end()) return vok_design::fail("Proposal is missing");
    // Returned by value, so the proposal stays usable after the handle it was read from is closed.
    return it->second.proposal;
  }

  // One person change: prepared on the opened project, resumed to its end, its receipt looked
  // up again, the design read back.
  Result<Published> publish(const Prepare& prepare, std::string_view transaction_id,
                            std::string_view document_id, const Lookup& lookup,
                            std::string_view missing) const {
    {
      // This handle lives only to the closing brace. Keeping it longer would hold the project's
      // lock while the resume below tries to take it.
      GuardedProject opened = VOK_TRY(GuardedProject::open(source(), owner()));
      auto prepared = VOK_TRY(plain(prepare(opened)));
      // The change was already applied by an earlier call. Its saved receipt is the answer,
      // nothing is resumed, and the design is read on the handle that is still open.
      if (auto* applied = std::get_if<project::prepare_outcomes::AlreadyApplied>(&prepared))
        return Published{std::move(applied->receipt),
                         VOK_TRY(plain(project::read_snapshot(opened, document_id)))};
    }
    // Staged: the project's lock is let go for the resume, which reopens it for each step.
    auto resumed =
        GuardedProject::resume_coordinated(source(), owner(), document_id, transaction_id);
    // The project is reopened before the result of the resume is looked at, because a failed
    // resume has to be checked against the records.
    GuardedProject opened = VOK_TRY(GuardedProject::open(source(), owner()));
    if (!resumed) {
      // A resume can fail after the transaction was committed. If the records show the commit, the
      // call goes on to find the receipt and succeeds; otherwise the resume's own failure is
      // returned. Reporting every failed resume as a failed change would tell the person that a
      // saved edit was lost.
      const bool committed =
          VOK_TRY(plain(project::has_committed_transaction(opened, document_id, transaction_id)));
      if (!committed) return std::unexpected(resumed.error().error());
    }
    auto looked = VOK_TRY(plain(lookup(opened)));
    if (!looked) return vok_design::fail(missing);
    return Published{std::move(*looked),
                     VOK_TRY(plain(project::read_snapshot(opened, document_id)))};
  }

  // Held by reference, so the tool state must outlive the port.
  const ToolState& state_;
};

}  // namespace

std::unique_ptr<const Publication> legacy_publication(const ToolState& state, CoreSource source) {
  return std::make_unique<const LegacyPublication>(state, std::move(source));
}

}  // namespace vok_design_host::calls
