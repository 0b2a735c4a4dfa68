// The one-line wording of an orchestrator event wherever one is shown to the person (a task's
// trace, the window's event feed, the event listings), and the wording of a board change's
// actor. Pure: they read the event and build text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vok_orchestrate/event/orch_event.hpp"
#include "vok_turn/report/tone.hpp"

namespace vok_interact::orchestration {

struct EventLine {
  std::string text;
  vok_turn::report::Tone tone = vok_turn::report::Tone::Normal;
  friend bool operator==(const EventLine&, const EventLine&) = default;
};

// The line of `event`; none for the kinds not meant for people (automation, agent_spawned,
// agent_state, session, group) and for an agent's turn event that has no wording (rules).
std::optional<EventLine> event_line(const vok_orchestrate::event::OrchEvent& event);

// The actor of a board change: exactly "user" reads "you"; anything else is kept.
std::string who(std::string_view by);

}  // namespace vok_interact::orchestration
