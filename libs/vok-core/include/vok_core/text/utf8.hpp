// UTF-8 helpers: validation, encoding, decoding one scalar value at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vok_core::text {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool valid_utf8(std::string_view s);

// Appends the UTF-8 encoding of a scalar value.
void append_utf8(std::string& out, char32_t cp);

// Decodes the scalar value starting at s[i] and advances i past it. Ill-formed input
// yields U+FFFD and advances by one byte.
char32_t next_scalar(std::string_view s, std::size_t& i);

// Replaces each ill-formed sequence of `bytes` by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The longest prefix of `s` of at most `max_bytes` bytes that ends on a character boundary.
std::string_view prefix_at_boundary(std::string_view s, std::size_t max_bytes);

}  // namespace vok_core::text
