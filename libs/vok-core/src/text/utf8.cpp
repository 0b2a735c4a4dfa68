// UTF-8 validity, encoding and the lossy conversion (one U+FFFD per maximal subpart), with
// an eight-bytes-at-a-time skip over ASCII, which most of the system's text is.
#include "vok_core/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vok_core::text {

namespace {

// The index of the first byte at or after `i` that is not ASCII, or s.size().
std::size_t skip_ascii(std::string_view s, std::size_t i) {
  while (i + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// The index of the first ill-formed sequence, or s.size() when there is none.
std::size_t first_invalid(std::string_view s) {
  std::size_t i = skip_ascii(s, 0);
  while (i < s.size()) {
    const Decoded d = decode_at(s, i);
    if (!d.valid) return i;
    i = skip_ascii(s, i + d.length);
  }
  return s.size();
}

}  // namespace

bool valid_utf8(std::string_view s) {
  return first_invalid(s) == s.size();
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string lossy_utf8(std::string_view bytes) {
  std::size_t i = first_invalid(bytes);
  std::string out(bytes.substr(0, i));
  if (i == bytes.size()) return out;
  out.reserve(bytes.size() + 2);
  while (i < bytes.size()) {
    const Decoded d = decode_at(bytes, i);
    if (d.valid)
      out.append(bytes.substr(i, d.length));
    else
      out.append(kReplacementUtf8);
    i += d.length;
  }
  return out;
}

std::string_view prefix_at_boundary(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += decode_at(s, i).length;
  return s.substr(0, i);
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

char32_t char_before(std::string_view s, std::size_t pos) {
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
    --start;
  const Decoded d = decode_at(s, start);
  return start + d.length == pos ? d.value : kReplacement;
}

}  // namespace vok_core::text
