// The field tables of the exchange views' records (exchanges.hpp), for whoever declares their
// JSON shape (the host's page records) beside the codecs that write them. Include it from
// sources: it brings in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_interact/exchanges/exchanges.hpp"

namespace vok_interact::exchanges::records {

inline constexpr auto kWho = vok_core::json::record<Who>(
    "struct Who", vok_core::json::field("agent", &Who::agent),
    vok_core::json::field("name", &Who::name), vok_core::json::field("look", &Who::look).optional(),
    vok_core::json::field("failed", &Who::failed).optional());

inline constexpr auto kPart = vok_core::json::record<Part>(
    "struct Part", vok_core::json::field("text", &Part::text).optional(),
    vok_core::json::field("with", &Part::with).optional());

inline constexpr auto kLine = vok_core::json::record<Line>(
    "struct Line", vok_core::json::field("turn", &Line::turn),
    vok_core::json::field("with", &Line::with), vok_core::json::field("count", &Line::count),
    vok_core::json::field("last_ms", &Line::last_ms),
    vok_core::json::field("failed", &Line::failed), vok_core::json::field("label", &Line::label),
    vok_core::json::field("parts", &Line::parts));

inline constexpr auto kMessage = vok_core::json::record<Message>(
    "struct Message", vok_core::json::field("author", &Message::author),
    vok_core::json::field("text", &Message::text), vok_core::json::field("at_ms", &Message::at_ms),
    vok_core::json::field("work", &Message::work).optional(),
    vok_core::json::field("failed", &Message::failed).optional(),
    vok_core::json::field("pending", &Message::pending).optional());

inline constexpr auto kTalk =
    vok_core::json::record<Talk>("struct Talk", vok_core::json::field("with", &Talk::with),
                                 vok_core::json::field("messages", &Talk::messages));

}  // namespace vok_interact::exchanges::records
