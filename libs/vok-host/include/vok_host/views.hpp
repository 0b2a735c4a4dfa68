// The sort orders of the host's listings, the bounds of its artifact view and the row form of
// an orchestrator event.
//
// Listings are stable sorts, newest first; rows with equal keys keep their incoming order:
//   newest_by_updated_ms   group rows and agent rows: "updated_ms" as an unsigned integer, 0
//                          when missing or not one
//   newest_by_updated_at   conversation rows (local and held merged): "updated_at" compared
//                          byte by byte, the empty text when missing or not a text
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vok_host::views {

using Value = nlohmann::ordered_json;

// The artifact view's slice: 256 KiB unless asked, never more than 1 MiB.
inline constexpr std::uint64_t kArtifactSlice = 262'144;
inline constexpr std::uint64_t kArtifactSliceMost = 1'048'576;

// The one-line wording of an orchestrator event and its tone ("muted", "accent" …), as the
// orchestration gives it.
struct EventLine {
  std::string line;
  std::string tone;
};

// The row form of an orchestrator event (its JSON form, whose "type" names its kind): "seq"
// and "at_ms" from the event, "agent" (the member that names the agent for its kind, else
// null), "line", "tone", and the whole "event"; none for an event without wording. The
// wording's texts are written with invalid UTF-8 replaced.
std::optional<Value> orchestrator_event_row(const Value& event,
                                            const std::optional<EventLine>& wording);
// The same row with the orchestration's own wording of the event; none for an event without
// wording or one this program cannot read.
std::optional<Value> orchestrator_event_row(const Value& event);

void newest_by_updated_ms(std::vector<Value>& rows);
void newest_by_updated_at(std::vector<Value>& rows);

}  // namespace vok_host::views
