// The reply envelope shapes: the fixed open and legacy schemas, the typed schema built
// from the offered tools within a host's size limits, and turning a call's arguments back
// into the tool's input.
#include "reply/reply_shape.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "vok_core/json/codec.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_os/log.hpp"

namespace vok_model::reply {

namespace {

// Builds the envelope schema a model must answer in and reads a call's arguments back by matching
// rules. The typed form runs each distinct tool through the strict rewriter with one shared size
// budget, puts the rewritten schema into the envelope and keeps the decoding plan under the tool's
// name. A reply has to be read by the same ReplyShape whose schema was sent, because arguments
// picks its path from that object's plans and flag.
constexpr std::string_view kOpen =
    R"({"type":"object","additionalProperties":false,"properties":{"action":{"type":"string","enum":["reply","call_tools"]},"text":{"type":"string"},"tool_calls":{"type":"array","items":{"type":"object","additionalProperties":false,"properties":{"name":{"type":"string"},"arguments":{"type":"object"}},"required":["name","arguments"]}}},"required":["action","text","tool_calls"]})";
// Differs from the open text just in the type of arguments, and is also the frame that typed fills
// in.
constexpr std::string_view kLegacy =
    R"({"type":"object","additionalProperties":false,"properties":{"action":{"type":"string","enum":["reply","call_tools"]},"text":{"type":"string"},"tool_calls":{"type":"array","items":{"type":"object","additionalProperties":false,"properties":{"name":{"type":"string"},"arguments":{"type":"string"}},"required":["name","arguments"]}}},"required":["action","text","tool_calls"]})";

// The fixed schema texts are valid JSON.
Value fixed(std::string_view text) {
  return VOK_MUST(vok_core::json::parse(text));
}

// Null and {} count as "no arguments" here; the strict rewriter would turn them into a JSON-text
// string instead.
bool empty_closed_object(const Value& p) {
  if (p.is_null()) return true;
  if (!p.is_object()) return false;
  if (p.empty()) return true;
  return p.contains("type") && p["type"] == Value("object") && !p.contains("properties") &&
         p.contains("additionalProperties") && p["additionalProperties"] == Value(false);
}

}  // namespace

ReplyShape ReplyShape::open() {
  return ReplyShape{fixed(kOpen), {}, false};
}
ReplyShape ReplyShape::legacy() {
  return ReplyShape{fixed(kLegacy), {}, false};
}

ReplyShape ReplyShape::typed(std::span<const ToolDef> tools) {
  // Starts with the envelope's own share: 3 properties, 2 action values, and 35 characters, 20 for
  // action, text and tool_calls plus 15 for reply and call_tools.
  SchemaBudget budget{3, 2, 35, false};
  std::set<std::string> seen;
  std::vector<Value> members;
  std::map<std::string, Decode> decodes;
  for (const auto& tool : tools) {
    // The first tool of a name wins; a second would overwrite the plan of the first in decodes.
    if (!seen.insert(tool.name).second) continue;
    Rewritten args;
    if (empty_closed_object(tool.parameters)) {
      Value s = Value::object();
      s["type"] = "object";
      s["additionalProperties"] = false;
      s["properties"] = Value::object();
      s["required"] = Value::array();
      args = Rewritten{std::move(s), Decode::unchanged()};
    } else {
      args = node(tool.parameters, 4, budget);
    }
    budget.properties += 2;
    budget.enum_values += 1;
    // 13 is the length of "name" plus "arguments"; the tool's name is counted as its single enum
    // value.
    budget.chars += tool.name.size() + 13;
    Value name = Value::object();
    name["type"] = "string";
    name["enum"] = Value::array({tool.name});
    Value props = Value::object();
    props["name"] = std::move(name);
    props["arguments"] = std::move(args.first);
    Value member = Value::object();
    member["type"] = "object";
    member["additionalProperties"] = false;
    member["properties"] = std::move(props);
    member["required"] = Value::array({"name", "arguments"});
    members.push_back(std::move(member));
    decodes[tool.name] = std::move(args.second);
  }
  if (members.empty()) return legacy();
  // Over a host's limits the typed schema would be refused; arguments then travel as JSON
  // strings.
  if (budget.properties > 5000 || budget.enum_values > 1000 || budget.chars > 120000 ||
      budget.large_enum) {
    vok_os::log::warn(
        "vok_model::reply",
        "the typed reply schema is over a limit; tool arguments travel as JSON strings",
        {{"tools", std::to_string(members.size())},
         {"properties", std::to_string(budget.properties)},
         {"enum_values", std::to_string(budget.enum_values)},
         {"chars", std::to_string(budget.chars)}});
    // The plans built so far are dropped with is_typed left false, so arguments expects strings
    // again.
    return legacy();
  }
  Value items;
  // A single tool becomes the item schema itself, without an anyOf of one member.
  if (members.size() == 1) {
    items = std::move(members.front());
  } else {
    Value any = Value::array();
    for (auto& m : members) any.push_back(std::move(m));
    items = Value::object();
    items["anyOf"] = std::move(any);
  }
  Value schema = fixed(kLegacy);
  schema["properties"]["tool_calls"]["items"] = std::move(items);
  return ReplyShape{std::move(schema), std::move(decodes), true};
}

vok_core::Expected<Value, std::string> ReplyShape::arguments(const std::string& tool,
                                                             const Value& raw) const {
  if (is_typed) {
    if (auto it = decodes.find(tool);
        it != decodes.end() && it->second.kind != Decode::Kind::JsonText)
      return it->second.apply(raw, "");
  }
  if (raw.is_string()) {
    const std::string_view t = vok_core::text::trim_white_space(raw.get_ref<const std::string&>());
    if (t.empty()) return Value::object();
    auto parsed = vok_core::json::parse(t);
    if (!parsed) return std::unexpected("not JSON: " + parsed.error().message());
    return std::move(*parsed);
  }
  if (raw.is_object()) return raw;
  // Null, numbers, booleans and arrays count as no arguments.
  return Value::object();
}

}  // namespace vok_model::reply
