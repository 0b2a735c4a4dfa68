// The field tables of a trace's call view and entry (call_view.hpp, entry.hpp), for whoever
// declares their JSON shapes (the host's page records) beside the codecs that write them.
// Include it from sources: it brings in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_turn/trace/call_view.hpp"
#include "vok_turn/trace/entry.hpp"

namespace vok_turn::trace::records {

inline constexpr auto kCallView = vok_core::json::record<CallView>(
    "struct CallView", vok_core::json::field("n", &CallView::n),
    vok_core::json::field("id", &CallView::id), vok_core::json::field("action", &CallView::action),
    vok_core::json::field("input", &CallView::input),
    vok_core::json::field("step", &CallView::step),
    vok_core::json::field("at_ms", &CallView::at_ms),
    vok_core::json::field("status", &CallView::status),
    vok_core::json::field("summary", &CallView::summary).optional(),
    vok_core::json::field("error", &CallView::error).optional(),
    vok_core::json::field("duration_ms", &CallView::duration_ms).optional(),
    vok_core::json::field("invocation", &CallView::invocation).optional(),
    vok_core::json::field("approval", &CallView::approval).optional(),
    vok_core::json::field("context_tokens", &CallView::context_tokens).optional(),
    vok_core::json::field("seen_by_requests", &CallView::seen_by_requests),
    vok_core::json::field("left_window_at", &CallView::left_window_at).optional());

inline constexpr auto kTraceEntry = vok_core::json::record<TraceEntry>(
    "struct TraceEntry", vok_core::json::field("at_ms", &TraceEntry::at_ms),
    vok_core::json::field("step", &TraceEntry::step),
    vok_core::json::field("kind", &TraceEntry::kind),
    vok_core::json::field("text", &TraceEntry::text),
    vok_core::json::field("detail", &TraceEntry::detail).optional(),
    vok_core::json::field("call", &TraceEntry::call).optional(),
    vok_core::json::field("tone", &TraceEntry::tone).or_default());

}  // namespace vok_turn::trace::records
