// The field table of a call's card (activity.hpp), for whoever declares its JSON shape (the
// host's page records) beside the codec that writes it. Include it from sources: it brings in
// the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_turn/activity/activity.hpp"

namespace vok_turn::activity::records {

inline constexpr auto kCallCard = vok_core::json::record<CallCard>(
    "struct CallCard", vok_core::json::field("work", &CallCard::work),
    vok_core::json::field("output", &CallCard::output).optional());

}  // namespace vok_turn::activity::records
