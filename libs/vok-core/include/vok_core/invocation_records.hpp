// The field tables of an invocation record and its outside effect (invocation.hpp), for whoever
// declares their JSON shapes (the host's page records) beside the codec that writes them.
// Include it from sources: it brings in the record codec.
#pragma once

#include "vok_core/invocation.hpp"
#include "vok_core/json/record.hpp"

namespace vok_core::invocation::records {

inline constexpr auto kEffect = json::record<ExternalEffect>(
    "struct ExternalEffect", json::field("id", &ExternalEffect::id),
    json::field("state", &ExternalEffect::state),
    json::field("retry_allowed", &ExternalEffect::retry_allowed),
    json::field("user_message", &ExternalEffect::user_message).optional());

inline constexpr auto kInvocation = json::record<Invocation>(
    "struct Invocation", json::field("id", &Invocation::id),
    json::field("action", &Invocation::action),
    json::field("descriptor", &Invocation::descriptor).optional(),
    json::field("risk", &Invocation::risk), json::field("input", &Invocation::input),
    json::field("command", &Invocation::command),  // written as null; required in the array form
    json::field("status", &Invocation::status),
    json::field("output", &Invocation::output).or_default(),
    json::field("produced", &Invocation::produced).or_default(),
    json::field("consumed", &Invocation::consumed).or_default(),
    json::field("error", &Invocation::error).or_default(),
    json::field("effect", &Invocation::effect).optional(),
    json::field("created_at", &Invocation::created_at),
    json::field("finished_at", &Invocation::finished_at).or_default(),
    json::field("pid", &Invocation::pid).optional(),
    json::field("pid_start", &Invocation::pid_start).optional(),
    json::field("work", &Invocation::work).optional(),
    json::field("narration", &Invocation::narration).optional());

}  // namespace vok_core::invocation::records
