// The client event stream's pieces that do not touch a connection: how one feed event of the
// host becomes a device's EventEnvelope (or nothing, when the device is not to see it), and
// the frames both event streams write.
//
// Conversion rules (client_event):
//   - an event whose "seq" is not a non-negative JSON integer is never sent;
//   - id "event-<seq>", sequence <seq>, type the "kind" text or "changed", affects ["home"];
//   - a "term" event is sent only to the device that opened the Terminal ("_client_owner"
//     equal to the device id, else the host says so) and only with a readable "ref": its type
//     is "terminal", affects ["terminal:<id>"], and it carries a TerminalEvent (handle the
//     ref's id, generation, cursor when an unsigned integer, data when text, gap and ended
//     true only for JSON true of "gap" and "exit");
//   - "sessions", "turn_started" and "turn_finished" add "chat"; "sessions" adds "openChat"
//     as well when its "session" is absent, null, or an agent conversation address
//     ("agent:…"); a text "session" adds "chat:<session>" last.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vok_protocol/basics.hpp"

namespace vok_core::json {
using Value = nlohmann::ordered_json;
}  // namespace vok_core::json

namespace vok_server {
class TerminalPort;
}  // namespace vok_server

namespace vok_server::serve {

inline constexpr std::string_view kReadyComment = ": ready\n\n";
inline constexpr std::string_view kPingComment = ": ping\n\n";
// What the page stream writes after it fell behind (25 bytes).
inline constexpr std::string_view kPageResyncFrame = "data: {\"kind\":\"resync\"}\n\n";

std::optional<vok_protocol::EventEnvelope> client_event(TerminalPort& terminals,
                                                        std::string_view device_id,
                                                        const vok_core::json::Value& event);

// The envelope a device gets instead of the events it missed: id "resync-<after>", sequence
// <after>, type "resync", affects home, chat, openChat, no terminal.
vok_protocol::EventEnvelope resync_event(std::uint64_t after);

// "id: <id>\ndata: <envelope as compact JSON>\n\n". Text that is not valid UTF-8 is written
// with U+FFFD in its place, so framing cannot fail.
std::string event_frame(const vok_protocol::EventEnvelope& envelope);
// "data: <event as compact JSON>\n\n" (the page stream, no id line).
std::string page_event_frame(const vok_core::json::Value& event);

// The "seq" of a feed event when it is a non-negative integer.
std::optional<std::uint64_t> event_seq(const vok_core::json::Value& event);

}  // namespace vok_server::serve
