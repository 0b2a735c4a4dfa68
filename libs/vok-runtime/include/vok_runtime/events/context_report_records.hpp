// The field table of a context report (context_report.hpp), for whoever declares its JSON
// shape (the host's page records) beside the codec that writes it. Include it from sources: it
// brings in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_runtime/events/context_report.hpp"

namespace vok_runtime::events::records {

// Pairs each JSON member name with a pointer to the ContextReport member that holds it, so a codec
// and a shape declaration can work from one table and cannot drift apart. Members marked
// `or_default` may be missing when a report is read: an object without "rules" or "ledger" still
// reads, while one without "task" or "total" fails. Keep that mark on a member that stored reports
// may lack. The order of the entries matters too, since records can also be read as arrays, by
// position. "struct ContextReport" is the expected type that a mismatch error names. The three
// counts `step`, `compressed_rounds` and `loaded_actions` go through the Usize codec instead of
// their type's default one.
inline constexpr auto kContextReport = vok_core::json::record<ContextReport>(
    "struct ContextReport",
    vok_core::json::field("step", &ContextReport::step).with_codec<vok_core::json::Usize>(),
    vok_core::json::field("role", &ContextReport::role).or_default(),
    vok_core::json::field("instructions", &ContextReport::instructions),
    vok_core::json::field("project", &ContextReport::project),
    vok_core::json::field("capability_index", &ContextReport::capability_index),
    vok_core::json::field("working_state", &ContextReport::working_state),
    vok_core::json::field("conversation", &ContextReport::conversation),
    vok_core::json::field("workspace", &ContextReport::workspace),
    vok_core::json::field("rules", &ContextReport::rules).or_default(),
    vok_core::json::field("skills", &ContextReport::skills).or_default(),
    vok_core::json::field("memory", &ContextReport::memory).or_default(),
    vok_core::json::field("task", &ContextReport::task),
    vok_core::json::field("tool_rounds", &ContextReport::tool_rounds),
    vok_core::json::field("model_output", &ContextReport::model_output).or_default(),
    vok_core::json::field("retrieved", &ContextReport::retrieved).or_default(),
    vok_core::json::field("ledger", &ContextReport::ledger).or_default(),
    vok_core::json::field("compressed_rounds", &ContextReport::compressed_rounds)
        .with_codec<vok_core::json::Usize>(),
    vok_core::json::field("tool_schemas", &ContextReport::tool_schemas),
    vok_core::json::field("action_schemas", &ContextReport::action_schemas).or_default(),
    vok_core::json::field("loaded_actions", &ContextReport::loaded_actions)
        .with_codec<vok_core::json::Usize>(),
    vok_core::json::field("total", &ContextReport::total),
    vok_core::json::field("budget", &ContextReport::budget));

}  // namespace vok_runtime::events::records
