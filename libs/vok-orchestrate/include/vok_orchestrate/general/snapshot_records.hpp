// The field table of a work template (snapshot.hpp), for whoever declares its JSON shape (the
// host's page records) beside the codec that writes it. Include it from sources: it brings in
// the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_orchestrate/general/snapshot.hpp"

namespace vok_orchestrate::general::records {

inline constexpr auto kWorkTemplate = vok_core::json::record<WorkTemplate>(
    "struct WorkTemplate", vok_core::json::field("objective", &WorkTemplate::objective),
    vok_core::json::field("artifacts", &WorkTemplate::artifacts),
    vok_core::json::field("target", &WorkTemplate::target));

}  // namespace vok_orchestrate::general::records
