// The state of one streamed Ollama answer: reply text, finished tool calls ("call_<n>" in
// arrival order across the answer) and the token counts of the final chunk. A line is read
// through a node of either JSON reader; the fold's logic is written once, in feed_node().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "stream/event_parser.hpp"
#include "stream/parse_args.hpp"
#include "stream/reply_text.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_model/provider.hpp"
#include "vok_model/tool_names.hpp"

namespace vok_model::stream {

class EventShape;

struct OllamaFold {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> counts;  // prompt, reply
  ReplyText text;
  std::vector<ToolCall> calls;

  // Folds one parsed line; an "error" text ends the stream with Api{"ollama", error}.
  Result<void> feed(const nlohmann::ordered_json& chunk, const OnText& on_text);
  // The same for a parsed line, read in place.
  Result<void> feed(const vok_core::json::Doc& chunk, const OnText& on_text);
  // The same for a line's JSON text (the way streamed lines arrive); text the strict
  // reader refuses is a Json error.
  Result<void> feed_text(std::string_view text, const OnText& on_text);
  // Folds the event `rest` begins with when it is the last event shape's event and ends its
  // line (only "\r"s may follow it before the '\n'), as feed_text() would fold that line:
  // answers the bytes through the '\n', or 0 where nothing was folded (the line is to be cut
  // and fed as usual).
  Result<std::size_t> fold_line(std::string_view rest, const OnText& on_text);
  Completion finish() &&;
  const EventParser& parser() const { return parser_; }

  template <class Node>
  Result<void> feed_node(const Node& chunk, const OnText& on_text);
  // Folds the event `shape` last matched. A shape whose lines can only carry reply text (no
  // error, tool calls or final counts) has its text read straight from where the shape keeps
  // it, found once per shape; any other goes through feed_node().
  Result<void> feed_shape(const EventShape& shape, const OnText& on_text);

 private:
  // What feed_shape() works out once per shape.
  struct ShapePlan {
    std::uint64_t generation = 0;  // 0: none yet (a shape's first take makes it 1)
    bool text_only = false;
    bool has_content = false;   // a string "content" in "message"
    std::uint32_t content = 0;  // its node
  };
  ShapePlan plan_;

  template <class Node>
  Result<void> add_call(const Node& function);

  EventParser parser_;
};

template <class Node>
Result<void> OllamaFold::feed_node(const Node& chunk, const OnText& on_text) {
  if (auto err = chunk.at("error").str())
    return std::unexpected(ProviderError::api("ollama", std::string(*err)));
  const Node message = chunk.at("message");
  if (auto content = message.at("content").str(); content && !content->empty()) {
    text.append(*content);
    if (on_text) on_text(*content);
  }
  Result<void> added;
  message.at("tool_calls").each([&](const Node& element) {
    added = add_call(element.at("function"));
    return added.has_value();
  });
  VOK_TRY(added);
  if (chunk.at("done").boolean() == std::optional<bool>(true)) {
    const auto p = chunk.at("prompt_eval_count").count();
    const auto e = chunk.at("eval_count").count();
    if (p && e) counts = std::pair{*p, *e};
  }
  return {};
}

template <class Node>
Result<void> OllamaFold::add_call(const Node& function) {
  const std::string name(function.at("name").str().value_or(""));
  nlohmann::ordered_json arguments = nlohmann::ordered_json::object();
  if (const auto a = function.at("arguments")) {
    if (auto s = a.str())
      arguments = VOK_TRY(parse_args("ollama", name, *s));
    else
      arguments = a.value();
  }
  calls.push_back(ToolCall{fmt::format("call_{}", calls.size()), unmangle_tool_name(name),
                           std::move(arguments)});
  return {};
}

}  // namespace vok_model::stream
