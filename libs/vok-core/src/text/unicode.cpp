// Unicode character classes, white-space splitting and trimming, and locale-independent
// lower-casing. White_Space is a fixed set of 25 code points (stable since Unicode 6.3), so
// it is tabled here rather than asked of ICU for every character; the other classes and the
// case mapping come from ICU.
#include "vok_core/text/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "vok_core/text/ascii.hpp"
#include "vok_core/text/runs.hpp"
#include "vok_core/text/upper_first.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_core::text {

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_alphanumeric(char32_t c) {
  // ASCII answered directly (the common case of every word splitter): its only alphabetic
  // characters are the Latin letters and its only numbers the decimal digits.
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  const auto cp = static_cast<UChar32>(c);
  if (u_isUAlphabetic(cp)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::size_t white_space_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const Decoded d = decode_at(s, i);
  return d.valid && is_white_space(d.value) ? d.length : 0;
}

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) return ascii_lower(s);
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string upper_first(std::string_view s) {
  if (s.empty()) return {};
  std::size_t i = 0;
  const char32_t first = next_scalar(s, i);
  std::string out;
  if (first < 0x80) {
    out.push_back(ascii_upper(static_cast<char>(first)));
  } else {
    icu::UnicodeString u(static_cast<UChar32>(first));
    u.toUpper(icu::Locale::getRoot());
    u.toUTF8String(out);
  }
  out.append(s.substr(i));
  return out;
}

namespace {

// The runs of `s` between characters for which `split_at` holds, without empty runs.
template <class Pred>
std::vector<std::string_view> split_at(std::string_view s, Pred is_split) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t c = next_scalar(s, i);
    if (is_split(c)) {
      if (in_word) words.push_back(s.substr(start, at - start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = at;
    }
  }
  if (in_word) words.push_back(s.substr(start));
  return words;
}

}  // namespace

std::vector<std::string_view> split_white_space(std::string_view s) {
  return split_at(s, [](char32_t c) { return is_white_space(c); });
}

std::vector<std::string_view> split_alphanumeric(std::string_view s) {
  std::vector<std::string_view> words;
  for_each_alphanumeric_run(s, [&](std::string_view w) { words.push_back(w); });
  return words;
}

namespace {

// A byte that is neither white space nor part of a longer character: every white space
// character starts with a byte up to 0x20 or above 0x7F and ends with one of those, so text
// that starts (ends) with such a byte has nothing to trim there. Streamed events are trimmed
// hundreds of thousands of times an answer and almost never hold white space at either end.
bool plain_visible(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b < 0x80;
}

bool ascii_white_space(char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

}  // namespace

std::string_view trim_start_white_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && ascii_white_space(s[i])) ++i;
  if (i == s.size() || plain_visible(s[i])) return s.substr(i);
  while (std::size_t n = white_space_at(s, i)) i += n;
  return s.substr(i);
}

std::string_view trim_end_white_space(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0 && ascii_white_space(s[end - 1])) --end;
  if (end == 0 || plain_visible(s[end - 1])) return s.substr(0, end);
  while (end > 0) {
    // White space is at most three bytes long; step back to the start of the last one.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const std::size_t n = white_space_at(s, start);
    if (n == 0 || start + n != end) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) {
  return trim_end_white_space(trim_start_white_space(s));
}

}  // namespace vok_core::text
