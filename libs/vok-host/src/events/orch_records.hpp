// The field table of the feed's "orch" event (vok_host/events.hpp), for the page record of a
// feed row that the team's kinds answer beside the emitter that writes it. Internal to the
// component; include it from sources: it brings in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_host/events.hpp"

namespace vok_host::events::records {

inline constexpr auto kOrch = vok_core::json::record<Orch>(
    "struct Orch", vok_core::json::field("event", &Orch::event),
    vok_core::json::field("line", &Orch::line), vok_core::json::field("tone", &Orch::tone),
    vok_core::json::field("activity", &Orch::activity),
    vok_core::json::field("session", &Orch::session).optional(),
    vok_core::json::field("ref", &Orch::ref).optional());

}  // namespace vok_host::events::records
