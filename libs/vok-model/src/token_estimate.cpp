// The token estimate: Unicode scalar values divided by four, rounded up.
#include "vok_model/token_estimate.hpp"

#include <cmath>
#include <limits>

#include "vok_core/text/utf8.hpp"

namespace vok_model {

std::uint64_t count_chars(std::string_view text) {
  return vok_core::text::scalar_count(text);
}

std::uint32_t estimate_tokens_for_chars(std::uint64_t chars) {
  const float quarter = static_cast<float>(chars) * 0.25f;
  const float up = std::ceil(quarter);
  if (up >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(up);
}

std::uint32_t estimate_tokens(std::string_view text) {
  return estimate_tokens_for_chars(count_chars(text));
}

}  // namespace vok_model
