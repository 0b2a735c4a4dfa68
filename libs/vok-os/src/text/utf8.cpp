/*
 * Turns UTF-8 bytes into code points and back, without ever failing outright on bad input.
 * Validation and lossy conversion both walk the text with decode_at, moving on by the length it
 * reports, which is at least 1 even for bad bytes, so the loops end. The lossy conversion copies
 * valid sequences as they are and encodes a replacement for the rest.
 */
#include "text/utf8.hpp"

namespace vok_os::text {

// pos must be less than text.size(), as the first byte is read unchecked. For E2 82 AC, cp goes
// from 0x2 to 0x82 to 0x20AC.
CodePoint decode_at(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // The narrowed second byte rejects overlong forms: E0 9F BF would spell U+07FF, which fits in
    // two bytes. For F4 the upper limit stops at U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t len = 1;
  for (std::size_t i = 0; i < need; ++i) {
    if (pos + len >= text.size()) return {0xFFFD, len, false};
    unsigned char b = byte(pos + len);
    unsigned char min = i == 0 ? lo : 0x80, max = i == 0 ? hi : 0xBF;
    // The offending byte is not counted, so it is decoded afresh: E2 82 41 gives an invalid step
    // of length 2, then a valid 'A'.
    if (b < min || b > max) return {0xFFFD, len, false};
    cp = (cp << 6) | (b & 0x3F);
    ++len;
  }
  return {cp, len, true};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto cp = decode_at(text, i);
    if (!cp.valid) return false;
    i += cp.length;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess, since one invalid byte grows to three (EF BF BD).
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto cp = decode_at(bytes, i);
    if (cp.valid)
      out.append(bytes.substr(i, cp.length));
    else
      append_utf8(out, 0xFFFD);
    i += cp.length;
  }
  return out;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace vok_os::text
