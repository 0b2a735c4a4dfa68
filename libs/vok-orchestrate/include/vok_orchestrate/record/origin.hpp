// Origin: who started a task: somebody outside the agent graph, or another agent during one
// of its own tasks. Fixed when the task is created.
//
// JSON, tagged by "by" (written first):
//   {"by":"external"}
//   {"by":"agent","agent":"A","task":"T"}
// Reading: the tag may stand anywhere; "external" skips every other member; "agent" needs
// `agent` and `task` as strings. Arrays hold the tag first (["agent","A","T"]). Anything
// else fails expecting "internally tagged enum Origin".
#pragma once

#include <string>
#include <variant>

#include "vok_core/json/declare.hpp"

namespace vok_orchestrate::record {

namespace origin {

struct External {
  friend bool operator==(const External&, const External&) = default;
};

struct Agent {
  std::string agent;  // the delegating agent's name
  std::string task;   // the task it was running
  friend bool operator==(const Agent&, const Agent&) = default;
};

}  // namespace origin

struct Origin : std::variant<origin::External, origin::Agent> {
  using variant::variant;
  Origin() : variant(origin::External{}) {}

  static Origin external() { return origin::External{}; }
  static Origin by_agent(std::string agent, std::string task) {
    return origin::Agent{std::move(agent), std::move(task)};
  }
  bool is_external() const { return std::holds_alternative<origin::External>(*this); }
  // The agent form, or null.
  const origin::Agent* agent() const { return std::get_if<origin::Agent>(this); }
};
VOK_JSON_CODEC(Origin);

}  // namespace vok_orchestrate::record
