// The point form of the calls' publication port: the point transaction engine's reads and
// actions, and the publication service for the person's changes (publication_port.hpp).
#include "ports/publication_port.hpp"
#include "vok_design_host/publication/publication.hpp"

namespace vok_design_host::calls {

namespace {

namespace project = vok_design::project;
namespace model = vok_design::model;

// Keeps no state beyond the base's source. Members pass the source and owner to the engine or the
// publication service and turn failures into the calls' form with `plain`. Changes that produce a
// receipt are followed by a separate read of the design, so the snapshot shows the design at that
// later moment, which may already include another change.
class PointPublication final : public Publication {
 public:
  using Publication::Publication;

  Result<Availability> enabled() const override {
    const auto read = VOK_TRY(availability());
    return Availability{read.available, read.generation};
  }

  Result<project::ControlActionReceipt> set_enabled(
      std::string_view action_id, bool enabled, std::optional<std::uint64_t> expected_generation,
      std::chrono::steady_clock::time_point deadline) const override {
    // The whole action is retried while the project is busy. Each try sends the same action
    // identity and expected generation, so the tries count as one action and not several.
    return plain(while_busy(deadline, [&] {
      return project::set_v2_enabled_at(source(), owner(), action_id, enabled, expected_generation);
    }));
  }

  Result<std::vector<Value>> list(const std::optional<std::string>& after,
                                  std::uint64_t limit) const override {
    return plain(project::list_v2_designs(source(), owner(), after, limit, false));
  }

  Result<Published> create(const model::Document& document) const override {
    if (auto made = project::create_v2_empty_compact_document(source(), owner(), document); !made)
      return std::unexpected(made.error().error());
    // The one read here that passes true for `require_enabled`. The others pass false, so designs
    // stay readable while agents' work is off.
    return Published{{}, VOK_TRY(read(document.document_id, true))};
  }

  Result<project::V2Snapshot> snapshot(std::string_view document_id) const override {
    return read(document_id, false);
  }

  // The same read as `snapshot`: this form makes no distinction between the design as it is and
  // the design as the editor shows it.
  Result<project::V2Snapshot> shown(std::string_view document_id) const override {
    return read(document_id, false);
  }

  Result<OpenedDesign> open(std::string_view document_id, bool available) const override {
    // Starts as not editable and without a reason. The design is read first, so one that cannot be
    // read fails before availability is asked for.
    OpenedDesign out{VOK_TRY(read(document_id, false)), false, std::nullopt};
    // Agents' availability is read only where it could make the design editable.
    if (available) available = VOK_TRY(availability()).available;
    // Editable needs both the caller's `available` and the engine's own answer. For example, true
    // from the caller and false from the engine gives a read-only design, with `read_only_reason`
    // left empty.
    out.editable = available;
    return out;
  }

  // The last parameter, the text for a receipt that cannot be found, is left unnamed because the
  // publication service supplies its own failure texts.
  Result<Published> command(const model::Command& command, bool fragment,
                            std::string_view) const override {
    auto receipt = VOK_TRY(plain(fragment ? publication::fragment(source(), owner(), command)
                                          : publication::manual(source(), owner(), command)));
    // Reached only once the service has returned a receipt. If this read fails, the call fails
    // although the change is already published.
    return Published{std::move(receipt), VOK_TRY(read(command.document_id, false))};
  }

  Result<Published> history(const model::HistoryCommand& command) const override {
    auto receipt = VOK_TRY(plain(publication::history(source(), owner(), command)));
    return Published{std::move(receipt), VOK_TRY(read(command.document_id, false))};
  }

  Result<Published> keep(std::string_view proposal_id,
                         std::string_view patch_digest) const override {
    // Read before the keep because it names the document to read back afterwards. A proposal that
    // cannot be read stops the call before anything is prepared.
    const model::Proposal proposal = VOK_TRY(proposal_of(proposal_id));
    auto receipt = VOK_TRY(plain(publication::keep(source(), owner(), proposal_id, patch_digest)));
    return Published{std::move(receipt), VOK_TRY(read(proposal.draft.document_id, false))};
  }

  Result<project::V2PersonResolution> abandon(const model::Command& command) const override {
    return plain(project::abandon_v2_manual(source(), owner(), command));
  }

  Result<project::V2PersonResolution> abandon(const model::HistoryCommand& command) const override {
    return plain(project::abandon_v2_history(source(), owner(), command));
  }

  Result<ReviewedProposal> review(std::string_view proposal_id) const override {
    model::Proposal proposal = VOK_TRY(proposal_of(proposal_id));
    // The preview's failure travels inside the answer, while a failure to read the proposal ends
    // the call.
    return ReviewedProposal{std::move(proposal),
                            plain(project::preview_v2_proposal(source(), owner(), proposal_id))};
  }

  Status discard(std::string_view action_id, std::string_view proposal_id) const override {
    // The caller gives no digest, so the one in the proposal as just read is passed on, which ties
    // the discard to that content.
    const model::Proposal proposal = VOK_TRY(proposal_of(proposal_id));
    VOK_TRY(plain(project::discard_v2_with_action(source(), owner(), action_id, proposal_id,
                                                  proposal.patch_digest)));
    return {};
  }

 private:
  const std::string& owner() const { return source().owner(); }

  // `require_enabled` is handed to the engine as it is; callers here choose it for each read.
  Result<project::V2Snapshot> read(std::string_view document_id, bool require_enabled) const {
    return plain(project::read_v2_snapshot(source(), owner(), document_id, require_enabled));
  }

  Result<project::V2Availability> availability() const {
    return plain(project::v2_enabled_snapshot(source(), owner()));
  }

  Result<model::Proposal> proposal_of(std::string_view proposal_id) const {
    return plain(project::read_v2_proposal_state(source(), owner(), proposal_id));
  }
};

}  // namespace

std::unique_ptr<const Publication> point_publication(CoreSource source) {
  return std::make_unique<const PointPublication>(std::move(source));
}

}  // namespace vok_design_host::calls
