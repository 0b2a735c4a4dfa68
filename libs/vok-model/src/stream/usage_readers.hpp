// Usage from the vendors' usage objects.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "vok_model/usage.hpp"

namespace vok_model::stream {

// Chat completions: a usage only when "prompt_tokens" and "completion_tokens" are both
// counts; cached tokens from "prompt_tokens_details"."cached_tokens". Every count keeps
// its low 32 bits.
std::optional<Usage> openai_usage(const nlohmann::ordered_json& usage);
// The same, read through a node of a parsed event (see doc_access.hpp).
template <class Node>
std::optional<Usage> openai_usage_at(const Node& usage) {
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

// Anthropic: prompt = input + cache reads + cache writes; `output` overrides
// "output_tokens". Zero and unmeasured when the input or output count is missing.
Usage anthropic_usage(const nlohmann::ordered_json& usage, std::optional<std::uint32_t> output);

}  // namespace vok_model::stream
