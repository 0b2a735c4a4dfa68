// What a caller chose for an execution, and the small decisions between an agent's stored
// `AgentSpec` and the turn that runs one of its tasks.
//
//   ExecutionSelection  the model spec and reasoning effort read from an orchestration tool's
//                       input; applied to the agent's model spec ("provider:model@effort")
//   require_host_tools  a model set keeps every tool call under this program's approvals
//
// JSON: {"model": text or null, "reasoning": text or null}, both keys always written, so equal
// selections give equal texts (the identity of an agent-creation request is derived from it).
#pragma once

#include <optional>
#include <string>

#include "vok_core/json/declare.hpp"
#include "vok_core/json/value_decl.hpp"
#include "vok_orchestrate/core/values.hpp"
#include "vok_orchestrate/error.hpp"

namespace vok_orchestrate::core {

// The longest model spec or effort a caller may give.
inline constexpr std::size_t kMaxSelectionBytes = 512;

struct ExecutionSelection {
  std::optional<std::string> model{};      // a model spec, possibly with "@" and an effort
  std::optional<std::string> reasoning{};  // a reasoning effort: "a" to "z" and "_" only

  // From a tool call's input: "model" and "reasoning", each absent or a non-empty string of
  // at most 512 bytes without blanks around it (NotAllowed "{key} must be a non-empty
  // string"); both, with an effort already in the model, NotAllowed "choose reasoning
  // separately or in model, not both". An input that is not an object selects nothing.
  static Result<ExecutionSelection> parse(const vok_core::json::Value& input);
  // The model spec that results for an agent whose spec is `current`: unchanged without a
  // choice; the chosen model{}; with a reasoning effort, the chosen model (else `current`) cut
  // at its first "@", then "@" and the effort (NotAllowed "choose a model before reasoning",
  // "invalid reasoning effort").
  Result<std::optional<std::string>> apply(const std::optional<std::string>& current) const;

  friend bool operator==(const ExecutionSelection&, const ExecutionSelection&) = default;
};
VOK_JSON_CODEC(ExecutionSelection);

// NotAllowed "the selected model cannot verify that all actions pass through this
// execution's approvals" unless both tiers of the model set control their tools.
Status require_host_tools(const AgentModels& models);

}  // namespace vok_orchestrate::core
