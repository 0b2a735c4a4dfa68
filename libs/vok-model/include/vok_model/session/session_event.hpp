// SessionEvent: what happened on a lane (a vendor session opened or resumed, a call failed,
// the session given up). The managed session sends each to the lane's listener; the
// orchestrator embeds them whole in its own event records and reads them back.
//
// JSON form: "lane", "vendor", "context_tokens", "at_ms", "kind", then the kind's own keys
// in the same object (not nested). On reading, every key of the chosen kind is required and
// keys that belong to nobody are skipped (and not written back).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "vok_core/json/declare.hpp"
#include "vok_model/session/lane_record.hpp"

namespace vok_model::session {

// The kinds of SessionEvent.
namespace session_event {

// A vendor session was opened for `reason`; the tokens sent to open it.
struct Opened {
  OpenReason reason = OpenReason::First;
  std::uint32_t sent_tokens = 0;
};
// The open vendor session was resumed with the new messages only.
struct Resumed {
  std::uint32_t sent_tokens = 0;
  std::uint32_t saved_tokens = 0;
};
// A call failed; the error's text.
struct Failed {
  std::string error;
};
// The vendor session was given up; the reason is free text (not an OpenReason).
struct Released {
  std::string reason;
};

}  // namespace session_event

using SessionEventKind = std::variant<session_event::Opened, session_event::Resumed,
                                      session_event::Failed, session_event::Released>;

struct SessionEvent {
  using Opened = session_event::Opened;
  using Resumed = session_event::Resumed;
  using Failed = session_event::Failed;
  using Released = session_event::Released;
  using Kind = SessionEventKind;

  std::string lane;
  // The lane's vendor session when the event is made; none in a "released" event and after a
  // failure (the session is given up first).
  std::optional<std::string> vendor;
  std::uint32_t context_tokens = 0;
  std::uint64_t at_ms = 0;
  Kind kind;
};
VOK_JSON_CODEC(SessionEvent);

// The release reasons the system writes.
inline constexpr std::string_view kReleaseMoved = "the lane moved to another model";
inline constexpr std::string_view kReleaseClosed = "closed";
inline constexpr std::string_view kReleaseIdle = "idle";
inline constexpr std::string_view kReleaseEvicted =
    "evicted: the account's session limit was reached";
inline constexpr std::string_view kReleaseCancelled = "cancelled";

}  // namespace vok_model::session
