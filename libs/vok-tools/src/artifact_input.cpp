// The input schema and argument reader of actions whose input is one stored artifact.
#include "vok_tools/artifact_input.hpp"

#include <nlohmann/json.hpp>

namespace vok_tools {

// Describes an object with one required string member; the caller's description is attached to
// that member, not to the object.
nlohmann::ordered_json artifact_input_schema(std::string_view description) {
  nlohmann::ordered_json artifact = nlohmann::ordered_json::object();
  artifact["type"] = "string";
  artifact["description"] = std::string(description);
  nlohmann::ordered_json schema = nlohmann::ordered_json::object();
  schema["type"] = "object";
  schema["required"] = nlohmann::ordered_json::array({"artifact"});
  schema["properties"] = nlohmann::ordered_json::object();
  schema["properties"]["artifact"] = std::move(artifact);
  return schema;
}

// A non-object input, a missing key and a value of another type all end in the same error, which
// names the action passed in. An empty string is accepted here, so rejecting it is left to the
// caller.
Result<std::string> arg_artifact(std::string_view action, const nlohmann::ordered_json& input) {
  if (input.is_object()) {
    auto it = input.find("artifact");
    if (it != input.end() && it->is_string()) return it->get<std::string>();
  }
  return std::unexpected(AdapterError::bad_input(action, "missing string field `artifact`"));
}

}  // namespace vok_tools
