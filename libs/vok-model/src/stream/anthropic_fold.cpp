// The Anthropic fold read through the strict reader, its tool entries by index, and the
// completion made from the folded state.
#include "stream/anthropic_fold.hpp"

#include "stream/doc_access.hpp"
#include "stream/event_shape.hpp"
#include "stream/parse_args.hpp"
#include "stream/usage_readers.hpp"
#include "vok_model/tool_names.hpp"

namespace vok_model::stream {

// The mirrored document is a temporary that lives until this call returns, so the fold copies
// whatever it keeps.
Result<void> AnthropicFold::feed(const vok_core::json::Value& payload, const OnText& on_text) {
  return feed(vok_core::json::Doc::mirror(payload), on_text);
}

Result<void> AnthropicFold::feed(const vok_core::json::Doc& payload, const OnText& on_text) {
  return feed_node(jsonx::Node(payload, vok_core::json::Doc::root), on_text);
}

Result<void> AnthropicFold::feed_shape(const EventShape& shape, const OnText& on_text) {
  // Node positions hold for one shape only, so a new generation forces new look-ups. A fresh plan
  // has generation 0 and a shape's first is 1, so the first event always plans.
  if (plan_.generation != shape.generation()) {
    // The same look-ups as feed_node() makes for a text delta, on the shape's structure.
    using vok_core::json::Kind;
    const jsonx::Node root = shape.root();
    const jsonx::Node type = root.at("type");
    const jsonx::Node delta = root.at("delta");
    const jsonx::Node delta_type = delta.at("type");
    const jsonx::Node text = delta.at("text");
    plan_ = ShapePlan{};
    plan_.generation = shape.generation();
    plan_.text_delta =
        type.is(Kind::string) && delta_type.is(Kind::string) && text.is(Kind::string);
    plan_.type = type.index();
    plan_.delta_type = delta_type.index();
    plan_.text = text.index();
  }
  // The plan proves only that the strings exist; their contents change with each event and are
  // compared every time. text_delta is tested first because the stored positions mean nothing
  // without it.
  if (!plan_.text_delta || shape.string_at(plan_.type) != "content_block_delta" ||
      shape.string_at(plan_.delta_type) != "text_delta")
    return feed_node(ShapeNode(&shape, shape.root()), on_text);
  const std::string_view piece = shape.string_at(plan_.text);
  if (!piece.empty()) {
    text_.append(piece);
    if (on_text) on_text(piece);
  }
  return {};
}

void AnthropicFold::start_tool(ToolEntry entry) {
  // Done before the push, while tools_.size() is still the position the new entry will take.
  first_.try_emplace(entry.index, tools_.size());  // a repeated index keeps its first entry
  tools_.push_back(std::move(entry));
}

// The pointer is good only until the next start_tool(), which may move the vector's entries.
AnthropicFold::ToolEntry* AnthropicFold::tool_at(std::uint64_t index) {
  const auto at = first_.find(index);
  return at == first_.end() ? nullptr : &tools_[at->second];
}

Result<Completion> AnthropicFold::finish() && {
  Completion c;
  for (auto& t : tools_) {
    // One tool call whose arguments fail to parse fails the whole completion.
    auto args = VOK_TRY(parse_args("anthropic", t.name, t.input));
    c.tool_calls.push_back(ToolCall{std::move(t.id), unmangle_tool_name(t.name), std::move(args)});
  }
  c.text = text_.copy();
  // Stays empty when no "message_delta" brought a count.
  std::optional<std::uint32_t> out;
  if (output_tokens_) out = static_cast<std::uint32_t>(*output_tokens_);
  c.usage = anthropic_usage(usage_, out);
  return c;
}

}  // namespace vok_model::stream
