// The token estimate used wherever a provider gave no counts: characters (Unicode scalar
// values, not bytes) divided by four, rounded up, computed in single precision and
// saturating at the largest 32-bit count.
#pragma once

#include <cstdint>
#include <string_view>

namespace vok_model {

std::uint32_t estimate_tokens(std::string_view text);
// The same estimate for a text of `chars` characters.
std::uint32_t estimate_tokens_for_chars(std::uint64_t chars);
// Unicode scalar values in a UTF-8 text.
std::uint64_t count_chars(std::string_view text);

}  // namespace vok_model
