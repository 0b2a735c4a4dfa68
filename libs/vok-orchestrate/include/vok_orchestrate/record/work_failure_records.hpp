// The field table of a work item's failure as the interface is shown it (work_failure.hpp), for
// whoever declares its JSON shape (the host's page records) beside the codec that writes it.
// Include it from sources: it brings in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_orchestrate/record/work_failure.hpp"

namespace vok_orchestrate::general::records {

inline constexpr auto kWorkFailure = vok_core::json::record<WorkFailure>(
    "struct WorkFailure", vok_core::json::field("run", &WorkFailure::run),
    vok_core::json::field("digest", &WorkFailure::digest),
    vok_core::json::field("error", &WorkFailure::error),
    vok_core::json::field("resolved", &WorkFailure::resolved),
    vok_core::json::field("interrupted", &WorkFailure::interrupted));

}  // namespace vok_orchestrate::general::records
