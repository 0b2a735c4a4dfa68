// Text helpers of the adapters: trimming Unicode white space, prefixes by character,
// replacing every occurrence.
#include "text_util.hpp"

#include "vok_core/text/utf8.hpp"

namespace vok_model::text {

namespace {

bool is_white(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The white space of ASCII, tested on a byte below 0x80 (always a whole character).
bool is_ascii_white(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Length in bytes of the scalar that ends at s[end-1].
std::size_t last_scalar_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}

}  // namespace

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (const auto b = static_cast<unsigned char>(s[i]); b < 0x80) {
      if (!is_ascii_white(b)) break;
      ++i;
      continue;
    }
    std::size_t j = i;
    if (!is_white(vok_core::text::next_scalar(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    if (const auto b = static_cast<unsigned char>(s[end - 1]); b < 0x80) {
      if (!is_ascii_white(b)) break;
      --end;
      continue;
    }
    const std::size_t start = last_scalar_start(s, end);
    std::size_t j = start;
    const char32_t c = vok_core::text::next_scalar(s, j);
    if (j != end || !is_white(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) vok_core::text::next_scalar(s, i);
  return s.substr(0, i);
}

std::string replace_all(std::string_view s, std::string_view needle, std::string_view with) {
  std::string out;
  if (needle.empty()) return std::string(s);
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = s.find(needle, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(with);
    pos = hit + needle.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace vok_model::text
