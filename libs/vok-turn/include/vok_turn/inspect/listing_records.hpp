// The field tables of the listings' summaries (listings.hpp), for whoever declares their JSON
// shapes (the host's page records) beside the codec that writes them. Include it from sources:
// it brings in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_turn/inspect/listings.hpp"

namespace vok_turn::inspect::records {

inline constexpr auto kSessionSummary = vok_core::json::record<SessionSummary>(
    "struct SessionSummary",
    vok_core::json::field("participants", &SessionSummary::participants).optional(),
    vok_core::json::field("id", &SessionSummary::id),
    vok_core::json::field("short", &SessionSummary::short_id),
    vok_core::json::field("title", &SessionSummary::title),
    vok_core::json::field("project", &SessionSummary::project),
    vok_core::json::field("project_name", &SessionSummary::project_name),
    vok_core::json::field("created_at", &SessionSummary::created_at),
    vok_core::json::field("updated_at", &SessionSummary::updated_at),
    vok_core::json::field("turns", &SessionSummary::turns),
    vok_core::json::field("tokens", &SessionSummary::tokens),
    vok_core::json::field("current", &SessionSummary::current));

inline constexpr auto kProjectSummary = vok_core::json::record<ProjectSummary>(
    "struct ProjectSummary", vok_core::json::field("id", &ProjectSummary::id),
    vok_core::json::field("name", &ProjectSummary::name),
    vok_core::json::field("target", &ProjectSummary::target),
    vok_core::json::field("current", &ProjectSummary::current),
    vok_core::json::field("workspace", &ProjectSummary::workspace));

}  // namespace vok_turn::inspect::records
