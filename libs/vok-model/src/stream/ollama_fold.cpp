// The Ollama fold read through the strict reader, and the completion made from it.
#include "stream/ollama_fold.hpp"

#include "stream/doc_access.hpp"

namespace vok_model::stream {

Result<void> OllamaFold::feed(const nlohmann::ordered_json& chunk, const OnText& on_text) {
  return feed(vok_core::json::Doc::mirror(chunk), on_text);
}

Result<void> OllamaFold::feed(const vok_core::json::Doc& chunk, const OnText& on_text) {
  return feed_node(jsonx::Node(chunk, vok_core::json::Doc::root), on_text);
}

Completion OllamaFold::finish() && {
  Completion c;
  c.text = text.copy();
  c.tool_calls = std::move(calls);
  if (counts) {
    c.usage.prompt_tokens = static_cast<std::uint32_t>(counts->first);
    c.usage.completion_tokens = static_cast<std::uint32_t>(counts->second);
    c.usage.measured = true;
  }
  return c;
}

}  // namespace vok_model::stream
