// The model and agent choice of one agent step, frozen when an automation is activated and
// carried by the activation and by each run (`FrozenSelection`), and the frozen choices of a
// whole automation: a map from step id to selection, one entry per agent step.
//
// JSON: {"model":"…","agent":AgentSpec|null}, both always; read with `agent` null when missing,
// unknown keys skipped; the array form holds both values. The map is an object whose keys are
// the step ids in ascending byte order.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "vok_core/json/declare.hpp"
#include "vok_orchestrate/spec/agent_spec.hpp"

namespace vok_orchestrate::automation {

struct FrozenSelection {
  std::string model{};
  std::optional<spec::AgentSpec> agent{};  // a named agent's specification; none for "general"

  friend bool operator==(const FrozenSelection&, const FrozenSelection&) = default;
};
VOK_JSON_CODEC(FrozenSelection);

// Step id → frozen selection.
using Selections = std::map<std::string, FrozenSelection>;

}  // namespace vok_orchestrate::automation
