// The state of one streamed Anthropic Messages answer, fed one server-sent-event payload
// at a time: reply text, tool calls by content-block index in the order they started,
// the "message_start" usage and the latest "message_delta" output count.
//
// A payload is read through a node of either JSON reader; the fold's logic is written
// once, in feed_node(). An input delta finds its tool call through a map from index to the
// first call of that index, so the cost of a stream grows with its length only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "stream/event_parser.hpp"
#include "stream/reply_text.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_model/provider.hpp"

namespace vok_model::stream {

class EventShape;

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
  // The same for a parsed payload, read in place.
  Result<void> feed(const vok_core::json::Doc& payload, const OnText& on_text);
  // The same for a payload's JSON text (the way streamed events arrive); text the strict
  // reader refuses is a Json error.
  Result<void> feed_text(std::string_view text, const OnText& on_text);
  // Folds the event `rest` begins with when it is the last event shape's event and ends its
  // line (only "\r"s may follow it before the '\n'), as feed_text() would fold that line:
  // answers the bytes through the '\n', or 0 where nothing was folded (the line is to be cut
  // and fed as usual).
  Result<std::size_t> fold_line(std::string_view rest, const OnText& on_text);
  Result<Completion> finish() &&;

  const std::string& text() const { return text_.str(); }
  const EventParser& parser() const { return parser_; }
  const std::vector<ToolEntry>& tools() const { return tools_; }

  template <class Node>
  Result<void> feed_node(const Node& payload, const OnText& on_text);
  // Folds the event `shape` last matched. Where the shape has a "type", a "delta" with a
  // "type" and a "text", all strings, an event whose types are "content_block_delta" and
  // "text_delta" has its text read straight from where the shape keeps it (the three found
  // once per shape); any other event goes through feed_node().
  Result<void> feed_shape(const EventShape& shape, const OnText& on_text);

 private:
  // What feed_shape() works out once per shape.
  struct ShapePlan {
    std::uint64_t generation = 0;  // 0: none yet (a shape's first take makes it 1)
    bool text_delta = false;       // the three strings are there
    std::uint32_t type = 0, delta_type = 0, text = 0;  // their nodes
  };
  ShapePlan plan_;

  void start_tool(ToolEntry entry);
  ToolEntry* tool_at(std::uint64_t index);

  ReplyText text_;
  std::vector<ToolEntry> tools_;                // in the order they started
  std::map<std::uint64_t, std::size_t> first_;  // index -> position of its first entry
  vok_core::json::Value usage_;
  std::optional<std::uint64_t> output_tokens_;
  EventParser parser_;
};

template <class Node>
Result<void> AnthropicFold::feed_node(const Node& payload, const OnText& on_text) {
  const auto type = payload.at("type").str();
  if (!type) return {};
  if (*type == "error") {
    const Node err = payload.at("error");
    std::string detail(err.at("message").str().value_or("stream error"));
    const auto kind = err.at("type").str();
    if (kind &&
        (*kind == "api_error" || *kind == "overloaded_error" || *kind == "rate_limit_error"))
      return std::unexpected(ProviderError::Overloaded{"anthropic", std::move(detail)});
    return std::unexpected(ProviderError::api("anthropic", std::move(detail)));
  }
  if (*type == "content_block_start") {
    const Node block = payload.at("content_block");
    if (block.at("type").str() == std::optional<std::string_view>("tool_use")) {
      start_tool(ToolEntry{payload.at("index").count().value_or(0),
                           std::string(block.at("id").str().value_or("call_0")),
                           std::string(block.at("name").str().value_or("")),
                           {}});
    }
  } else if (*type == "content_block_delta") {
    const Node delta = payload.at("delta");
    const auto dtype = delta.at("type").str();
    if (dtype == std::optional<std::string_view>("input_json_delta")) {
      if (ToolEntry* t = tool_at(payload.at("index").count().value_or(0)))
        if (auto part = delta.at("partial_json").str()) t->input.append(*part);
    } else if (dtype == std::optional<std::string_view>("text_delta")) {
      if (auto piece = delta.at("text").str(); piece && !piece->empty()) {
        text_.append(*piece);
        if (on_text) on_text(*piece);
      }
    }
  } else if (*type == "message_start") {
    usage_ = payload.path("message", "usage").value();
  } else if (*type == "message_delta") {
    if (auto n = payload.path("usage", "output_tokens").count()) output_tokens_ = *n;
  }
  return {};
}

}  // namespace vok_model::stream
