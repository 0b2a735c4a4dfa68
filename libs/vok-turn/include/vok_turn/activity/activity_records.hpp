// The field tables of an activity line and of a call's card (activity.hpp), for whoever
// declares their JSON shape (the host's page records) beside the codec that writes them. Include it
// from sources: it brings in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_turn/activity/activity.hpp"

namespace vok_turn::activity::records {

inline constexpr auto kCallCard = vok_core::json::record<CallCard>(
    "struct CallCard", vok_core::json::field("work", &CallCard::work),
    vok_core::json::field("output", &CallCard::output).optional());

inline constexpr auto kActivity = vok_core::json::record<Activity>(
    "struct Activity", vok_core::json::field("kind", &Activity::kind),
    vok_core::json::field("label", &Activity::label),
    vok_core::json::field("detail", &Activity::detail).optional(),
    vok_core::json::field("items", &Activity::items).optional(),
    vok_core::json::field("tone", &Activity::tone),
    vok_core::json::field("call", &Activity::call).optional(),
    vok_core::json::field("action", &Activity::action).optional(),
    vok_core::json::field("files", &Activity::files).optional(),
    vok_core::json::field("before", &Activity::before).optional(),
    vok_core::json::field("card", &Activity::card).optional());

}  // namespace vok_turn::activity::records
