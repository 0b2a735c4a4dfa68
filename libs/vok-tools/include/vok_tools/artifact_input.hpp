// Helpers for the many actions whose only input is one stored artifact: the input schema
// they declare and the reading of its one argument.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vok_tools/error.hpp"

namespace vok_tools {

// {"type": "object", "required": ["artifact"], "properties": {"artifact": {"type":
// "string", "description": <description>}}}, keys in exactly this order.
nlohmann::ordered_json artifact_input_schema(std::string_view description);

// The text of the input's "artifact" member, unchanged; BadInput for `action` with
// "missing string field `artifact`" when it is absent or not a string.
Result<std::string> arg_artifact(std::string_view action, const nlohmann::ordered_json& input);

}  // namespace vok_tools
