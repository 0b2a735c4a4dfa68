// The token estimate: Unicode scalar values divided by four, rounded up.
#include "vok_model/token_estimate.hpp"

#include <cmath>
#include <limits>

namespace vok_model {

std::uint64_t count_chars(std::string_view text) {
  std::uint64_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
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
