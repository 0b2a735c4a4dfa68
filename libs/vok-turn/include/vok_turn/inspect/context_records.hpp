// The field tables of the context view and its sections (context_view.hpp), for whoever
// declares their JSON shape (the host's page records) beside the codec that writes them.
// Include it from sources: it brings in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_turn/inspect/context_view.hpp"

namespace vok_turn::inspect::records {

inline constexpr auto kContextSection = vok_core::json::record<ContextSection>(
    "struct ContextSection", vok_core::json::field("key", &ContextSection::key),
    vok_core::json::field("label", &ContextSection::label),
    vok_core::json::field("tokens", &ContextSection::tokens),
    vok_core::json::field("about", &ContextSection::about));

inline constexpr auto kExcluded = vok_core::json::record<Excluded>(
    "struct Excluded", vok_core::json::field("label", &Excluded::label),
    vok_core::json::field("detail", &Excluded::detail),
    vok_core::json::field("tokens", &Excluded::tokens).optional());

inline constexpr auto kContextView = vok_core::json::record<ContextView>(
    "struct ContextView", vok_core::json::field("source", &ContextView::source),
    vok_core::json::field("step", &ContextView::step),
    vok_core::json::field("total", &ContextView::total),
    vok_core::json::field("budget", &ContextView::budget),
    vok_core::json::field("included", &ContextView::included),
    vok_core::json::field("tool_schemas", &ContextView::tool_schemas),
    vok_core::json::field("loaded_actions", &ContextView::loaded_actions),
    vok_core::json::field("compressed_rounds", &ContextView::compressed_rounds),
    vok_core::json::field("excluded", &ContextView::excluded),
    vok_core::json::field("next_turn", &ContextView::next_turn).optional(),
    vok_core::json::field("report", &ContextView::report));

}  // namespace vok_turn::inspect::records
