// White-space trimming, word splitting and the line walk used across the diagram model.
// White space is the Unicode White_Space property; ASCII is decided without a table look-up
// since diagram sources are almost all ASCII.
#include "diagram/scan.hpp"

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_tools::diagram::scan {

namespace {

// Index of the first scalar at or after `i` that is not white space.
std::size_t skip_white(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    std::size_t j = i;
    if (!is_white(vok_core::text::next_scalar(s, j))) break;
    i = j;
  }
  return i;
}

// Index of the first white-space scalar at or after `i`.
std::size_t skip_word(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    std::size_t j = i;
    if (is_white(vok_core::text::next_scalar(s, j))) break;
    i = j;
  }
  return i;
}

}  // namespace

bool is_white(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return vok_core::text::is_white_space(c);
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return vok_core::text::is_alphanumeric(c);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (word == w) return true;
  return false;
}

std::string_view trim_start(std::string_view s) {
  return vok_core::text::trim_start_white_space(s);
}

std::string_view trim_end(std::string_view s) {
  return vok_core::text::trim_end_white_space(s);
}

std::string_view trim(std::string_view s) {
  return trim_end(trim_start(s));
}

std::string_view word_at(std::string_view s, std::size_t n) {
  std::size_t i = skip_white(s, 0);
  while (i < s.size()) {
    const std::size_t end = skip_word(s, i);
    if (n == 0) return s.substr(i, end - i);
    --n;
    i = skip_white(s, end);
  }
  return {};
}

std::string_view first_word(std::string_view s) {
  return word_at(s, 0);
}

std::size_t count_words(std::string_view s, std::size_t limit) {
  std::size_t n = 0;
  std::size_t i = skip_white(s, 0);
  while (i < s.size() && n < limit) {
    ++n;
    i = skip_white(s, skip_word(s, i));
  }
  return n;
}

bool Lines::next(std::string_view& line) {
  if (pos_ >= text_.size()) return false;
  const std::size_t lf = text_.find('\n', pos_);
  if (lf == std::string_view::npos) {
    line = text_.substr(pos_);
    pos_ = text_.size();
    return true;
  }
  line = text_.substr(pos_, lf - pos_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos_ = lf + 1;
  return true;
}

}  // namespace vok_tools::diagram::scan
