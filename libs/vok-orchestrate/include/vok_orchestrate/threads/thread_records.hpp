// The field table of an agent's conversation as listed (threads.hpp), for whoever declares its
// JSON shape (the host's page records) beside the codec that writes it. Include it from
// sources: it brings in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_orchestrate/threads/threads.hpp"

namespace vok_orchestrate::threads::records {

inline constexpr auto kAgentThread = vok_core::json::record<AgentThread>(
    "struct AgentThread", vok_core::json::field("id", &AgentThread::id),
    vok_core::json::field("title", &AgentThread::title),
    vok_core::json::field("updated_at", &AgentThread::updated_at),
    vok_core::json::field("turns", &AgentThread::turns),
    vok_core::json::field("running", &AgentThread::running),
    vok_core::json::field("asking", &AgentThread::asking),
    vok_core::json::field("default", &AgentThread::is_default));

}  // namespace vok_orchestrate::threads::records
