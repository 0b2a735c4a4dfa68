// UTF-8: validity, decoding one scalar value at a time, encoding, and the one lossy
// conversion of the system.
//
// Well-formed means the Unicode standard's table of well-formed byte sequences: no overlong
// forms, no encoded surrogates (U+D800 to U+DFFF), nothing above U+10FFFF. An ill-formed
// sequence is measured by its maximal subpart: the longest prefix that could still begin a
// well-formed sequence, and at least one byte. "a\xE2\x82z" therefore holds one ill-formed
// sequence ("\xE2\x82"), and "\xC0\xAF" two (C0 can never begin one). Every decoder and the
// lossy conversion here count the same way, so one bad sequence is one U+FFFD everywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vok_core::text {

inline constexpr char32_t kReplacement = U'\uFFFD';
// U+FFFD encoded in UTF-8.
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// One decoding step: the scalar value and its length in bytes, or, for an ill-formed
// sequence, `valid` false, U+FFFD and the length of its maximal subpart.
struct Decoded {
  char32_t value;
  std::size_t length;
  bool valid;
};

// Decodes the sequence starting at s[pos]; pos must be below s.size().
inline Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // the range allowed for the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kReplacement, 1, false};  // a continuation byte, C0, C1 or F5 to FF
  }
  std::size_t length = 1;
  for (std::size_t k = 0; k < need; ++k, ++length) {
    if (pos + length >= s.size()) return {kReplacement, length, false};
    const unsigned char b = byte(pos + length);
    if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) return {kReplacement, length, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, length, true};
}

// True when `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);

// Appends the UTF-8 encoding of a scalar value.
void append_utf8(std::string& out, char32_t cp);

// Decodes the scalar value starting at s[i] and advances i past it; an ill-formed sequence
// gives U+FFFD and advances past its maximal subpart.
inline char32_t next_scalar(std::string_view s, std::size_t& i) {
  const Decoded d = decode_at(s, i);
  i += d.length;
  return d.value;
}

// The lossy conversion: `bytes` with each ill-formed sequence replaced by one U+FFFD. Text
// that enters the system from outside (process output, files, network bodies) goes
// through this once, where it becomes text the system keeps.
std::string lossy_utf8(std::string_view bytes);

// The longest prefix of `s` of at most `max_bytes` bytes that ends on a character boundary.
std::string_view prefix_at_boundary(std::string_view s, std::size_t max_bytes);

// The first `n` scalar values of `s` (an ill-formed sequence counts as one).
std::string_view first_chars(std::string_view s, std::size_t n);

// The number of scalar values of well-formed `s`, counted without decoding: every byte that
// does not continue a sequence counts one.
std::size_t scalar_count(std::string_view s);

// The character that ends just before byte `pos` (0 < pos <= s.size()): the sequence that
// begins at most three bytes back and ends exactly at `pos`, else U+FFFD.
char32_t char_before(std::string_view s, std::size_t pos);

}  // namespace vok_core::text
