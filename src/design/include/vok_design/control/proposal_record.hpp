// The point form's proposal record ("design.proposal_v2", one per proposal): the proposal an
// agent made during a live turn of the current generation, the turn's nonce, the generation,
// and, once the person kept it, the receipt of the apply. Whether a pending proposal is still
// pending is computed each time from the record, its turn and the authority, so a proposal
// of a stopped turn reads as cancelled and one of an older generation as revoked without the
// record being rewritten.
//
// Everything here is pure; the transaction engine reads and writes the records under the
// project's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vok_core/json/declare.hpp"
#include "vok_design/control/authority.hpp"
#include "vok_design/error.hpp"
#include "vok_design/history/journal.hpp"
#include "vok_design/model/operation.hpp"
#include "vok_design/model/proposal.hpp"

namespace vok_design::control::v2 {

inline constexpr std::size_t kMostProposalRecordBytes = 20'971'520;

struct ProposalRecord;

// The caller's check of a new proposal's keep command (tried against the design).
using AdmissionCheck = std::function<Status(const model::Command& keep, const model::Actor& agent)>;
// The caller's check of an accepted record (its receipt against the archived history).
using AcceptedCheck = std::function<Status(const ProposalRecord& record)>;

// The keep command of a proposal and the person acceptor it is applied with.
using KeepCommand = std::pair<model::Command, model::Actor>;

struct ProposalRecord {
  std::string project_id;
  std::string turn_nonce;
  std::uint64_t generation = 0;
  model::Proposal proposal;
  std::optional<history::Receipt> receipt;  // written as null until kept

  static Result<ProposalRecord> from_bytes(std::string_view bytes);
  static Result<ProposalRecord> propose_using(const Authority& authority, const Turn& turn,
                                              const InvocationPermit& permit,
                                              std::string_view proposal_id,
                                              const model::ProposalDraft& draft,
                                              const AdmissionCheck& admission);
  // The effective state in the light of the current turn and authority.
  Result<model::ProposalState> state(std::string_view project_id, std::string_view turn_id,
                                     std::string_view proposal_id, const Authority& authority,
                                     const Turn& turn, const AcceptedCheck& accepted) const;
  Result<KeepCommand> keep_command(std::string_view project_id, std::string_view turn_id,
                                   std::string_view proposal_id, std::string_view presented_digest,
                                   const Authority& authority, const Turn& turn) const;
  Result<KeepCommand> preview_command(std::string_view project_id, std::string_view turn_id,
                                      std::string_view proposal_id, const Authority& authority,
                                      const Turn& turn) const;
  Result<ProposalRecord> accept(std::string_view project_id, std::string_view turn_id,
                                std::string_view proposal_id, std::string_view presented_digest,
                                const Authority& authority, const Turn& turn,
                                const history::Receipt& receipt) const;
  Result<ProposalRecord> discard(std::string_view project_id, std::string_view turn_id,
                                 std::string_view proposal_id, std::string_view presented_digest,
                                 const Authority& authority, const Turn& turn) const;
  // A repeated proposal request under this record's proposal id: the stored proposal with its
  // effective state, when the request is the very one recorded.
  Result<model::Proposal> retry(std::string_view project_id, std::string_view turn_id,
                                std::string_view proposal_id, const InvocationPermit& permit,
                                const model::ProposalDraft& draft, const Authority& authority,
                                const Turn& turn) const;
};
VOK_JSON_CODEC(ProposalRecord);

}  // namespace vok_design::control::v2
