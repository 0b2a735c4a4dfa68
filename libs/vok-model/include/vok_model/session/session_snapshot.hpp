// A read-only view of one lane: SessionState and SessionSnapshot. Filled from a live lane by
// the managed session and from a stored record by the subscription runtime; carried in the
// orchestrator's graph snapshot. Snapshots are only written, never read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vok_core/json/declare.hpp"
#include "vok_model/session/session_event.hpp"

namespace vok_model::session {

// Written as "closed", "busy", "idle".
enum class SessionState : std::uint8_t {
  Closed,  // no call running and no vendor session open
  Busy,    // a call is running, whether or not a vendor session is open yet
  Idle,    // a vendor session is open and no call is running
};
VOK_JSON_CODEC(SessionState);

// All 15 keys are always written, in this order.
struct SessionSnapshot {
  std::string lane;
  std::string model;
  std::string account;
  std::optional<std::string> vendor;
  SessionState state = SessionState::Closed;
  std::uint32_t context_tokens = 0;
  std::uint32_t max_context_tokens = 0;
  std::uint32_t turns = 0;
  std::uint64_t calls = 0;
  std::uint64_t opens = 0;
  std::uint64_t rotations = 0;
  std::uint64_t sent_tokens = 0;
  std::uint64_t saved_tokens = 0;
  std::uint64_t last_used_ms = 0;
  // The latest event of a live lane; always none for a lane read from the ledger.
  std::optional<SessionEvent> last_event;
};
VOK_JSON_CODEC(SessionSnapshot);

// A snapshot of `lane` with the record's vendor session and counters; no last event.
SessionSnapshot snapshot_of(std::string lane, std::string model, std::string account,
                            SessionState state, std::uint32_t max_context_tokens,
                            const LaneRecord& record);

}  // namespace vok_model::session
