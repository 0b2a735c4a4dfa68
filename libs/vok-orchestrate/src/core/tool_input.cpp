// The orchestration tools' input and descriptor helpers; see tool_input.hpp.
#include "vok_orchestrate/core/tool_input.hpp"

#include <utility>

#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"

namespace vok_orchestrate::tools {

using vok_core::json::Value;

// Builds the JSON schemas and descriptors of the delegation tools, and reads string fields back
// out of a tool's input. The schema helpers return plain JSON objects, delegation_actions nests
// them, and observe_action attaches the result to a descriptor. Nothing here keeps state; each
// function works from its arguments alone. Reading is lenient: a missing key, a non-string value
// and an input that is no object all give an empty string, which a caller cannot tell from blank
// text.
std::string input_text(const Value& input, std::string_view key) {
  if (!input.is_object()) return {};
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return {};
  return std::string(vok_core::text::trim_white_space(it->get_ref<const std::string&>()));
}

Value string_schema(std::optional<std::size_t> max_length, std::string_view description) {
  Value v = Value::object();
  v["type"] = "string";
  // Zero is a bound like any other and is written as maxLength 0; only nullopt leaves the bound
  // out.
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

std::vector<vok_core::action::ActionDescriptor> delegation_actions(
    const std::vector<std::string>& delegates) {
  std::vector<vok_core::action::ActionDescriptor> out;
  // Without delegates neither tool is offered, agents.wait included, since the enum of `to` would
  // have no name to choose from.
  if (delegates.empty()) return out;
  Value names = Value::array();
  for (const std::string& name : delegates) names.push_back(name);
  Value p = Value::object();
  Value to = string_schema();
  // The schema itself limits the receiver: delegates "a" and "b" make these two the only values of
  // `to`.
  to["enum"] = std::move(names);
  p["to"] = std::move(to);
  p["objective"] = string_schema(std::nullopt, "what the agent must achieve");
  p["context"] =
      string_schema(std::nullopt, "only what it needs to know; it does not see your conversation");
  Value artifacts = Value::object();
  artifacts["type"] = "array";
  artifacts["items"] = string_schema();
  artifacts["description"] = "art:<id> of artifacts it may use";
  p["artifacts"] = std::move(artifacts);
  Value wait = Value::object();
  wait["type"] = "boolean";
  wait["description"] = "wait for the result (default true); false returns the task id at once";
  p["wait"] = std::move(wait);
  // Only `to` and `objective` are required; the other properties may be left out. `p` is moved
  // from here, so a new property has to be added above this call.
  out.push_back(observe_action(
      "agents.delegate",
      "hand a self-contained task to another agent and get its result; independent tasks can "
      "be delegated in one reply and run in parallel",
      object_schema(Value::array({"to", "objective"}), std::move(p))));
  Value tasks = Value::object();
  tasks["type"] = "array";
  tasks["items"] = string_schema();
  Value wp = Value::object();
  wp["tasks"] = std::move(tasks);
  out.push_back(observe_action("agents.wait", "wait for delegated tasks and get their results",
                               object_schema(Value::array({"tasks"}), std::move(wp))));
  return out;
}

}  // namespace vok_orchestrate::tools
