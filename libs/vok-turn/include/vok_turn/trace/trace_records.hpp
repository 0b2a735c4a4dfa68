// The field tables of a trace, its timeline entries and its call views (trace.hpp, entry.hpp,
// call_view.hpp), for whoever declares their JSON shape (the host's page records) beside the
// codecs that write them. Include it from sources: it brings in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_turn/trace/call_view.hpp"
#include "vok_turn/trace/entry.hpp"
#include "vok_turn/trace/trace.hpp"

namespace vok_turn::trace::records {

// Each table pairs a JSON key with a pointer to the member that holds it, so renaming a member
// leaves the JSON alone while changing a key string breaks stored or exchanged traces. The order
// of the fields is both the order of the written keys and the positions of the array form. Here
// the three fields that may be missing come last, which is why an array of four values still
// reads: detail and call become none and tone becomes normal.
inline constexpr auto kTraceEntry = vok_core::json::record<TraceEntry>(
    "struct TraceEntry", vok_core::json::field("at_ms", &TraceEntry::at_ms),
    vok_core::json::field("step", &TraceEntry::step),
    vok_core::json::field("kind", &TraceEntry::kind),
    vok_core::json::field("text", &TraceEntry::text),
    vok_core::json::field("detail", &TraceEntry::detail).optional(),
    vok_core::json::field("call", &TraceEntry::call).optional(),
    vok_core::json::field("tone", &TraceEntry::tone).or_default());

// The key differs from the member's name because `class` is a reserved word in C++. No field is
// optional or defaulted, so a missing decision fails the read instead of falling back to the
// struct's Deny.
inline constexpr auto kApprovalView = vok_core::json::record<ApprovalView>(
    "struct ApprovalView", vok_core::json::field("class", &ApprovalView::grant_class),
    vok_core::json::field("decision", &ApprovalView::decision),
    vok_core::json::field("remembered", &ApprovalView::remembered));

// `seen_by_requests` is required and sits after six optional fields, so the array form needs at
// least 14 values; only `left_window_at` can be dropped from its end.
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

// `error` isn't marked optional, unlike the one in the call view, so a turn without an error
// writes the key with null instead of leaving it out.
inline constexpr auto kTrace = vok_core::json::record<Trace>(
    "struct Trace", vok_core::json::field("input", &Trace::input),
    vok_core::json::field("elapsed_ms", &Trace::elapsed_ms),
    vok_core::json::field("cancelled", &Trace::cancelled),
    vok_core::json::field("error", &Trace::error), vok_core::json::field("live", &Trace::live),
    vok_core::json::field("steps", &Trace::steps),
    vok_core::json::field("model_calls", &Trace::model_calls),
    vok_core::json::field("prompt_tokens", &Trace::prompt_tokens),
    vok_core::json::field("completion_tokens", &Trace::completion_tokens),
    vok_core::json::field("cached_tokens", &Trace::cached_tokens),
    vok_core::json::field("measured", &Trace::measured),
    vok_core::json::field("requests", &Trace::requests),
    vok_core::json::field("entries", &Trace::entries),
    vok_core::json::field("calls", &Trace::calls));

}  // namespace vok_turn::trace::records
