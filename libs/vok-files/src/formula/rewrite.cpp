// Moving a formula's relative references and following a sheet's new name, token by token.
#include "vok_files/formula/rewrite.hpp"

#include <algorithm>
#include <optional>

#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_files/formula/lexer.hpp"
#include "vok_files/model/rules.hpp"

namespace vok_files::formula {

namespace {

bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The reference text moved, or none when it keeps its text.
// `a` + `b` of two decimal texts without leading zeros.
std::string decimal_sum(std::string_view a, std::string_view b) {
  // Digits are collected lowest first and reversed at the end. The loop runs one step further
  // while a carry is left: 95 + 7 gives 2, then 0, then the last carry 1, so "102". Working on
  // text keeps rows of more digits than an integer type holds exact.
  std::string out;
  int carry = 0;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
    int d = carry;
    if (i < a.size()) d += a[a.size() - 1 - i] - '0';
    if (i < b.size()) d += b[b.size() - 1 - i] - '0';
    out.push_back(static_cast<char>('0' + d % 10));
    carry = d / 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// `a` - `b` of two decimal texts without leading zeros, `a` the larger.
std::string decimal_difference(std::string_view a, std::string_view b) {
  std::string out;
  int borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // `d` runs from -10 to 9, which is why 10 is added before the remainder is taken. For 100 - 7
    // the digits come out as 3, 9, 0; the zeros at the back are the leading zeros of the result
    // and are dropped, leaving "93". A borrow left after the last digit is lost, so `a` must not
    // be the smaller number.
    int d = a[a.size() - 1 - i] - '0' - borrow;
    if (i < b.size()) d -= b[b.size() - 1 - i] - '0';
    borrow = d < 0 ? 1 : 0;
    out.push_back(static_cast<char>('0' + (d + 10) % 10));
  }
  while (out.size() > 1 && out.back() == '0') out.pop_back();
  std::reverse(out.begin(), out.end());
  return out;
}

// The written row number moved by `offset`, in decimal without leading zeros, however many
// digits it has; none when it would land below row 1.
std::optional<std::string> moved_row(std::string_view digits, std::int64_t offset) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // The negation is done on the unsigned type because the smallest `std::int64_t` has no positive
  // counterpart and negating it as signed would overflow.
  const std::uint64_t magnitude =
      offset < 0 ? 0 - static_cast<std::uint64_t>(offset) : static_cast<std::uint64_t>(offset);
  const std::string by = std::to_string(magnitude);
  if (offset >= 0) {
    std::string sum = decimal_sum(digits, by);
    // The sum is "0" only for a written row 0 with no offset, which is not a row either.
    if (sum == "0") return std::nullopt;
    return sum;
  }
  // Below row 1 unless the row is larger than the offset's size.
  const bool larger = digits.size() != by.size() ? digits.size() > by.size() : digits > by;
  // Without leading zeros the longer text is the larger number, and texts of equal length compare
  // like numbers. Row 5 moved by -5 would be row 0, so equal values count as not larger; row 12
  // moved by -3 passes and gives "9".
  if (!larger) return std::nullopt;
  std::string difference = decimal_difference(digits, by);
  return difference;
}

// Reads an optional `$`, letters, then an optional `$` and digits, and writes them again with the
// parts that have no `$` moved. With 2 rows and 3 columns, B7 becomes E9 and $B7 becomes $B9. A
// text of letters alone is taken as a column. None tells `shift` to leave the text as it stands.
std::optional<std::string> moved(std::string_view text, std::int64_t rows, std::int64_t cols) {
  std::size_t i = 0;
  const bool col_anchor = i < text.size() && text[i] == '$';
  if (col_anchor) ++i;
  const std::size_t letters_start = i;
  while (i < text.size() && ascii_alpha(text[i])) ++i;
  const std::string_view letters = text.substr(letters_start, i - letters_start);
  if (letters.empty()) return std::nullopt;
  bool row_anchor = false;
  std::optional<std::string_view> row;
  if (i < text.size()) {
    if (text[i] == '$') {
      row_anchor = true;
      ++i;
    }
    const std::size_t digits_start = i;
    while (i < text.size() && ascii_digit(text[i])) ++i;
    // The digits must be there and must reach the end of the text, so "A$" and "A1B" are not
    // references.
    if (i == digits_start || i != text.size()) return std::nullopt;
    row = text.substr(digits_start);
  }
  // A longer run of letters is taken as an ordinary name, not as a column.
  if (letters.size() > 3) return std::nullopt;
  const auto col = col_index(letters);
  if (!col) return std::nullopt;
  const std::int64_t new_col = static_cast<std::int64_t>(*col) + (col_anchor ? 0 : cols);
  // Column names are made from 32 bits: a column past them would be written as another one.
  if (new_col < 0 || new_col > 0xFFFFFFFFll) return std::nullopt;
  std::string out = col_anchor ? "$" : "";
  out += model::col_name(static_cast<std::uint32_t>(new_col));
  if (row) {
    // An anchored row also passes through `moved_row`, with offset 0, so its leading zeros go as
    // well: A$007 is written back with $7.
    const auto new_row = moved_row(*row, row_anchor ? 0 : rows);
    if (!new_row) return std::nullopt;
    if (row_anchor) out += '$';
    out += *new_row;
  }
  return out;
}

// Tells whether a name can stand before `!` without quotes: not empty, no ASCII digit in front,
// and nothing but letters, digits and `_`, in Unicode's sense. Bytes that do not decode also make
// it false, so such a name gets quoted.
bool bare_sheet_name(std::string_view name) {
  if (name.empty() || ascii_digit(name.front())) return false;
  for (std::size_t i = 0; i < name.size();) {
    const auto d = vok_core::text::decode_at(name, i);
    if (!d.valid || (d.value != U'_' && !vok_core::text::is_alphanumeric(d.value))) return false;
    i += d.length;
  }
  return true;
}

// Inside quotes an apostrophe is doubled so that it does not end the name: Bob's becomes 'Bob''s'.
std::string written_sheet_name(std::string_view name) {
  if (bare_sheet_name(name)) return std::string(name);
  std::string out = "'";
  for (char c : name) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace

// Copies the formula through and replaces only the references that move. `copied` is the end of
// the source text already dealt with, so spaces, strings and operators between references come out
// exactly as written. A formula that does not lex is returned unchanged.
std::string shift(std::string_view formula, std::int64_t rows, std::int64_t cols) {
  const auto tokens = lex(formula);
  if (!tokens) return std::string(formula);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t k = 0; k < tokens->size(); ++k) {
    const Lexed& l = (*tokens)[k];
    if (l.token.type != T::Type::Name) continue;
    // A name before an opening parenthesis is a function. The test is needed because one such as
    // LOG10 has the shape of a cell reference, column LOG and row 10.
    const bool call = k + 1 < tokens->size() && (*tokens)[k + 1].token.type == T::Type::Open;
    if (call) continue;
    const std::string& text = l.token.text;
    const bool has_digit =
        std::any_of(text.begin(), text.end(), [](char c) { return ascii_digit(c); });
    // Letters alone are a column only beside a colon, as in B:D. Elsewhere a short name such as
    // TAX would otherwise be moved as if it were one.
    const bool by_colon = (k > 0 && (*tokens)[k - 1].token.type == T::Type::Colon) ||
                          (k + 1 < tokens->size() && (*tokens)[k + 1].token.type == T::Type::Colon);
    if (!has_digit && !by_colon) continue;
    const auto replacement = moved(text, rows, cols);
    if (!replacement) continue;
    // The token's text leaves out the sheet, so counting back from the end finds where the
    // reference itself starts. In Data!B2 only B2 is replaced, and the sheet prefix is copied with
    // the text before it.
    const std::size_t ref_start = l.end - text.size();
    out.append(formula.substr(copied, ref_start - copied));
    out += *replacement;
    copied = l.end;
  }
  out.append(formula.substr(copied));
  return out;
}

// Goes through the tokens as `shift` does, but replaces the sheet prefix and keeps the reference.
// Renaming Data to Q1 Sales turns Data!B2*2 into 'Q1 Sales'!B2*2. References that name no sheet
// are left alone, and the old name matches without regard to ASCII case.
std::string rename_sheet(std::string_view formula, std::string_view old_name,
                         std::string_view new_name) {
  const auto tokens = lex(formula);
  if (!tokens) return std::string(formula);
  const std::string written = written_sheet_name(new_name);
  std::string out;
  std::size_t copied = 0;
  for (const Lexed& l : *tokens) {
    if (l.token.type != T::Type::Name || !l.token.sheet) continue;
    const std::string& sheet = *l.token.sheet;
    if (sheet.size() != old_name.size() ||
        !vok_core::text::equals_ignore_ascii_case(sheet, old_name))
      continue;
    // Copying stops at the token's start, not at its reference, so the old prefix goes together
    // with any quotes around it.
    out.append(formula.substr(copied, l.start - copied));
    out += written + "!" + l.token.text;
    copied = l.end;
  }
  out.append(formula.substr(copied));
  return out;
}

}  // namespace vok_files::formula
