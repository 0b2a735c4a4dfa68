// Formula text to tokens with their byte spans. A formula is stored without its leading "=";
// the spans let the rewriters (rewrite.hpp) replace references in place and keep every
// other character as it was written. Text the lexer does not read gives no tokens at all:
// such a formula is simply left out of recalculation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vok_files::formula {

struct T {
  enum class Type : std::uint8_t { Num, Str, Name, Op, Open, Close, Sep, Colon };
  Type type = Type::Num;
  double num = 0;                    // Num
  std::string text;                  // Str: the text; Name: the reference or name; Op: the operator
  std::optional<std::string> sheet;  // Name: the sheet prefix, quotes removed

  friend bool operator==(const T& a, const T& b) {
    return a.type == b.type && a.num == b.num && a.text == b.text && a.sheet == b.sheet;
  }
};

// A token and its span [start, end) in the formula text; a Name's span starts at its sheet
// prefix (the opening quote when quoted).
struct Lexed {
  T token;
  std::size_t start = 0;
  std::size_t end = 0;
};

std::optional<std::vector<Lexed>> lex(std::string_view text);

// The 0-based index of bare column letters ("$aa" -> 26, "ZZZ" -> 18277); none for anything
// but 1 to 3 letters.
std::optional<std::uint32_t> col_index(std::string_view text);

}  // namespace vok_files::formula
