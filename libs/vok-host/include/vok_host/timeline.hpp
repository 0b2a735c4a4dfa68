// The timeline of one orchestrated task as the resource router shows it: each orchestrator
// event of the task's trace that can be told to the person in a line becomes one entry, the
// others are left out. Pure: it reads the event and writes the entry's text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vok_interact/orchestration/event_line.hpp"
#include "vok_orchestrate/event/orch_event.hpp"

namespace vok_host {

// An entry's compact text, appended to `out`, of an event already worded
// (`vok_interact::orchestration::event_line`): {"seq", "at_ms", "agent", "line", "tone",
// "event"} in this order. "agent" is the agent the line is about (for "delegated" the
// delegating one, for "task_created" the owner, for "message" the sender), null for the kinds
// that name none; `line` is the event's line and `logged` the event's own text as the log
// holds it, copied in as it is ("event"). A long
// trace's timeline is written this way, straight into one text, instead of as one small
// value per event made, written and freed.
void append_timeline_entry(std::string& out, const vok_orchestrate::event::OrchEvent& event,
                           const vok_interact::orchestration::EventLine& line,
                           std::string_view logged);
// The same into bytes that become a written value (`vok_core::json::written`) as they are.
void append_timeline_entry(std::vector<std::uint8_t>& out,
                           const vok_orchestrate::event::OrchEvent& event,
                           const vok_interact::orchestration::EventLine& line,
                           std::string_view logged);

}  // namespace vok_host
