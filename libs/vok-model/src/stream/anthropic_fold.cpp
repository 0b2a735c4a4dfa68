#include "stream/anthropic_fold.hpp"

#include "doc_access.hpp"
#include "stream/parse_args.hpp"
#include "stream/usage_readers.hpp"
#include "vok_model/tool_names.hpp"

namespace vok_model::stream {

Result<void> AnthropicFold::feed(const vok_core::json::Value& payload, const OnText& on_text) {
  return feed(vok_core::json::Doc::mirror(payload), on_text);
}

Result<void> AnthropicFold::feed(const vok_core::json::Doc& payload_doc, const OnText& on_text) {
  const jsonx::Node payload(payload_doc, vok_core::json::Doc::root);
  const auto type = payload.at("type").str();
  if (!type) return {};
  if (*type == "error") {
    const auto err = payload.at("error");
    std::string detail(err.at("message").str().value_or("stream error"));
    const auto kind = err.at("type").str();
    if (kind && (*kind == "api_error" || *kind == "overloaded_error" || *kind == "rate_limit_error"))
      return std::unexpected(ProviderError::Overloaded{"anthropic", std::move(detail)});
    return std::unexpected(ProviderError::api("anthropic", std::move(detail)));
  }
  if (*type == "content_block_start") {
    const auto block = payload.at("content_block");
    if (block.at("type").str() == std::optional<std::string_view>("tool_use")) {
      tools_.push_back(ToolEntry{payload.at("index").count().value_or(0),
                                 std::string(block.at("id").str().value_or("call_0")),
                                 std::string(block.at("name").str().value_or("")), {}});
    }
  } else if (*type == "content_block_delta") {
    const auto delta = payload.at("delta");
    const auto dtype = delta.at("type").str();
    if (dtype == std::optional<std::string_view>("input_json_delta")) {
      const std::uint64_t index = payload.at("index").count().value_or(0);
      for (auto& t : tools_) {
        if (t.index != index) continue;
        if (auto part = delta.at("partial_json").str()) t.input.append(*part);
        break;
      }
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

Result<Completion> AnthropicFold::finish() && {
  Completion c;
  for (auto& t : tools_) {
    auto args = VOK_TRY(parse_args("anthropic", t.name, t.input));
    c.tool_calls.push_back(ToolCall{std::move(t.id), unmangle_tool_name(t.name), std::move(args)});
  }
  c.text = std::move(text_);
  std::optional<std::uint32_t> out;
  if (output_tokens_) out = static_cast<std::uint32_t>(*output_tokens_);
  c.usage = anthropic_usage(usage_, out);
  return c;
}

}  // namespace vok_model::stream
