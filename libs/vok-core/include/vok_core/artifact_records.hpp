// The field table of an artifact's summary (artifact.hpp), for whoever declares its JSON shape
// (the host's page records) beside the codec that writes it. Include it from sources: it
// brings in the record codec.
#pragma once

#include "vok_core/artifact.hpp"
#include "vok_core/json/record.hpp"

namespace vok_core::artifact::records {

inline constexpr auto kSummary = json::record<ArtifactSummary>(
    "struct ArtifactSummary", json::field("id", &ArtifactSummary::id),
    json::field("short", &ArtifactSummary::short_id), json::field("name", &ArtifactSummary::name),
    json::field("kind", &ArtifactSummary::kind), json::field("size", &ArtifactSummary::size),
    json::field("path", &ArtifactSummary::path).optional());

}  // namespace vok_core::artifact::records
