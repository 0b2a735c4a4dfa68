// Where an automation run stands (`RunPhase`) and which orchestrator process drives it
// (`RunOwner`).
//
// Phases: "pending", "running", "waiting_approval" (active); "completed", "failed",
// "cancelled" (finished and final: never changed again); "interrupted" (finished, but an
// explicit request may execute the run again). The store selects runs by these texts.
//
// An owner is the claiming orchestrator's instance token (a UUID made when it is built), the
// process id and the process's start time as the kernel records it (none when unreadable).
// It is live while that process runs (a reused pid is not the same process; a start time that
// cannot be read counts as live, so a run is never taken from a process that may still drive
// it), and ours when its token is this orchestrator's (pid and start time take no part).
//
// JSON: a phase is its text, read from the text or a one-key map {"text": null}; an owner is
// {"token","pid","pid_start"}, all written (`pid_start` null when none), `token` and `pid`
// required, unknown keys skipped; its array form holds all three.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/json/declare.hpp"

namespace vok_orchestrate::automation {

enum class RunPhase : std::uint8_t {
  pending,
  running,
  waiting_approval,
  completed,
  failed,
  cancelled,
  interrupted,
};
VOK_JSON_CODEC(RunPhase);

// pending, running, waiting_approval.
bool is_active(RunPhase phase);
// completed, failed, cancelled.
bool is_final(RunPhase phase);

struct RunOwner {
  std::string token{};
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> pid_start{};  // microseconds since the Unix epoch

  friend bool operator==(const RunOwner&, const RunOwner&) = default;

  // This process as the owner for the orchestrator whose instance token is `token`.
  static RunOwner own(std::string token);
  // Whether the process it names still runs.
  bool is_live() const;
  // Whether it is the orchestrator of instance token `token`.
  bool is_ours(std::string_view token) const { return this->token == token; }
};
VOK_JSON_CODEC(RunOwner);

}  // namespace vok_orchestrate::automation
