// Small text scanners shared by the diagram model and its validation: Unicode white-space
// trimming and word splitting, and a walk over the lines of a text.
//
// Lines are split at line feeds; a carriage return right before a line feed belongs to the
// break. A final line feed ends the last line rather than starting an empty one, so "a\nb\n"
// has two lines and the empty text has none.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vok_tools::diagram::scan {

bool is_white(char32_t c);
// A letter or digit in the Unicode sense (Alphabetic, or a numeric category).
bool is_alphanumeric(char32_t c);

std::string ascii_lower(std::string_view s);
bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// The first whitespace-separated word of `s` (empty when there is none).
std::string_view first_word(std::string_view s);
// The n-th (0-based) whitespace-separated word of `s`, or empty.
std::string_view word_at(std::string_view s, std::size_t n);
// How many whitespace-separated words `s` holds, counting at most `limit`.
std::size_t count_words(std::string_view s, std::size_t limit);

// Walks the lines of a text: `while (lines.next(line)) ...`.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  bool next(std::string_view& line);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace vok_tools::diagram::scan
