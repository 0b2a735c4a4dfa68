// The field tables of the catalog's records (backend.hpp), for whoever declares their JSON
// shapes (the host's page records) beside the codec that writes them. Include it from
// sources: it brings in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_model/catalog/backend.hpp"

namespace vok_model::catalog::records {

inline constexpr auto kOption = vok_core::json::record<ModelOption>(
    "struct ModelOption", vok_core::json::field("id", &ModelOption::id),
    vok_core::json::field("label", &ModelOption::label),
    vok_core::json::field("efforts", &ModelOption::efforts),
    vok_core::json::field("default_effort", &ModelOption::default_effort).optional());

inline constexpr auto kFailure = vok_core::json::record<LastFailure>(
    "struct LastFailure", vok_core::json::field("detail", &LastFailure::detail),
    vok_core::json::field("at_ms", &LastFailure::at_ms));

inline constexpr auto kBackend = vok_core::json::record<Backend>(
    "struct Backend", vok_core::json::field("provider", &Backend::provider),
    vok_core::json::field("label", &Backend::label),
    vok_core::json::field("identity", &Backend::identity).optional(),
    vok_core::json::field("kind", &Backend::kind), vok_core::json::field("ready", &Backend::ready),
    vok_core::json::field("detail", &Backend::detail), vok_core::json::field("fix", &Backend::fix),
    vok_core::json::field("models", &Backend::models),
    vok_core::json::field("model_options", &Backend::model_options).optional(),
    vok_core::json::field("step", &Backend::step).optional(),
    vok_core::json::field("last_failure", &Backend::last_failure).optional());

}  // namespace vok_model::catalog::records
