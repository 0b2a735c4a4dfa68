// The Ollama fold read through the strict reader, and the completion made from it.
#include "stream/ollama_fold.hpp"

#include "stream/doc_access.hpp"
#include "stream/event_shape.hpp"

namespace vok_model::stream {

Result<void> OllamaFold::feed(const nlohmann::ordered_json& chunk, const OnText& on_text) {
  return feed(vok_core::json::Doc::mirror(chunk), on_text);
}

Result<void> OllamaFold::feed(const vok_core::json::Doc& chunk, const OnText& on_text) {
  return feed_node(jsonx::Node(chunk, vok_core::json::Doc::root), on_text);
}

Result<void> OllamaFold::feed_shape(const EventShape& shape, const OnText& on_text) {
  if (plan_.generation != shape.generation()) {
    // The same look-ups as feed_node(), on the shape's structure: every line the shape
    // matches has it, and differs only in its string values.
    using vok_core::json::Kind;
    const jsonx::Node root = shape.root();
    const jsonx::Node message = root.at("message");
    const jsonx::Node calls = message.at("tool_calls");
    const jsonx::Node content = message.at("content");
    plan_ = ShapePlan{};
    plan_.generation = shape.generation();
    plan_.text_only = !root.at("error") && root.at("done").boolean() != std::optional<bool>(true) &&
                      (!calls.is(Kind::array) || calls.node().count == 0);
    plan_.has_content = content.is(Kind::string);
    plan_.content = content.index();
  }
  if (!plan_.text_only) return feed_node(ShapeNode(&shape, shape.root()), on_text);
  if (!plan_.has_content) return {};
  const std::string_view content = shape.string_at(plan_.content);
  if (!content.empty()) {
    text.append(content);
    if (on_text) on_text(content);
  }
  return {};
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
