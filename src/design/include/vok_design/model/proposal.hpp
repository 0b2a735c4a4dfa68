// The records of an agent's proposal and of a person's undo or redo. An agent never changes a
// design: it proposes a `ProposalDraft` (operations against one document and revision, with a
// summary); the proposal control binds it into a `Proposal` (identity, patch digest, origin
// `Actor`, cancellation generation, `ProposalState`) that the person keeps or discards. Undo
// and redo travel as a `HistoryCommand`.
//
// JSON: every field written, in declared order; ProposalState and Actor tagged by `kind`
// (variants without data ignore other keys, those with data refuse them); HistoryDirection is
// "undo" or "redo". All are also read from the array form of their fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_design/error.hpp"
#include "vok_design/model/operation.hpp"

namespace vok_design::model {

enum class HistoryDirection : std::uint8_t { undo, redo };
VOK_JSON_CODEC(HistoryDirection);

struct HistoryCommand {
  std::string command_id;
  std::string document_id;
  std::string target_id;
  std::uint64_t base_revision = 0;
  HistoryDirection direction = HistoryDirection::undo;
  friend bool operator==(const HistoryCommand&, const HistoryCommand&) = default;
};
VOK_JSON_CODEC(HistoryCommand);

namespace states {
struct Pending {
  friend bool operator==(const Pending&, const Pending&) = default;
};
struct Accepted {
  std::uint64_t revision = 0;
  friend bool operator==(const Accepted&, const Accepted&) = default;
};
struct Discarded {
  friend bool operator==(const Discarded&, const Discarded&) = default;
};
struct Stale {
  friend bool operator==(const Stale&, const Stale&) = default;
};
struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct Revoked {
  friend bool operator==(const Revoked&, const Revoked&) = default;
};
}  // namespace states

struct ProposalState {
  std::variant<states::Pending, states::Accepted, states::Discarded, states::Stale,
               states::Cancelled, states::Revoked>
      value;
  friend bool operator==(const ProposalState&, const ProposalState&) = default;
};
VOK_JSON_CODEC(ProposalState);

namespace actors {
struct Person {
  friend bool operator==(const Person&, const Person&) = default;
};
struct PersonAcceptedProposal {
  std::string proposal_id;
  std::string invocation_id;
  std::string turn_id;
  std::string patch_digest;
  friend bool operator==(const PersonAcceptedProposal&, const PersonAcceptedProposal&) = default;
};
struct Agent {
  std::string invocation_id;
  std::string turn_id;
  friend bool operator==(const Agent&, const Agent&) = default;
};
}  // namespace actors

struct Actor {
  std::variant<actors::Person, actors::PersonAcceptedProposal, actors::Agent> value;
  friend bool operator==(const Actor&, const Actor&) = default;
};
VOK_JSON_CODEC(Actor);

// Whether an actor follows its variant's rules (identities, a turn id of 1 to 512 bytes
// without control characters, a 64-digit patch digest).
bool valid_actor(const Actor& actor);

struct ProposalDraft {
  std::string document_id;
  std::uint64_t base_revision = 0;
  std::vector<Operation> operations;
  std::string summary;
  friend bool operator==(const ProposalDraft&, const ProposalDraft&) = default;

  // "Invalid proposal" unless the document id is an identity, there are 1 to 1,000
  // operations and the summary is not blank and at most 4,096 bytes.
  Status validate() const;
};
VOK_JSON_CODEC(ProposalDraft);

struct Proposal {
  std::string proposal_id;
  ProposalDraft draft;
  std::string patch_digest;
  Actor origin;
  std::uint64_t cancellation_generation = 0;
  ProposalState state;

  // "Invalid proposal", "Invalid proposal identity", "Invalid proposal origin", "Invalid
  // accepted revision", in this order.
  Status validate() const;
  // The command that keeping the proposal applies: the proposal id as its command id.
  Command keep_command() const;
};
VOK_JSON_CODEC(Proposal);

}  // namespace vok_design::model
