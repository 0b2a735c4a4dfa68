// The records that change a design project without publishing a design, and those that
// close out a publication that never completed.
//
// A control action (switching the design tool, starting, stopping or finishing an agent turn,
// discarding a proposal) is named by an action identity of the requester's choosing; the
// engine stores one `ControlActionReceipt` per applied action in the batch that applies it,
// and answers a repeated request from it. A `RecoveryRecord` marks a revoked publication the
// engine recovered, a `ManualAbandonRecord` a publication of the person's own command that
// the person gave up; both live under one record key, so a transaction is closed out once.
//
// `TurnSession` is the in-memory handle an agent turn holds from its registration to its end,
// binding every tool call of the turn to the stored turn record and keeping its lease.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vok_core/json/declare.hpp"
#include "vok_design/atomic/project_lock.hpp"
#include "vok_design/control/authority.hpp"
#include "vok_design/core_source/turn_owner.hpp"
#include "vok_design/error.hpp"
#include "vok_design/project/pending.hpp"

namespace vok_design::project {

namespace control_actions {
struct SetEnabled {
  bool enabled = false;
  friend bool operator==(const SetEnabled&, const SetEnabled&) = default;
};
struct Stop {
  std::string turn_id;
  friend bool operator==(const Stop&, const Stop&) = default;
};
struct RegisterTurn {
  std::string turn_id;
  std::optional<core_source::TurnOwner> owner;  // written as null when absent
  friend bool operator==(const RegisterTurn&, const RegisterTurn&) = default;
};
struct FinishTurn {
  std::string turn_id;
  friend bool operator==(const FinishTurn&, const FinishTurn&) = default;
};
struct Discard {
  std::string proposal_id;
  friend bool operator==(const Discard&, const Discard&) = default;
};
}  // namespace control_actions

struct ControlAction {
  std::variant<control_actions::SetEnabled, control_actions::Stop, control_actions::RegisterTurn,
               control_actions::FinishTurn, control_actions::Discard>
      value;
  // The same variant with equal fields (owners compared in all four fields).
  bool eq(const ControlAction& other) const { return value == other.value; }
  friend bool operator==(const ControlAction&, const ControlAction&) = default;
};
VOK_JSON_CODEC(ControlAction);

struct ControlActionReceipt {
  std::string project_id;
  std::string action_id;
  ControlAction action;
  std::optional<std::uint64_t> expected_generation;  // left out when absent
  std::uint64_t generation = 0;
  bool terminal = false;
  PendingDisposition pending;
  friend bool operator==(const ControlActionReceipt&, const ControlActionReceipt&) = default;
};
VOK_JSON_CODEC(ControlActionReceipt);

struct RecoveryRecord {
  std::string document_id;
  std::string transaction_id;
  std::string candidate_digest;
  std::string old_digest;
  std::optional<std::string> manual_command_digest;  // left out when absent
  friend bool operator==(const RecoveryRecord&, const RecoveryRecord&) = default;
};
VOK_JSON_CODEC(RecoveryRecord);

enum class ManualAbandonKind : std::uint8_t { manual_abandon, history_abandon };
VOK_JSON_CODEC(ManualAbandonKind);

struct ManualAbandonRecord {
  ManualAbandonKind kind = ManualAbandonKind::manual_abandon;
  std::string document_id;
  std::string transaction_id;
  std::string command_digest;
  friend bool operator==(const ManualAbandonRecord&, const ManualAbandonRecord&) = default;
};
VOK_JSON_CODEC(ManualAbandonRecord);

struct TurnSession {
  core_source::TurnOwner owner;
  std::string project_id;
  std::string turn_id;
  std::string nonce;
  std::uint64_t generation = 0;
  std::shared_ptr<atomic::ProjectLock> lease;  // released with the last share

  // The session of a live, owned turn; "Turn is not live" or "Turn owner is missing".
  static Result<TurnSession> create(const control::v2::Turn& turn,
                                    std::shared_ptr<atomic::ProjectLock> lease);
  // Whether `turn` of `project_id` is still the registration this session was made from.
  bool matches(std::string_view project_id, const control::v2::Turn& turn) const;
};

}  // namespace vok_design::project
