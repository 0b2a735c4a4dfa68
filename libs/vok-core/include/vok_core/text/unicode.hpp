// Unicode character classes and case mapping (ICU underneath) for the texts the system
// derives from what people and models write: word splitting, white-space trimming, folding.
// Ill-formed UTF-8 in the input counts as U+FFFD (see utf8.hpp), which is neither white
// space nor alphanumeric.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vok_core::text {

// The White_Space property (so a no-break space counts, a zero-width space does not).
bool is_white_space(char32_t c);
// Alphabetic property, or a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// The length in bytes of the White_Space character that starts at s[i], or 0 when the
// character there is not white space (or i is not at the start of a character).
std::size_t white_space_at(std::string_view s, std::size_t i);

// Full Unicode lower-case mapping, independent of any locale.
std::string to_lower(std::string_view s);

// The words of `s` split at runs of white space, without empty words.
std::vector<std::string_view> split_white_space(std::string_view s);
// The runs of alphanumeric characters of `s` (split at every other character), without
// empty runs.
std::vector<std::string_view> split_alphanumeric(std::string_view s);

std::string_view trim_start_white_space(std::string_view s);
std::string_view trim_end_white_space(std::string_view s);
// White space trimmed from both ends.
std::string_view trim_white_space(std::string_view s);

}  // namespace vok_core::text
