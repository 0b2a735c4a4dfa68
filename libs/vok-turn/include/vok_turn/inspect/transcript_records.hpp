// The field table of a transcript turn (transcript.hpp), for whoever declares its JSON shape
// (the host's page records) beside the codec that writes it. Include it from sources: it brings
// in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_turn/inspect/transcript.hpp"

namespace vok_turn::inspect::records {

inline constexpr auto kTranscriptTurn = vok_core::json::record<TranscriptTurn>(
    "struct TranscriptTurn", vok_core::json::field("index", &TranscriptTurn::index),
    vok_core::json::field("input", &TranscriptTurn::input),
    vok_core::json::field("answer", &TranscriptTurn::answer),
    vok_core::json::field("steered", &TranscriptTurn::steered),
    vok_core::json::field("images", &TranscriptTurn::images).optional(),
    vok_core::json::field("cancelled", &TranscriptTurn::cancelled),
    vok_core::json::field("unfinished", &TranscriptTurn::unfinished).optional(),
    vok_core::json::field("interrupted", &TranscriptTurn::interrupted).optional(),
    vok_core::json::field("resume", &TranscriptTurn::resume).optional(),
    vok_core::json::field("at", &TranscriptTurn::at),
    vok_core::json::field("footer", &TranscriptTurn::footer),
    vok_core::json::field("activity", &TranscriptTurn::activity),
    vok_core::json::field("has_trace", &TranscriptTurn::has_trace),
    vok_core::json::field("elapsed_ms", &TranscriptTurn::elapsed_ms),
    vok_core::json::field("posts", &TranscriptTurn::posts).optional());

}  // namespace vok_turn::inspect::records
