// The field table of a schedule's manual run receipt (receipt.hpp), for whoever declares its
// JSON shape (the host's page records) beside the codec that writes it. Include it from
// sources: it brings in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_orchestrate/schedule/receipt.hpp"

namespace vok_orchestrate::schedule::records {

inline constexpr auto kRunReceipt = vok_core::json::record<ScheduleRunReceipt>(
    "struct ScheduleRunReceipt", vok_core::json::field("schedule", &ScheduleRunReceipt::schedule),
    vok_core::json::field("request", &ScheduleRunReceipt::request),
    vok_core::json::field("execution", &ScheduleRunReceipt::execution),
    vok_core::json::field("kind", &ScheduleRunReceipt::kind),
    vok_core::json::field("created_ms", &ScheduleRunReceipt::created_ms));

}  // namespace vok_orchestrate::schedule::records
