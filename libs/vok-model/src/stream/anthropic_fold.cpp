#include "vok_model/stream/anthropic_fold.hpp"

#include "json_access.hpp"
#include "vok_model/stream/parse_args.hpp"
#include "vok_model/stream/usage_readers.hpp"
#include "vok_model/tool_names.hpp"

namespace vok_model::stream {

Result<void> AnthropicFold::feed(const vok_core::json::Value& payload, const OnText& on_text) {
  const auto type = jsonx::str(jsonx::at(payload, "type"));
  if (!type) return {};
  if (*type == "error") {
    const auto* err = jsonx::at(payload, "error");
    std::string detail(jsonx::str(jsonx::at(err, "message")).value_or("stream error"));
    const auto kind = jsonx::str(jsonx::at(err, "type"));
    if (kind && (*kind == "api_error" || *kind == "overloaded_error" || *kind == "rate_limit_error"))
      return std::unexpected(ProviderError::Overloaded{"anthropic", std::move(detail)});
    return std::unexpected(ProviderError::api("anthropic", std::move(detail)));
  }
  if (*type == "content_block_start") {
    const auto* block = jsonx::at(payload, "content_block");
    if (jsonx::str(jsonx::at(block, "type")) == std::optional<std::string_view>("tool_use")) {
      tools_.push_back(ToolEntry{
          jsonx::count(jsonx::at(payload, "index")).value_or(0),
          std::string(jsonx::str(jsonx::at(block, "id")).value_or("call_0")),
          std::string(jsonx::str(jsonx::at(block, "name")).value_or("")), {}});
    }
  } else if (*type == "content_block_delta") {
    const auto* delta = jsonx::at(payload, "delta");
    const auto dtype = jsonx::str(jsonx::at(delta, "type"));
    if (dtype == std::optional<std::string_view>("input_json_delta")) {
      const std::uint64_t index = jsonx::count(jsonx::at(payload, "index")).value_or(0);
      for (auto& t : tools_) {
        if (t.index != index) continue;
        if (auto part = jsonx::str(jsonx::at(delta, "partial_json"))) t.input.append(*part);
        break;
      }
    } else if (dtype == std::optional<std::string_view>("text_delta")) {
      if (auto piece = jsonx::str(jsonx::at(delta, "text")); piece && !piece->empty()) {
        text_.append(*piece);
        if (on_text) on_text(*piece);
      }
    }
  } else if (*type == "message_start") {
    usage_ = jsonx::or_null(jsonx::path(payload, "message", "usage"));
  } else if (*type == "message_delta") {
    if (auto n = jsonx::count(jsonx::path(payload, "usage", "output_tokens"))) output_tokens_ = *n;
  }
  return {};
}

Result<Completion> AnthropicFold::finish() && {
  Completion c;
  for (auto& t : tools_) {
    auto args = parse_args("anthropic", t.name, t.input);
    if (!args) return std::unexpected(std::move(args).error());
    c.tool_calls.push_back(ToolCall{std::move(t.id), unmangle_tool_name(t.name), std::move(*args)});
  }
  c.text = std::move(text_);
  std::optional<std::uint32_t> out;
  if (output_tokens_) out = static_cast<std::uint32_t>(*output_tokens_);
  c.usage = anthropic_usage(usage_, out);
  return c;
}

}  // namespace vok_model::stream
