// The state of one streamed chat-completions answer (OpenAI, OpenCode Go, named
// endpoints): reply text, partial tool calls keyed by the service's call index in order of
// first appearance, and the latest usage reported.
//
// A chunk is read through a node of either JSON reader (doc_access.hpp for the strict
// reader, fold_text.cpp for simdjson): the fold's logic is written once, in feed_node().
// Finding a call by its index costs a map look-up, so a stream of many distinct indexes
// folds in time that grows with the stream, not with its square.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream/event_parser.hpp"
#include "stream/reply_text.hpp"
#include "stream/usage_readers.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_model/provider.hpp"

namespace vok_model::stream {

class EventShape;

class OpenAiFold {
 public:
  struct PartialCall {
    std::uint64_t index = 0;
    std::string id;
    std::string name;  // as received, still mangled
    std::string arguments;
  };

  // Folds one parsed chunk; an "error" member ends the stream with Api{"openai", ...}.
  Result<void> feed(const nlohmann::ordered_json& chunk, const OnText& on_text);
  // The same for a parsed chunk, read in place.
  Result<void> feed(const vok_core::json::Doc& chunk, const OnText& on_text);
  // The same for a chunk's JSON text (the way streamed chunks arrive); text the strict
  // reader refuses is a Json error.
  Result<void> feed_text(std::string_view text, const OnText& on_text);
  // Folds the event `rest` begins with when it is the last event shape's event and ends its
  // line (only "\r"s may follow it before the '\n'), as feed_text() would fold that line:
  // answers the bytes through the '\n', or 0 where nothing was folded (the line is to be cut
  // and fed as usual).
  Result<std::size_t> fold_line(std::string_view rest, const OnText& on_text);
  // The completion: ids "call_<index>" where none came, arguments parsed, names unmangled.
  Result<Completion> finish() &&;

  const std::string& text() const { return text_.str(); }
  const EventParser& parser() const { return parser_; }
  const std::vector<PartialCall>& calls() const { return calls_; }
  const std::optional<Usage>& usage() const { return usage_; }

  template <class Node>
  Result<void> feed_node(const Node& chunk, const OnText& on_text);
  // Folds the event `shape` last matched. A shape whose events can only carry reply text
  // (no error, tool calls or usage) has its text read straight from where the shape keeps
  // it, found once per shape; any other goes through feed_node().
  Result<void> feed_shape(const EventShape& shape, const OnText& on_text);

 private:
  PartialCall& call_at(std::uint64_t index);

  // What the fold found in the structure of one shape (by its generation).
  struct ShapePlan {
    std::uint64_t generation = 0;  // 0: none yet (a shape's first take makes it 1)
    bool text_only = false;        // no error, tool calls or usage
    bool has_content = false;      // a string "content" in the first choice's delta
    std::uint32_t content = 0;     // its node
  };

  ReplyText text_;
  std::vector<PartialCall> calls_;              // in order of first appearance
  std::map<std::uint64_t, std::size_t> where_;  // call index -> position in calls_
  std::optional<Usage> usage_;
  ShapePlan plan_;
  EventParser parser_;
};

template <class Node>
Result<void> OpenAiFold::feed_node(const Node& chunk, const OnText& on_text) {
  if (const auto err = chunk.at("error")) {
    const auto msg = err.at("message").str();
    return std::unexpected(ProviderError::api("openai", std::string(msg.value_or("stream error"))));
  }
  const Node delta = chunk.at("choices").first().at("delta");
  if (auto content = delta.at("content").str(); content && !content->empty()) {
    text_.append(*content);
    if (on_text) on_text(*content);
  }
  delta.at("tool_calls").each([&](const Node& element) {
    PartialCall& call = call_at(element.at("index").count().value_or(0));
    if (auto id = element.at("id").str()) call.id = *id;
    const Node fn = element.at("function");
    if (auto name = fn.at("name").str()) call.name.append(*name);
    if (auto args = fn.at("arguments").str()) call.arguments.append(*args);
    return true;
  });
  if (const auto usage = chunk.at("usage"))
    if (auto u = openai_usage_at(usage)) usage_ = *u;
  return {};
}

}  // namespace vok_model::stream
