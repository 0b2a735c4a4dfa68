// The field table of a limiter's snapshot (limiter.hpp), for whoever declares its JSON shape
// (the host's page records) beside the codec that writes it. Include it from sources: it
// brings in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_model/capacity/limiter.hpp"

namespace vok_model::capacity::records {

inline constexpr auto kSnapshot = vok_core::json::record<CapacitySnapshot>(
    "struct CapacitySnapshot", vok_core::json::field("account", &CapacitySnapshot::account),
    vok_core::json::field("max_concurrent", &CapacitySnapshot::max_concurrent),
    vok_core::json::field("in_flight", &CapacitySnapshot::in_flight),
    vok_core::json::field("waiting", &CapacitySnapshot::waiting),
    vok_core::json::field("started", &CapacitySnapshot::started),
    vok_core::json::field("cooling_ms", &CapacitySnapshot::cooling_ms),
    vok_core::json::field("usage", &CapacitySnapshot::usage).optional());

}  // namespace vok_model::capacity::records
