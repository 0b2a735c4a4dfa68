// The reply envelope a command-line-hosted model is made to answer in: {"action": "reply"
// or "call_tools", "text", "tool_calls": [{"name", "arguments"}]}. The open shape lets
// arguments be any object, the legacy shape a string of JSON text, and the typed shape
// lists every offered tool with its strict argument schema (falling back to legacy when
// there are no tools or the schema would be too large).
#pragma once

#include <map>
#include <span>
#include <string>

#include "reply/strict_schema.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/result.hpp"
#include "vok_model/tool_def.hpp"

namespace vok_model::reply {

struct ReplyShape {
  Value schema;
  std::map<std::string, Decode> decodes;  // per tool name, typed shapes only
  bool is_typed = false;

  static ReplyShape open();
  static ReplyShape legacy();
  static ReplyShape typed(std::span<const ToolDef> tools);

  // The tool input for a call's raw "arguments", or an error text.
  vok_core::Expected<Value, std::string> arguments(const std::string& tool, const Value& raw) const;
};

}  // namespace vok_model::reply
