// The field table of `TaskSpec` (task_spec.hpp), for whoever declares its JSON shape (the
// host's page records) beside the codec that writes it. Include it from sources: it brings in
// the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_orchestrate/spec/task_spec.hpp"

namespace vok_orchestrate::spec::records {

inline constexpr auto kTaskSpec = vok_core::json::record<TaskSpec>(
    "struct TaskSpec", vok_core::json::field("objective", &TaskSpec::objective),
    vok_core::json::field("context", &TaskSpec::context).or_default(),
    vok_core::json::field("artifacts", &TaskSpec::artifacts).or_default(),
    vok_core::json::field("after", &TaskSpec::after).or_default(),
    vok_core::json::field("budget", &TaskSpec::budget).or_default(),
    vok_core::json::field("max_attempts", &TaskSpec::max_attempts).or_default(),
    vok_core::json::field("retry_delay_ms", &TaskSpec::retry_delay_ms).optional(),
    vok_core::json::field("rules", &TaskSpec::rules).or_default(),
    vok_core::json::field("item", &TaskSpec::item).optional(),
    vok_core::json::field("report_to", &TaskSpec::report_to).optional(),
    vok_core::json::field("work", &TaskSpec::work).optional(),
    vok_core::json::field("thread", &TaskSpec::thread).optional(),
    vok_core::json::field("reply", &TaskSpec::reply).optional(),
    vok_core::json::field("group_turn", &TaskSpec::group_turn).optional(),
    vok_core::json::field("person", &TaskSpec::person).optional(),
    vok_core::json::field("images", &TaskSpec::images).optional());

}  // namespace vok_orchestrate::spec::records
