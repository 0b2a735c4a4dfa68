// The orchestration tools' input and descriptor helpers; see tool_input.hpp.
#include "vok_orchestrate/tools/tool_input.hpp"

#include <utility>

#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"

namespace vok_orchestrate::tools {

using vok_core::json::Value;

// Reads a text argument from a tool's JSON input and builds the schemas and descriptors such tools
// are declared with. Input that is not an object, a missing key and a value that is not a string
// all give the same empty string as blank text, so a caller cannot tell these apart. Schemas from
// string_schema can serve as the properties of object_schema, whose result observe_action takes.
std::string input_text(const Value& input, std::string_view key) {
  if (!input.is_object()) return {};
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return {};
  return std::string(vok_core::text::trim_white_space(it->get_ref<const std::string&>()));
}

Value string_schema(std::optional<std::size_t> max_length, std::string_view description) {
  Value v = Value::object();
  v["type"] = "string";
  // A limit of 0 is still written: the test is whether the optional holds a value.
  if (max_length) v["maxLength"] = *max_length;
  if (!description.empty()) v["description"] = std::string(description);
  return v;
}

Value object_schema(Value required, Value properties) {
  Value s = Value::object();
  s["type"] = "object";
  s["required"] = std::move(required);
  s["properties"] = std::move(properties);
  return s;
}

vok_core::action::ActionDescriptor observe_action(std::string name, std::string summary,
                                                  Value schema) {
  auto d = vok_core::action::ActionDescriptor::create(std::move(name), std::move(summary),
                                                      vok_core::action::RiskTier::Observe)
               .with_input_schema(std::move(schema));
  d.reuse = vok_core::action::Reuse::Volatile;
  return d;
}

}  // namespace vok_orchestrate::tools
