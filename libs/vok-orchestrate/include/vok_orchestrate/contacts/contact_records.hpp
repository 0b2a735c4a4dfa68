// The field table of an agent's contact (contacts.hpp), for whoever declares its JSON shape
// (the host's page records) beside the codec that writes it. Include it from sources: it
// brings in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_orchestrate/contacts/contacts.hpp"

namespace vok_orchestrate::contacts::records {

inline constexpr auto kContact = vok_core::json::record<AgentContact>(
    "struct AgentContact", vok_core::json::field("name", &AgentContact::name),
    vok_core::json::field("title", &AgentContact::title).optional(),
    vok_core::json::field("description", &AgentContact::description).optional(),
    vok_core::json::field("role", &AgentContact::role),
    vok_core::json::field("state", &AgentContact::state),
    vok_core::json::field("created_ms", &AgentContact::created_ms),
    vok_core::json::field("updated_ms", &AgentContact::updated_ms));

}  // namespace vok_orchestrate::contacts::records
