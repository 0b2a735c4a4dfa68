// The field table of the task record (task_record.hpp), for whoever declares its JSON shape
// (the host's page records) beside the codec that writes it. Include it from sources: it brings
// in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_orchestrate/record/task_record.hpp"

namespace vok_orchestrate::record::records {

// Binds the 54 JSON keys of a task record to the members of `TaskRecord`, as one compile-time
// table shared by whoever includes it. Each row pairs a key with a member pointer, and its suffix
// sets how the key behaves. A bare row is a required key, `.or_default()` is always written and
// may be absent when read, and `.optional()` is left out when unset, false or empty. Row order is
// part of the format, because records are also read as arrays by position. A row added in the
// middle shifts the meaning of the elements after it.
inline constexpr auto kTaskRecord = vok_core::json::record<TaskRecord>(
    "struct TaskRecord", vok_core::json::field("id", &TaskRecord::id),
    vok_core::json::field("project", &TaskRecord::project),
    vok_core::json::field("owner", &TaskRecord::owner),
    vok_core::json::field("handoff_key", &TaskRecord::handoff_key).optional(),
    vok_core::json::field("submission", &TaskRecord::submission).optional(),
    vok_core::json::field("run", &TaskRecord::run).optional(),
    vok_core::json::field("execution_scope", &TaskRecord::execution_scope).optional(),
    vok_core::json::field("execution_step", &TaskRecord::execution_step).optional(),
    vok_core::json::field("execution_owner", &TaskRecord::execution_owner).optional(),
    vok_core::json::field("conversation", &TaskRecord::conversation).optional(),
    vok_core::json::field("thread", &TaskRecord::thread).optional(),
    vok_core::json::field("objective", &TaskRecord::objective),
    vok_core::json::field("context", &TaskRecord::context).or_default(),
    vok_core::json::field("origin", &TaskRecord::origin),
    vok_core::json::field("person", &TaskRecord::person).optional(),
    vok_core::json::field("group_turn", &TaskRecord::group_turn).optional(),
    vok_core::json::field("images", &TaskRecord::images).optional(),
    vok_core::json::field("parent", &TaskRecord::parent).or_default(),
    vok_core::json::field("children", &TaskRecord::children).or_default(),
    vok_core::json::field("after", &TaskRecord::after).or_default(),
    vok_core::json::field("inputs", &TaskRecord::inputs).or_default(),
    vok_core::json::field("state", &TaskRecord::state),
    vok_core::json::field("waiting_on", &TaskRecord::waiting_on).or_default(),
    vok_core::json::field("attempts", &TaskRecord::attempts).or_default(),
    vok_core::json::field("max_attempts", &TaskRecord::max_attempts).or_default(),
    vok_core::json::field("budget", &TaskRecord::budget).or_default(),
    vok_core::json::field("usage", &TaskRecord::usage).or_default(),
    vok_core::json::field("result", &TaskRecord::result).or_default(),
    vok_core::json::field("error", &TaskRecord::error).or_default(),
    vok_core::json::field("outputs", &TaskRecord::outputs).or_default(),
    vok_core::json::field("tool_calls", &TaskRecord::tool_calls).or_default(),
    vok_core::json::field("rules", &TaskRecord::rules).or_default(),
    vok_core::json::field("rules_held_back", &TaskRecord::rules_held_back)
        .with_codec<vok_core::json::Usize>()
        .or_default(),
    vok_core::json::field("brief_tokens", &TaskRecord::brief_tokens).or_default(),
    vok_core::json::field("model", &TaskRecord::model).or_default(),
    vok_core::json::field("created_ms", &TaskRecord::created_ms),
    vok_core::json::field("started_ms", &TaskRecord::started_ms).or_default(),
    vok_core::json::field("finished_ms", &TaskRecord::finished_ms).or_default(),
    vok_core::json::field("run_ms", &TaskRecord::run_ms).or_default(),
    vok_core::json::field("pid", &TaskRecord::pid).or_default(),
    vok_core::json::field("pid_start", &TaskRecord::pid_start).optional(),
    vok_core::json::field("schedule", &TaskRecord::schedule).optional(),
    vok_core::json::field("slot", &TaskRecord::slot).optional(),
    vok_core::json::field("retry_delay_ms", &TaskRecord::retry_delay_ms).optional(),
    vok_core::json::field("retry_at_ms", &TaskRecord::retry_at_ms).optional(),
    vok_core::json::field("item", &TaskRecord::item).optional(),
    vok_core::json::field("report_to", &TaskRecord::report_to).optional(),
    vok_core::json::field("reply", &TaskRecord::reply).optional(),
    vok_core::json::field("later", &TaskRecord::later).optional(),
    vok_core::json::field("continues", &TaskRecord::continues).optional(),
    vok_core::json::field("work", &TaskRecord::work).optional(),
    vok_core::json::field("reported", &TaskRecord::reported).or_default(),
    vok_core::json::field("question", &TaskRecord::question).optional(),
    vok_core::json::field("decisions", &TaskRecord::decisions).optional());

}  // namespace vok_orchestrate::record::records
