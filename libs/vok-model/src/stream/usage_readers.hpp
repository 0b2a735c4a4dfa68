// Usage from the vendors' usage objects.
#pragma once

#include <cstdint>
#include <optional>

#include "vok_core/json/doc.hpp"
#include "vok_model/usage.hpp"

namespace vok_model::stream {

// Chat completions: a usage only when "prompt_tokens" and "completion_tokens" are both
// counts; cached tokens from "prompt_tokens_details"."cached_tokens".
std::optional<Usage> openai_usage(const nlohmann::ordered_json& usage);
// The same, read from node `node` of a parsed document.
std::optional<Usage> openai_usage(const vok_core::json::Doc& doc, std::uint32_t node);

// Anthropic: prompt = input + cache reads + cache writes; `output` overrides
// "output_tokens". Zero and unmeasured when the input or output count is missing.
Usage anthropic_usage(const nlohmann::ordered_json& usage, std::optional<std::uint32_t> output);

}  // namespace vok_model::stream
