// The chat-completions fold: partial tool calls found by index through a map, and the
// completion made from the folded state.
#include "stream/openai_fold.hpp"

#include "stream/doc_access.hpp"
#include "stream/parse_args.hpp"
#include "vok_model/tool_names.hpp"

namespace vok_model::stream {

Result<void> OpenAiFold::feed(const nlohmann::ordered_json& chunk, const OnText& on_text) {
  return feed(vok_core::json::Doc::mirror(chunk), on_text);
}

Result<void> OpenAiFold::feed(const vok_core::json::Doc& chunk, const OnText& on_text) {
  return feed_node(jsonx::Node(chunk, vok_core::json::Doc::root), on_text);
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
