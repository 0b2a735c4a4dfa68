// The form in which locator text clauses and application-name queries compare texts:
// directional marks dropped, white space trimmed and runs of it made one space, letters in
// lower case (ASCII directly, others by their full Unicode lower-case mapping, which may
// lengthen the text). No normalisation form, no length limit; never fails.
#pragma once

#include <string>
#include <string_view>

namespace drovik_core::search_text {

std::string normalize(std::string_view text);

// Whether `c` is one of the directional formatting characters both `normalize` and the
// application-name match drop: U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069.
constexpr bool is_directional_mark(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace drovik_core::search_text
