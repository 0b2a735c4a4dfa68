// The publication in flight of a project, carried by its index record: which design and
// transaction it is, the digests of the state it starts from and of each candidate it
// installs, the action that made the candidate, whether it was revoked, and how far its
// history is staged into the archive. A project has at most one. The legacy form
// (`PendingPublication`, with a `PendingAction`) binds a candidate control record; the point
// form (`PendingV2`, with a `PendingActionV2`) binds the committed journal it starts from and,
// for a kept proposal, the proposal and turn records.
//
// Beside them, `PendingDisposition`: what a control action did to the pending publication, as
// its receipt reports it.
//
// These are records only: their stored form (keys in the order below, every key required,
// others refused; the legacy `archive` left out when there is none, the point one written as
// null) and readers. The index reader ties them to the rest of the index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "vok_core/json/declare.hpp"
#include "vok_design/model/operation.hpp"
#include "vok_design/model/proposal.hpp"
#include "vok_design/pending_archive/pending_archive.hpp"

namespace vok_design::project {

namespace pending_actions {
struct Manual {
  model::Command command;
  friend bool operator==(const Manual&, const Manual&) = default;
};
struct History {
  model::HistoryCommand command;
  friend bool operator==(const History&, const History&) = default;
};
struct Keep {
  std::string proposal_id;
  std::string patch_digest;
  friend bool operator==(const Keep&, const Keep&) = default;
};
struct KeepV2 {
  std::string proposal_id;
  std::string patch_digest;
  std::string turn_id;
  std::string turn_nonce;
  std::uint64_t capability_generation = 0;
  std::string proposal_record_digest;
  std::string turn_record_digest;
  friend bool operator==(const KeepV2&, const KeepV2&) = default;
};
}  // namespace pending_actions

struct PendingAction {
  std::variant<pending_actions::Manual, pending_actions::History, pending_actions::Keep> value;
  friend bool operator==(const PendingAction&, const PendingAction&) = default;
};
VOK_JSON_CODEC(PendingAction);

struct PendingActionV2 {
  std::variant<pending_actions::Manual, pending_actions::History, pending_actions::KeepV2> value;
  friend bool operator==(const PendingActionV2&, const PendingActionV2&) = default;
};
VOK_JSON_CODEC(PendingActionV2);

namespace dispositions {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
struct Rebased {
  friend bool operator==(const Rebased&, const Rebased&) = default;
};
struct Revoked {
  std::string reason;
  friend bool operator==(const Revoked&, const Revoked&) = default;
};
}  // namespace dispositions

struct PendingDisposition {
  std::variant<dispositions::None, dispositions::Rebased, dispositions::Revoked> value;
  friend bool operator==(const PendingDisposition&, const PendingDisposition&) = default;
};
VOK_JSON_CODEC(PendingDisposition);

struct PendingPublication {
  std::string document_id;
  std::string transaction_id;
  std::string old_file_digest;
  std::string new_file_digest;
  std::string candidate_journal_digest;
  std::string candidate_control_digest;
  bool revoked = false;
  PendingAction action;
  std::optional<pending_archive::PendingArchive> archive;  // left out when there is none
  friend bool operator==(const PendingPublication&, const PendingPublication&) = default;
};
VOK_JSON_CODEC(PendingPublication);

struct PendingV2 {
  std::string document_id;
  std::string transaction_id;
  std::string old_file_digest;
  std::string new_file_digest;
  std::string old_journal_digest;
  std::string candidate_journal_digest;
  bool revoked = false;
  PendingActionV2 action;
  std::optional<pending_archive::PendingArchive> archive;  // written as null when there is none
  friend bool operator==(const PendingV2&, const PendingV2&) = default;
};
VOK_JSON_CODEC(PendingV2);

}  // namespace vok_design::project
