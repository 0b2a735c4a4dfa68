// Reading one tool description of a "tools/list" result, with its risk tier.
#include "vok_tools/mcp/tool.hpp"

#include <optional>
#include <string_view>

#include "mcp/json_member.hpp"

namespace vok_tools::mcp {

namespace {

using vok_core::action::RiskTier;

// A hint counts only when it is the JSON boolean true; a missing key, the string "true", the
// number 1 or annotations that are not an object all read as unset.
bool hint_set(const Value& annotations, std::string_view key) {
  const Value* v = detail::object_member(annotations, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Only ASCII case is folded, so "READ" gives Read, while " read" or an unknown word gives none and
// leaves the choice to the hints in risk_of.
std::optional<RiskTier> declared_risk(const Value& annotations) {
  const Value* v = detail::object_member(annotations, "x-vok-risk");
  if (!v || !v->is_string()) return std::nullopt;
  std::string text = v->get<std::string>();
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (text == "read") return RiskTier::Read;
  if (text == "observe") return RiskTier::Observe;
  if (text == "mutate") return RiskTier::Mutate;
  return std::nullopt;
}

// The order decides conflicts: a declared "read" wins even over a true destructiveHint, and
// destructiveHint wins over readOnlyHint. With nothing usable the tier is Mutate, the same as for
// a tool without annotations.
RiskTier risk_of(const Value& annotations) {
  if (auto declared = declared_risk(annotations)) return *declared;
  if (hint_set(annotations, "destructiveHint")) return RiskTier::Mutate;
  if (hint_set(annotations, "readOnlyHint"))
    return hint_set(annotations, "openWorldHint") ? RiskTier::Observe : RiskTier::Read;
  return RiskTier::Mutate;
}

std::string text_member(const Value& tool, std::string_view key, std::string_view fallback) {
  const Value* v = detail::object_member(tool, key);
  return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

}  // namespace

// Cannot reject a tool: a member that is missing or not a string gets its fallback, so a
// non-object value becomes a tool named "tool".
McpTool parse_tool(const Value& tool) {
  McpTool out;
  out.name = text_member(tool, "name", "tool");
  out.description = text_member(tool, "description", "");
  if (const Value* schema = detail::object_member(tool, "inputSchema")) {
    out.input_schema = *schema;
  } else {
    out.input_schema = Value{{"type", "object"}, {"properties", Value::object()}};
  }
  const Value* annotations = detail::object_member(tool, "annotations");
  out.risk = risk_of(annotations ? *annotations : Value());
  return out;
}

}  // namespace vok_tools::mcp
