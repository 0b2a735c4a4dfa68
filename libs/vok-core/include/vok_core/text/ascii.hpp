// ASCII-only helpers for protocol texts (header names, level names, environment variable
// names, reserved file names), where only the 26 ASCII letters change case and only ASCII
// white space counts. Bytes of 0x80 and above are left as they are, so UTF-8 passes
// through unchanged. For what people write, use unicode.hpp instead.
#pragma once

#include <string>
#include <string_view>

namespace vok_core::text {

// Space, tab, line feed, vertical tab, form feed and carriage return (C's isspace).
inline constexpr std::string_view kAsciiWhiteSpace = " \t\n\v\f\r";

constexpr bool is_ascii_white_space(char c) {
  return kAsciiWhiteSpace.find(c) != std::string_view::npos;
}

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
constexpr char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// Equal after ASCII lower-casing.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// `s` without the bytes of `chars` at its start, end or both (ASCII white space by default).
std::string_view trim_ascii_start(std::string_view s, std::string_view chars = kAsciiWhiteSpace);
std::string_view trim_ascii_end(std::string_view s, std::string_view chars = kAsciiWhiteSpace);
std::string_view trim_ascii(std::string_view s, std::string_view chars = kAsciiWhiteSpace);

}  // namespace vok_core::text
