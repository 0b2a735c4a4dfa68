// The result of one model call: the reply text, the tool calls in the model's order and
// the token usage.
#pragma once

#include <string>
#include <vector>

#include "vok_model/message.hpp"
#include "vok_model/usage.hpp"

namespace vok_model {

struct Completion {
  std::string text;
  std::vector<ToolCall> tool_calls;
  Usage usage;
};

}  // namespace vok_model
