// The field table of a listed capability (capabilities.hpp), for whoever declares its JSON shape
// (the host's page records) beside the codec that writes it. Include it from sources: it brings
// in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_interact/capabilities/capabilities.hpp"

namespace vok_interact::capabilities::records {

inline constexpr auto kListed = vok_core::json::record<Listed>(
    "struct Listed", vok_core::json::field("id", &Listed::id),
    vok_core::json::field("label", &Listed::label), vok_core::json::field("says", &Listed::says),
    vok_core::json::field("state", &Listed::state),
    vok_core::json::field("why", &Listed::why).optional(),
    vok_core::json::field("provider", &Listed::provider).optional(),
    vok_core::json::field("account", &Listed::account).optional(),
    vok_core::json::field("added", &Listed::added),
    vok_core::json::field("switch", &Listed::switchable).optional());

}  // namespace vok_interact::capabilities::records
