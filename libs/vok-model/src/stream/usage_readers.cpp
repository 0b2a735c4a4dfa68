// The vendors' usage objects read into Usage.
#include "stream/usage_readers.hpp"

#include "stream/doc_access.hpp"

namespace vok_model::stream {

std::optional<Usage> openai_usage(const nlohmann::ordered_json& usage) {
  // The tree is mirrored into a Doc so that the field rules stay in openai_usage_at() alone.
  const auto doc = vok_core::json::Doc::mirror(usage);
  return openai_usage_at(jsonx::Node(doc, vok_core::json::Doc::root));
}

Usage anthropic_usage(const nlohmann::ordered_json& usage, std::optional<std::uint32_t> output) {
  const auto input = jsonx::count(jsonx::at(usage, "input_tokens"));
  // An `output` of 0 still overrides: the member is read only when `output` holds nothing.
  std::optional<std::uint64_t> out = output ? std::optional<std::uint64_t>(*output)
                                            : jsonx::count(jsonx::at(usage, "output_tokens"));
  if (!input || !out) return Usage{};
  const auto read = static_cast<std::uint32_t>(
      jsonx::count(jsonx::at(usage, "cache_read_input_tokens")).value_or(0));
  const auto write = static_cast<std::uint32_t>(
      jsonx::count(jsonx::at(usage, "cache_creation_input_tokens")).value_or(0));
  Usage u;
  // The cache counts are parts of the prompt, not extras beside it: input 10, read 200 and write
  // 30 give a prompt of 240, with cached_tokens 200.
  u.prompt_tokens = static_cast<std::uint32_t>(*input) + read + write;
  u.completion_tokens = static_cast<std::uint32_t>(*out);
  u.cached_tokens = read;
  u.cache_write_tokens = write;
  u.measured = true;
  return u;
}

}  // namespace vok_model::stream
