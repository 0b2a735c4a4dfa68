// Who does a piece of work: the default chat agent ("general", with the model selection asked
// for it, none: its own) or a named agent of the project ("agent"). Admitted work and the
// agent steps of automations name their target this way.
//
// JSON: {"kind":"general","model":null|"…"} or {"kind":"agent","name":"…"}; the tag is written
// first and may stand anywhere when read; unknown keys are skipped; arrays hold the tag first
// ("struct variant WorkTarget::General with 1 element"); anything else fails with
// "internally tagged enum WorkTarget".
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "vok_core/json/declare.hpp"

namespace vok_orchestrate::spec {

namespace target {

// The default chat agent, with the model selection asked for its work (none: its own).
struct General {
  std::optional<std::string> model{};
  friend bool operator==(const General&, const General&) = default;
};

// A named agent of the project.
struct Agent {
  std::string name{};
  friend bool operator==(const Agent&, const Agent&) = default;
};

}  // namespace target

struct WorkTarget : std::variant<target::General, target::Agent> {
  using variant::variant;
  WorkTarget() : variant(target::General{}) {}

  static WorkTarget general(std::optional<std::string> model = std::nullopt) {
    return target::General{std::move(model)};
  }
  static WorkTarget agent(std::string name) { return target::Agent{std::move(name)}; }
  // The agent form, or null.
  const target::Agent* as_agent() const { return std::get_if<target::Agent>(this); }
  bool is_general() const { return std::holds_alternative<target::General>(*this); }
};
VOK_JSON_CODEC(WorkTarget);

}  // namespace vok_orchestrate::spec
