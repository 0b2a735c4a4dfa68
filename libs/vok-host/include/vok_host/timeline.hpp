// The timeline of one orchestrated task as the resource router shows it: each orchestrator
// event of the task's trace that can be told to the person in a line becomes one entry, the
// others are left out. Pure: it reads the event and builds JSON.
#pragma once

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "vok_interact/orchestration/event_line.hpp"
#include "vok_orchestrate/event/orch_event.hpp"

namespace vok_host {

// {"seq", "at_ms", "agent", "line", "tone", "event"} in this order, for an event with a line
// (`vok_interact::orchestration::event_line`); none otherwise. "agent" is the agent the line
// is about (for "delegated" the delegating one, for "task_created" the owner, for "message"
// the sender), null for the kinds that name none; "event" is the whole event's JSON.
std::optional<nlohmann::ordered_json> timeline_entry(
    const vok_orchestrate::event::OrchEvent& event);
// The same of an event already worded: `line` is its line and `written` its JSON.
nlohmann::ordered_json timeline_entry(const vok_orchestrate::event::OrchEvent& event,
                                      const vok_interact::orchestration::EventLine& line,
                                      nlohmann::ordered_json written);

}  // namespace vok_host
