// The trigger's field table (see trigger.hpp).
#include "vok_orchestrate/automation/trigger.hpp"

#include "vok_core/json/record.hpp"
#include "vok_orchestrate/automation/closed.hpp"

namespace vok_orchestrate::automation {

namespace json = vok_core::json;

namespace {

// Maps a trigger to and from a JSON object whose "kind" key picks the variant:
// {"kind":"schedule","when":...} becomes a Schedule, while the "manual" and "webhook" records
// declare no fields of their own. These words are what the JSON holds, so renaming one leaves
// existing values unmatched.
constexpr auto kAutoTrigger =
    json::tagged<std::variant<trigger::Manual, trigger::Schedule, trigger::Webhook>>(
        "internally tagged enum Trigger", "kind",
        json::variant<trigger::Manual>(
            "manual", json::record<trigger::Manual>("struct variant Trigger::Manual")),
        json::variant<trigger::Schedule>(
            "schedule",
            json::record<trigger::Schedule>("struct variant Trigger::Schedule", detail::kClosed,
                                            json::field("when", &trigger::Schedule::when))),
        json::variant<trigger::Webhook>(
            "webhook", json::record<trigger::Webhook>("struct variant Trigger::Webhook")));

}  // namespace

VOK_JSON_CODEC_FROM(Trigger, kAutoTrigger)

}  // namespace vok_orchestrate::automation
