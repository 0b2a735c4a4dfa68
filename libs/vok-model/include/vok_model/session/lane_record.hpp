// The records of a session lane: a named slot that holds at most one live vendor session of
// a session-keeping model back end. LaneRecord is the lane's persisted state (the managed
// session keeps its live state in this very shape and hands copies to the ledger);
// OpenReason says why a vendor session must be, or was, opened.
//
// Plain values: copies are deep (texts, lists and tool schemas included). JSON forms keep
// their keys in declaration order; the 64-bit digests ("system_digest", "seen") are written
// and read as exact integers over their whole range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_model/tool_def.hpp"

namespace vok_model::session {

// Why the next call of a lane must open a new vendor session, or why one was opened.
// Written as "first", "context_full", "turn_limit", "idle", "after_failure", "cancelled",
// "recovered", "nothing_new", "released", "disabled".
enum class OpenReason : std::uint8_t {
  First,         // no vendor session and no recorded reason
  ContextFull,   // the new messages would take the context past the policy's maximum
  TurnLimit,     // the vendor session reached the policy's turn limit
  Idle,          // released by the idle sweep
  AfterFailure,  // the previous call failed
  Cancelled,     // the previous call was abandoned before it finished
  Recovered,     // found with a call still in flight when the lane was reopened
  NothingNew,    // no new message to send on the open vendor session
  Released,      // released (moved lane, eviction, close)
  Disabled,      // session reuse is switched off
};
VOK_JSON_CODEC(OpenReason);

// Its JSON string.
std::string_view open_reason_text(OpenReason reason);

// The persisted state of one lane. A fresh record (a lane never recorded, or a record thrown
// away) is LaneRecord{}: every field at its default, "model" empty.
struct LaneRecord {
  // The back end's model id the vendor session belongs to; empty in a fresh record.
  std::string model;
  std::string account;
  std::uint64_t account_revision = 0;
  // The open vendor session; none when no session is open.
  std::optional<std::string> vendor;
  // The system prompt and tools of the first vendor session opened on this record; later
  // opens start from them.
  std::string base_system;
  std::vector<ToolDef> base_tools;
  // FNV-1a digest of the system prompt last sent to the vendor session.
  std::uint64_t system_digest = 0;
  // Tools the vendor session has been told about; tools offered in the latest call.
  std::vector<std::string> tools_known;
  std::vector<std::string> tools_active;
  // Digests of the conversation messages the vendor session already holds.
  std::vector<std::uint64_t> seen;
  std::uint32_t context_tokens = 0;
  // Calls made on the current vendor session.
  std::uint32_t turns = 0;
  // True while a call runs; a record read back with it set was saved by a call that never
  // finished.
  bool in_flight = false;
  // The reason the next call must open with.
  std::optional<OpenReason> reopen;
  std::uint64_t last_used_ms = 0;
  // Successful calls since the lane was first recorded.
  std::uint64_t calls = 0;
  std::uint64_t opens = 0;
  // Opens that replaced a full, worn-out or exhausted vendor session ("context_full",
  // "turn_limit", "nothing_new").
  std::uint64_t rotations = 0;
  std::uint64_t sent_tokens = 0;
  // Tokens not sent thanks to resuming.
  std::uint64_t saved_tokens = 0;
};
// Read from an object of the keys above in any order (unknown keys skipped, a repeated key
// refused, only "model" required) or from an array of up to 20 values in key order.
VOK_JSON_CODEC(LaneRecord);

}  // namespace vok_model::session
