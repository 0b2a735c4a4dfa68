// One tool of an MCP server as the server describes it in its "tools/list" result, and
// how that description is read: the name, the description, the input schema and the risk
// tier the action engine's approval gate looks at.
#pragma once

#include <string>

#include "vok_core/action.hpp"
#include "vok_core/json/boxed.hpp"
#include "vok_core/json/value_fwd.hpp"

namespace vok_tools::mcp {

using Value = vok_core::json::Value;

struct McpTool {
  std::string name;
  std::string description;
  vok_core::json::BoxedValue input_schema;
  vok_core::action::RiskTier risk = vok_core::action::RiskTier::Mutate;

  friend bool operator==(const McpTool&, const McpTool&) = default;
};

// One element of a "tools/list" result's "tools" array as an McpTool:
//   name          its "name" when that is text, else "tool";
//   description   its "description" when that is text, else empty;
//   input_schema  a copy of its "inputSchema" whatever its type, else
//                 {"type":"object","properties":{}};
//   risk          from its "annotations": "x-vok-risk" as text, lower-cased (ASCII), when it
//                 is "read", "observe" or "mutate"; else destructiveHint true gives mutate;
//                 else readOnlyHint true gives observe with openWorldHint true and read
//                 without; else mutate. Only the boolean true counts as a set hint, so a
//                 tool that declares nothing counts as mutating.
McpTool parse_tool(const Value& tool);

}  // namespace vok_tools::mcp
