// The point proposal record: its field table, its effective state and the operations on it.
#include "vok_design/control/proposal_record.hpp"

#include "model/read_forms.hpp"
#include "vok_core/json/record.hpp"
#include "vok_design/encoding/digest.hpp"
#include "vok_design/history/archive_receipts.hpp"
#include "vok_design/model/unique_json.hpp"

namespace vok_design::control::v2 {

namespace json = vok_core::json;

namespace {

namespace st = model::states;

// Stored records are read by these names, so renaming one would leave earlier records unreadable.
constexpr auto kProposalRecordTable =
    json::record<ProposalRecord>("struct ProposalRecord", model::detail::kClosedObject,
                                 json::field("project_id", &ProposalRecord::project_id),
                                 json::field("turn_nonce", &ProposalRecord::turn_nonce),
                                 json::field("generation", &ProposalRecord::generation),
                                 json::field("proposal", &ProposalRecord::proposal),
                                 json::field("receipt", &ProposalRecord::receipt));

// propose_using stores this actor and retry builds it again to compare, so both must form it from
// the same two permit fields.
model::Actor agent_of(const InvocationPermit& permit) {
  return model::Actor{model::actors::Agent{permit.invocation_id, permit.turn_id}};
}

// Pairs the command with the person who accepts, not with the agent that proposed. state,
// keep_command and preview_command share it, so a receipt is checked against the same pair that
// was handed out.
Result<KeepCommand> keep_of(const model::Proposal& p) {
  return KeepCommand{p.keep_command(), VOK_TRY(encoding::person_acceptor(p))};
}

// Passed to state by keep_command, preview_command and discard. Those act on pending proposals and
// have no means to check a receipt against the design, so an accepted record ends in this error
// there.
Status verification_required(const ProposalRecord&) {
  return fail("Accepted receipt requires verification");
}
// The same refusal for retry, which must not answer Accepted without a check of the receipt.
Status verification_unavailable(const ProposalRecord&) {
  return fail("Accepted proposal receipt verification is unavailable");
}

bool pending(const model::ProposalState& s) {
  return std::holds_alternative<st::Pending>(s.value);
}

}  // namespace

VOK_JSON_CODEC_FROM(ProposalRecord, kProposalRecordTable)

Result<ProposalRecord> ProposalRecord::from_bytes(std::string_view bytes) {
  // Checked before parsing, so an oversized text costs no parse.
  if (bytes.size() > kMostProposalRecordBytes) return fail("Proposal exceeds limits");
  const json::Doc doc = VOK_TRY(model::unique_json(bytes));
  auto read = model::read_parsed<ProposalRecord>(doc);
  if (!read) return fail("Invalid proposal record: " + read.error().message());
  return std::move(*read);
}

// Builds a new pending record and stores nothing. The turn, permit and authority must describe one
// live invocation, and the admission check has the last word.
Result<ProposalRecord> ProposalRecord::propose_using(const Authority& authority, const Turn& turn,
                                                     const InvocationPermit& permit,
                                                     std::string_view proposal_id,
                                                     const model::ProposalDraft& draft,
                                                     const AdmissionCheck& admission) {
  VOK_TRY(turn.validate(authority));
  VOK_TRY(draft.validate());
  // Authority, permit and turn must carry the same generation: 5, 5 and 5 pass, while an authority
  // that has moved to 6 refuses a permit of 5. All mismatches share one message.
  if (!id(proposal_id) || !authority.active() || turn.status != TurnStatus::live ||
      authority.generation != permit.generation || turn.generation != permit.generation ||
      turn.project_id != permit.project_id || turn.turn_id != permit.turn_id ||
      turn.nonce != permit.nonce)
    return fail("Proposal was cancelled or revoked");
  const std::string digest = VOK_TRY(encoding::digest(permit.project_id, draft));
  const model::Command keep{std::string(proposal_id), draft.document_id, draft.base_revision,
                            draft.operations};
  const model::Actor agent = agent_of(permit);
  // The caller's check sees the exact command with the agent as its actor; if it fails, no record
  // is made.
  VOK_TRY(admission(keep, agent));
  // The cancellation generation is fixed at 0 in these records, and state refuses any other value.
  // Stopping shows in the turn's status instead.
  return ProposalRecord{permit.project_id, permit.nonce, authority.generation,
                        model::Proposal{std::string(proposal_id), draft, digest, agent, 0,
                                        model::ProposalState{st::Pending{}}},
                        std::nullopt};
}

// Works out the state that holds now, without writing it back: a record stored as pending can read
// as cancelled or revoked once its turn or authority has changed. The other operations go through
// this before they act.
Result<model::ProposalState> ProposalRecord::state(std::string_view expected_project,
                                                   std::string_view turn_id,
                                                   std::string_view proposal_id,
                                                   const Authority& authority, const Turn& turn,
                                                   const AcceptedCheck& accepted) const {
  VOK_TRY(turn.validate(authority));
  VOK_TRY(proposal.validate());
  const auto* agent = std::get_if<model::actors::Agent>(&proposal.origin.value);
  if (!agent) return fail("Invalid proposal origin");
  // The caller's names, the stored record, the turn and the authority must all speak of the same
  // proposal. The nonce and generation tie the record to one registration of the turn, not just to
  // its id.
  if (project_id != expected_project || expected_project != authority.project_id ||
      turn.turn_id != turn_id || proposal.proposal_id != proposal_id || !id(turn_nonce) ||
      turn.status == TurnStatus::stopped_before_registration || agent->turn_id != turn.turn_id ||
      turn_nonce != turn.nonce || generation != turn.generation ||
      proposal.cancellation_generation != 0)
    return fail("Invalid proposal authority");
  if (VOK_TRY(encoding::digest(project_id, proposal.draft)) != proposal.patch_digest)
    return fail("Invalid proposal authority");

  const auto& stored = proposal.state;
  // The order decides which reason wins. A stopped turn reads as cancelled even if the authority
  // has moved on. For an interrupted turn with record generation 3, an authority at 4 gives
  // revoked, while an active one still at 3 gives cancelled.
  if (pending(stored) && !receipt) {
    if (turn.status == TurnStatus::stopped) return model::ProposalState{st::Cancelled{}};
    if (!authority.active() || authority.generation != generation)
      return model::ProposalState{st::Revoked{}};
    if (turn.status == TurnStatus::interrupted) return model::ProposalState{st::Cancelled{}};
    return stored;
  }
  // An accepted record needs its receipt. The revision is compared first, then the receipt against
  // the command and acceptor, and last the caller's check runs. This branch does not ask whether
  // the authority is still active.
  if (const auto* a = std::get_if<st::Accepted>(&stored.value); a && receipt) {
    const auto [command, actor] = VOK_TRY(keep_of(proposal));
    if (a->revision != receipt->revision)
      return fail("Accepted receipt does not match this design");
    VOK_TRY(history::verify_archived_apply(*receipt, command, actor));
    VOK_TRY(accepted(*this));
    return stored;
  }
  // Other settled states, such as discarded, stand as stored if they carry no receipt. Pending
  // with a receipt, or accepted without one, falls through to the error.
  if (!receipt && !pending(stored) && !std::holds_alternative<st::Accepted>(stored.value))
    return stored;
  return fail("Invalid proposal lifecycle");
}

Result<KeepCommand> ProposalRecord::keep_command(std::string_view project, std::string_view turn_id,
                                                 std::string_view proposal_id,
                                                 std::string_view presented_digest,
                                                 const Authority& authority,
                                                 const Turn& turn) const {
  const auto s =
      VOK_TRY(state(project, turn_id, proposal_id, authority, turn, verification_required));
  // Keeping needs a finished turn and the digest the caller was shown; a proposal of a live turn
  // is still pending but is refused here.
  if (!pending(s) || turn.status != TurnStatus::finished ||
      presented_digest != proposal.patch_digest)
    return fail("Proposal cannot be kept");
  return keep_of(proposal);
}

Result<KeepCommand> ProposalRecord::preview_command(std::string_view project,
                                                    std::string_view turn_id,
                                                    std::string_view proposal_id,
                                                    const Authority& authority,
                                                    const Turn& turn) const {
  // Asks for neither a finished turn nor a digest, so a proposal can be previewed while its turn
  // is still running.
  const auto s =
      VOK_TRY(state(project, turn_id, proposal_id, authority, turn, verification_required));
  if (!pending(s)) return fail("Proposal cannot be previewed");
  return keep_of(proposal);
}

Result<ProposalRecord> ProposalRecord::accept(std::string_view project, std::string_view turn_id,
                                              std::string_view proposal_id,
                                              std::string_view presented_digest,
                                              const Authority& authority, const Turn& turn,
                                              const history::Receipt& kept) const {
  // All conditions for keeping are checked again here, so accepting an already accepted record
  // fails rather than replacing its receipt.
  const auto [command, actor] =
      VOK_TRY(keep_command(project, turn_id, proposal_id, presented_digest, authority, turn));
  // The receipt must belong to this command and acceptor before it enters the record, as state
  // runs the same check on later reads.
  VOK_TRY(history::verify_archived_apply(kept, command, actor));
  ProposalRecord next = *this;
  // State and receipt take their revision from the same value, which state later requires to be
  // equal.
  next.proposal.state = model::ProposalState{st::Accepted{kept.revision}};
  next.receipt = kept;
  return next;
}

Result<ProposalRecord> ProposalRecord::discard(std::string_view project, std::string_view turn_id,
                                               std::string_view proposal_id,
                                               std::string_view presented_digest,
                                               const Authority& authority, const Turn& turn) const {
  const auto s =
      VOK_TRY(state(project, turn_id, proposal_id, authority, turn, verification_required));
  if (presented_digest != proposal.patch_digest) return fail("Proposal changed");
  // Unlike keeping, discarding does not need a finished turn. A proposal that reads as cancelled
  // or revoked is not pending and is refused below.
  if (pending(s)) {
    ProposalRecord next = *this;
    next.proposal.state = model::ProposalState{st::Discarded{}};
    return next;
  }
  // A repeated discard succeeds and changes nothing, but it must still present the right digest.
  if (std::holds_alternative<st::Discarded>(s.value)) return *this;
  return fail("Proposal is no longer pending");
}

Result<model::Proposal> ProposalRecord::retry(std::string_view project, std::string_view turn_id,
                                              std::string_view proposal_id,
                                              const InvocationPermit& permit,
                                              const model::ProposalDraft& draft,
                                              const Authority& authority, const Turn& turn) const {
  // A retry must come from the same invocation and turn with an equal draft. Anything else is a
  // second use of the id and is refused before the state is looked at.
  if (project_id != permit.project_id || permit.project_id != project ||
      permit.turn_id != turn_id || turn_nonce != permit.nonce || generation != permit.generation ||
      !(proposal.draft == draft) || !(proposal.origin == agent_of(permit)))
    return fail("Proposal identity was already used");
  // Only the answer gets the effective state; the stored record keeps its own. A retry after the
  // turn was stopped therefore returns the proposal as cancelled.
  model::Proposal answer = proposal;
  answer.state =
      VOK_TRY(state(project, turn_id, proposal_id, authority, turn, verification_unavailable));
  return answer;
}

}  // namespace vok_design::control::v2
