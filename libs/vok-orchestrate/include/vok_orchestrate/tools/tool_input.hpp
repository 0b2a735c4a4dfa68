// What the orchestration tools share in reading a call's input and describing their actions:
// a text member read leniently, the small schema pieces, and a descriptor of risk "observe"
// whose result depends on more than its input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/action.hpp"
#include "vok_core/json/value_decl.hpp"

namespace vok_orchestrate::tools {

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

}  // namespace vok_orchestrate::tools
