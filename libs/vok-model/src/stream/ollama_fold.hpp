// The state of one streamed Ollama answer: reply text, finished tool calls ("call_<n>" in
// arrival order across the answer) and the token counts of the final chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vok_core/json/doc.hpp"
#include "vok_model/provider.hpp"

namespace vok_model::stream {

struct OllamaFold {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> counts;  // prompt, reply
  std::string text;
  std::vector<ToolCall> calls;

  // Folds one parsed line; an "error" text ends the stream with Api{"ollama", error}.
  Result<void> feed(const nlohmann::ordered_json& chunk, const OnText& on_text);
  // The same for a parsed line, read in place (the way streamed lines arrive).
  Result<void> feed(const vok_core::json::Doc& chunk, const OnText& on_text);
  Completion finish() &&;
};

}  // namespace vok_model::stream
