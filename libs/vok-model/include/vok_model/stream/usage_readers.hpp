// Usage from the vendors' usage objects.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "vok_model/usage.hpp"

namespace vok_model::stream {

// Chat completions: a usage only when "prompt_tokens" and "completion_tokens" are both
// counts; cached tokens from "prompt_tokens_details"."cached_tokens".
std::optional<Usage> openai_usage(const nlohmann::ordered_json& usage);

// Anthropic: prompt = input + cache reads + cache writes; `output` overrides
// "output_tokens". Zero and unmeasured when the input or output count is missing.
Usage anthropic_usage(const nlohmann::ordered_json& usage, std::optional<std::uint32_t> output);

}  // namespace vok_model::stream
