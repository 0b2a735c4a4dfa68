// What the orchestration tools share in reading a call's input and describing their actions:
// a text member read leniently, the small schema pieces, a descriptor of risk "observe" whose
// result depends on more than its input, and the two delegation actions of the "agents" tool,
// which a task turn's tool (tools/agents_tool.hpp) and an automation step's (runs/run_tools.hpp)
// both offer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/action.hpp"
#include "vok_core/json/value_decl.hpp"

namespace vok_orchestrate::tools {

// The bounds of the work an independent turn with a colleague starts with (`agents.start`);
// a delegation has none.
inline constexpr std::size_t kMaxObjectiveChars = 8000;
inline constexpr std::size_t kMaxContextChars = 16000;

// The member `key` of `input` when it is a JSON string, trimmed of white space; else the empty
// text (also when `input` is no object).
std::string input_text(const vok_core::json::Value& input, std::string_view key);

// {"type":"string"}, with "maxLength" and "description" when given, in that order.
vok_core::json::Value string_schema(std::optional<std::size_t> max_length = std::nullopt,
                                    std::string_view description = {});
// {"type":"object","required":…,"properties":…}.
vok_core::json::Value object_schema(vok_core::json::Value required,
                                    vok_core::json::Value properties);

// An action of risk "observe" and reuse "volatile" with the input schema; other flags false.
vok_core::action::ActionDescriptor observe_action(std::string name, std::string summary,
                                                  vok_core::json::Value schema);

// "agents.delegate" (to one of `delegates`, in their order) and "agents.wait"; none without
// delegates.
std::vector<vok_core::action::ActionDescriptor> delegation_actions(
    const std::vector<std::string>& delegates);

}  // namespace vok_orchestrate::tools
