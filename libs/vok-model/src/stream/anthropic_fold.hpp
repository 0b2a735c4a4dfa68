// The state of one streamed Anthropic Messages answer, fed one server-sent-event payload
// at a time: reply text, tool calls by content-block index in the order they started,
// the "message_start" usage and the latest "message_delta" output count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vok_core/json/doc.hpp"
#include "vok_model/provider.hpp"

namespace vok_model::stream {

class AnthropicFold {
 public:
  struct ToolEntry {
    std::uint64_t index = 0;
    std::string id;
    std::string name;   // as received, still mangled
    std::string input;  // JSON text as received so far
  };

  // Folds one parsed event payload; an "error" event ends the stream.
  Result<void> feed(const vok_core::json::Value& payload, const OnText& on_text);
  // The same for a parsed payload, read in place (the way streamed events arrive).
  Result<void> feed(const vok_core::json::Doc& payload, const OnText& on_text);
  Result<Completion> finish() &&;

  const std::string& text() const { return text_; }
  const std::vector<ToolEntry>& tools() const { return tools_; }

 private:
  std::string text_;
  std::vector<ToolEntry> tools_;
  vok_core::json::Value usage_;
  std::optional<std::uint64_t> output_tokens_;
};

}  // namespace vok_model::stream
