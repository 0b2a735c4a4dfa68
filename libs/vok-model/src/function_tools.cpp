// The function-tool list that the chat-completions and Ollama dialects share.
#include "function_tools.hpp"

#include <nlohmann/json.hpp>

#include "vok_model/tool_names.hpp"

namespace vok_model {

vok_core::json::Value function_tools(std::span<const ToolDef> tools) {
  using vok_core::json::Value;
  Value list = Value::array();
  for (const auto& t : tools) {
    Value fn = Value::object();
    fn["name"] = mangle_tool_name(t.name);
    fn["description"] = t.description;
    fn["parameters"] = t.parameters;
    Value tool = Value::object();
    tool["type"] = "function";
    tool["function"] = std::move(fn);
    list.push_back(std::move(tool));
  }
  return list;
}

}  // namespace vok_model
