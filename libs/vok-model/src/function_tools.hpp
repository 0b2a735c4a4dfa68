// The tool list of the chat-completions dialect, which OpenAI and Ollama share:
// [{"type":"function","function":{"name","description","parameters"}}], names mangled.
#pragma once

#include <span>

#include "vok_core/json/writer.hpp"
#include "vok_model/tool_def.hpp"

namespace vok_model {

vok_core::json::Value function_tools(std::span<const ToolDef> tools);

}  // namespace vok_model
