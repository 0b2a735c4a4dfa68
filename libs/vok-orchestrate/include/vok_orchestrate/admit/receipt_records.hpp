// The field table of a work receipt (records.hpp), for whoever declares its JSON shape (the
// host's page records) beside the codec that writes it. Include it from sources: it brings in
// the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_orchestrate/admit/records.hpp"

namespace vok_orchestrate::admission::records {

inline constexpr auto kWorkReceipt = vok_core::json::record<WorkReceipt>(
    "struct WorkReceipt", vok_core::json::field("id", &WorkReceipt::id),
    vok_core::json::field("project", &WorkReceipt::project),
    vok_core::json::field("origin", &WorkReceipt::origin),
    vok_core::json::field("request", &WorkReceipt::request),
    vok_core::json::field("digest", &WorkReceipt::digest),
    vok_core::json::field("conversation", &WorkReceipt::conversation),
    vok_core::json::field("work", &WorkReceipt::work),
    vok_core::json::field("task", &WorkReceipt::task),
    vok_core::json::field("turn", &WorkReceipt::turn),
    vok_core::json::field("model", &WorkReceipt::model),
    vok_core::json::field("created_ms", &WorkReceipt::created_ms),
    vok_core::json::field("sequence", &WorkReceipt::sequence).or_default(),
    vok_core::json::field("parent", &WorkReceipt::parent));

}  // namespace vok_orchestrate::admission::records
