// Tool-call arguments given as text, parsed as one JSON value.
#include "stream/parse_args.hpp"

#include "vok_core/json/codec.hpp"
#include "vok_core/text/unicode.hpp"

namespace vok_model::stream {

Result<nlohmann::ordered_json> parse_args(std::string_view provider, std::string_view tool,
                                          std::string_view text) {
  // This comes before the parser because text without a value is not JSON and would otherwise end
  // as a Malformed error.
  if (vok_core::text::trim_white_space(text).empty()) return nlohmann::ordered_json::object();
  auto v = vok_core::json::parse(text);
  if (!v)
    return std::unexpected(ProviderError::Malformed{
        std::string(provider),
        fmt::format("arguments for `{}` are not valid JSON ({})", tool, v.error().message())});
  // The value may be of any JSON type: the text `3` gives the number 3, not an object.
  return std::move(*v);
}

}  // namespace vok_model::stream
