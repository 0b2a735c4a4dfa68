#include "stream/usage_readers.hpp"

#include "doc_access.hpp"

namespace vok_model::stream {

namespace {

std::optional<Usage> openai_usage_of(jsonx::Node usage) {
  const auto prompt = usage.at("prompt_tokens").count();
  const auto completion = usage.at("completion_tokens").count();
  if (!prompt || !completion) return std::nullopt;
  Usage u;
  u.prompt_tokens = static_cast<std::uint32_t>(*prompt);
  u.completion_tokens = static_cast<std::uint32_t>(*completion);
  u.cached_tokens = static_cast<std::uint32_t>(
      usage.path("prompt_tokens_details", "cached_tokens").count().value_or(0));
  u.measured = true;
  return u;
}

}  // namespace

std::optional<Usage> openai_usage(const vok_core::json::Doc& doc, std::uint32_t node) {
  return openai_usage_of(jsonx::Node(doc, node));
}

std::optional<Usage> openai_usage(const nlohmann::ordered_json& usage) {
  const auto doc = vok_core::json::Doc::mirror(usage);
  return openai_usage(doc, vok_core::json::Doc::root);
}

Usage anthropic_usage(const nlohmann::ordered_json& usage, std::optional<std::uint32_t> output) {
  const auto input = jsonx::count(jsonx::at(usage, "input_tokens"));
  std::optional<std::uint64_t> out =
      output ? std::optional<std::uint64_t>(*output) : jsonx::count(jsonx::at(usage, "output_tokens"));
  if (!input || !out) return Usage{};
  const auto read = static_cast<std::uint32_t>(
      jsonx::count(jsonx::at(usage, "cache_read_input_tokens")).value_or(0));
  const auto write = static_cast<std::uint32_t>(
      jsonx::count(jsonx::at(usage, "cache_creation_input_tokens")).value_or(0));
  Usage u;
  u.prompt_tokens = static_cast<std::uint32_t>(*input) + read + write;
  u.completion_tokens = static_cast<std::uint32_t>(*out);
  u.cached_tokens = read;
  u.cache_write_tokens = write;
  u.measured = true;
  return u;
}

}  // namespace vok_model::stream
