// The field table of a stored schedule (record.hpp), for whoever declares its JSON shape (the
// host's page records) beside the codec that writes it. Include it from sources: it brings in
// the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_orchestrate/schedule/record.hpp"

namespace vok_orchestrate::schedule::records {

// The order of the fields is itself part of the format: it sets the key order and the positions of
// the array form, where `created_ms` is the 15th of 27 values, so a field moved or inserted midway
// would make stored arrays read into the wrong members. A plain field must be present in an
// object; `or_default()` is written every time, but when missing leaves the member's initializer,
// which is how an absent `retries` reads 2; `optional()` is also left out when writing an empty
// value or a false flag. Seven fields are optional, hence the 27 - 7 = 20 keys of a new record.
inline constexpr auto kScheduleRecord = vok_core::json::record<ScheduleRecord>(
    "struct ScheduleRecord", vok_core::json::field("target", &ScheduleRecord::target).or_default(),
    vok_core::json::field("target_since_ms", &ScheduleRecord::target_since_ms).or_default(),
    vok_core::json::field("version", &ScheduleRecord::version).or_default(),
    vok_core::json::field("admission_error", &ScheduleRecord::admission_error).optional(),
    vok_core::json::field("admission_slot_ms", &ScheduleRecord::admission_slot_ms).optional(),
    vok_core::json::field("admission_failures", &ScheduleRecord::admission_failures).or_default(),
    vok_core::json::field("admission_retry_ms", &ScheduleRecord::admission_retry_ms).optional(),
    vok_core::json::field("id", &ScheduleRecord::id),
    vok_core::json::field("project", &ScheduleRecord::project),
    vok_core::json::field("agent", &ScheduleRecord::agent),
    vok_core::json::field("task", &ScheduleRecord::task),
    vok_core::json::field("when", &ScheduleRecord::when),
    vok_core::json::field("says", &ScheduleRecord::says).or_default(),
    vok_core::json::field("next_ms", &ScheduleRecord::next_ms).or_default(),
    vok_core::json::field("created_ms", &ScheduleRecord::created_ms),
    vok_core::json::field("last_ms", &ScheduleRecord::last_ms).or_default(),
    vok_core::json::field("last_task", &ScheduleRecord::last_task).or_default(),
    vok_core::json::field("runs", &ScheduleRecord::runs).or_default(),
    vok_core::json::field("skipped", &ScheduleRecord::skipped).or_default(),
    vok_core::json::field("missed", &ScheduleRecord::missed).or_default(),
    vok_core::json::field("paused", &ScheduleRecord::paused).optional(),
    vok_core::json::field("if_missed", &ScheduleRecord::if_missed).or_default(),
    vok_core::json::field("overlap", &ScheduleRecord::overlap).optional(),
    vok_core::json::field("retries", &ScheduleRecord::retries).or_default(),
    vok_core::json::field("own_agent", &ScheduleRecord::own_agent).optional(),
    vok_core::json::field("failures", &ScheduleRecord::failures).or_default(),
    vok_core::json::field("counted", &ScheduleRecord::counted).optional());

}  // namespace vok_orchestrate::schedule::records
