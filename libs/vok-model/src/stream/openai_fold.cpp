// The chat-completions fold: partial tool calls found by index through a map, and the
// completion made from the folded state.
#include "stream/openai_fold.hpp"

#include "stream/doc_access.hpp"
#include "stream/event_shape.hpp"
#include "stream/parse_args.hpp"
#include "vok_model/tool_names.hpp"

namespace vok_model::stream {

Result<void> OpenAiFold::feed(const nlohmann::ordered_json& chunk, const OnText& on_text) {
  return feed(vok_core::json::Doc::mirror(chunk), on_text);
}

Result<void> OpenAiFold::feed(const vok_core::json::Doc& chunk, const OnText& on_text) {
  return feed_node(jsonx::Node(chunk, vok_core::json::Doc::root), on_text);
}

Result<void> OpenAiFold::feed_shape(const EventShape& shape, const OnText& on_text) {
  if (plan_.generation != shape.generation()) {
    // The same look-ups as feed_node(), on the shape's structure: every event the shape
    // matches has it, and differs only in its string values.
    using vok_core::json::Kind;
    const jsonx::Node root = shape.root();
    const jsonx::Node delta = root.at("choices").first().at("delta");
    const jsonx::Node calls = delta.at("tool_calls");
    const jsonx::Node content = delta.at("content");
    plan_ = ShapePlan{};
    plan_.generation = shape.generation();
    plan_.text_only = !root.at("error") && !root.at("usage") &&
                      (!calls.is(Kind::array) || calls.node().count == 0);
    plan_.has_content = content.is(Kind::string);
    plan_.content = content.index();
  }
  if (!plan_.text_only) return feed_node(ShapeNode(&shape, shape.root()), on_text);
  if (!plan_.has_content) return {};
  const std::string_view content = shape.string_at(plan_.content);
  if (!content.empty()) {
    text_.append(content);
    if (on_text) on_text(content);
  }
  return {};
}

OpenAiFold::PartialCall& OpenAiFold::call_at(std::uint64_t index) {
  // Fragments of one call usually follow each other: the last call is tried first.
  if (!calls_.empty() && calls_.back().index == index) return calls_.back();
  const auto [at, added] = where_.try_emplace(index, calls_.size());
  if (added) calls_.push_back(PartialCall{index, {}, {}, {}});
  return calls_[at->second];
}

Result<Completion> OpenAiFold::finish() && {
  Completion c;
  c.text = text_.copy();
  for (auto& p : calls_) {
    auto args = VOK_TRY(parse_args("openai", p.name, p.arguments));
    c.tool_calls.push_back(
        ToolCall{p.id.empty() ? fmt::format("call_{}", p.index) : std::move(p.id),
                 unmangle_tool_name(p.name), std::move(args)});
  }
  c.usage = usage_.value_or(Usage{});
  return c;
}

}  // namespace vok_model::stream
