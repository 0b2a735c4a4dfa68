// Tool-call arguments that arrive as text: empty or blank text is an empty object,
// anything else must be exactly one JSON value (white space around it allowed).
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vok_model/provider.hpp"

namespace vok_model::stream {

// Malformed {provider, "arguments for `<tool>` are not valid JSON (<error>)"} on failure.
Result<nlohmann::ordered_json> parse_args(std::string_view provider, std::string_view tool,
                                          std::string_view text);

}  // namespace vok_model::stream
