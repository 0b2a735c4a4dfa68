// The record of one tool call: which action ran at what risk with which input, where the
// call stands, what it returned or why it failed, which stored content it produced and
// used, which outside effect it left, when it ran and in which process.
//
// The store keeps the compact JSON text in its rows and queries the members "work" and
// "produced" inside it, so member order and omission rules are part of the stored format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/action.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/json/boxed.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_core/time/date_time.hpp"

namespace vok_core::invocation {

using json::Value;

enum class InvocationStatus : std::uint8_t { PendingApproval, Running, Ok, Failed, Denied };
std::string_view text(InvocationStatus s);
VOK_JSON_CODEC(InvocationStatus);

enum class ExternalEffectState : std::uint8_t { Confirmed, Unconfirmed };
std::string_view text(ExternalEffectState s);
VOK_JSON_CODEC(ExternalEffectState);

struct ExternalEffect {
  std::string id;
  ExternalEffectState state = ExternalEffectState::Confirmed;
  bool retry_allowed = false;
  std::optional<std::string> user_message;

  friend bool operator==(const ExternalEffect&, const ExternalEffect&) = default;
};
VOK_JSON_CODEC(ExternalEffect);

// The error the action engine's recovery writes into calls still running after a restart.
inline constexpr std::string_view kInterrupted =
    "interrupted: the process stopped before this call finished";

struct Invocation {
  InvocationId id;
  std::string action;
  std::optional<std::string> descriptor;  // fingerprint of the action descriptor
  RiskTier risk = RiskTier::Read;
  json::BoxedValue input;
  std::optional<std::vector<std::string>> command;
  InvocationStatus status = InvocationStatus::Running;
  json::BoxedValue output;
  std::vector<ArtifactId> produced;
  std::vector<ArtifactId> consumed;
  std::optional<std::string> error;
  std::optional<ExternalEffect> effect;
  time::DateTime created_at;
  std::optional<time::DateTime> finished_at;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> pid_start;  // process start, microseconds since the epoch
  std::optional<std::string> work;
  std::optional<std::string> narration;

  // A fresh record: pending approval for mutate, running otherwise; created now (UTC).
  static Invocation create(std::string_view action, RiskTier risk, Value input);

  // Ends the call as ok with `output`; an earlier error stays.
  void mark_ok(Value output);
  // Ends the call as failed with `error`, replacing any earlier error; output stays.
  void mark_failed(std::string error);

  // Milliseconds from creation to finish, truncated toward zero; none while unfinished.
  std::optional<std::int64_t> duration_ms() const;

  // Whether a carried-over unfinished turn keeps this call: a mutating call still running,
  // or one that recovery marked interrupted.
  bool cut_short() const;

  friend bool operator==(const Invocation&, const Invocation&) = default;
};
VOK_JSON_CODEC(Invocation);

}  // namespace vok_core::invocation

namespace vok_core {
using invocation::ExternalEffect;
using invocation::ExternalEffectState;
using invocation::Invocation;
using invocation::InvocationStatus;
}  // namespace vok_core
