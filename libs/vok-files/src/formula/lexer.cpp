// The formula lexer: one forward pass, spans in bytes.
#include "vok_files/formula/lexer.hpp"

#include <charconv>
#include <cmath>

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_files::formula {

namespace {

// Plain range checks keep the locale out of it, and bytes from 0x80 up, which are negative where
// char is signed, simply fail the test.
bool digit(char c) {
  return c >= '0' && c <= '9';
}
bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Other blanks, such as a vertical tab or a no-break space, are not skipped and make lex() reject
// the formula.
bool lexer_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The end of the identifier run starting at `i`: Unicode letters and digits, "$", "." and "_".
std::size_t identifier_end(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x80) {
      const char c = s[i];
      if (digit(c) || ascii_letter(c) || c == '$' || c == '.' || c == '_') {
        ++i;
        continue;
      }
      break;
    }
    // Bytes from 0x80 up are decoded as whole code points and skipped by their full length, so a
    // run never ends inside a UTF-8 sequence.
    const auto d = vok_core::text::decode_at(s, i);
    if (!d.valid || !vok_core::text::is_alphanumeric(d.value)) break;
    i += d.length;
  }
  return i;
}

// "$", ASCII digits and ASCII letters: what follows a bare sheet name's "!".
std::size_t reference_end(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == '$' || digit(s[i]) || ascii_letter(s[i]))) ++i;
  return i;
}

T token(T::Type type, std::string text = {}) {
  T t;
  t.type = type;
  t.text = std::move(text);
  return t;
}

}  // namespace

// Returns nullopt as soon as anything cannot be read. Empty or all-blank input gives an empty list
// instead, which parse() then rejects. Spans are half-open, from `start` to `i`, and include
// quotes and sheet prefixes.
std::optional<std::vector<Lexed>> lex(std::string_view s) {
  std::vector<Lexed> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    const std::size_t start = i;
    // Blanks leave no token, so "SUM (A1)" reaches the parser as a name directly followed by "(".
    if (lexer_space(c)) {
      ++i;
      continue;
    }
    if (c == '"') {
      std::string text;
      ++i;
      while (true) {
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '"') {
          // A doubled quote stands for one quote and does not end the string: "a""b" yields a"b.
          // Running out of input before the closing quote fails the lex.
          if (i + 1 < s.size() && s[i + 1] == '"') {
            text += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        text += s[i++];
      }
      out.push_back({token(T::Type::Str, std::move(text)), start, i});
      continue;
    }
    // This test comes before the identifier branch, so a run that starts with a digit is always a
    // number first: "2x" gives the number 2, then the name x.
    if (digit(c) || (c == '.' && i + 1 < s.size() && digit(s[i + 1]))) {
      while (i < s.size() && (digit(s[i]) || s[i] == '.')) ++i;
      if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        // The exponent is probed with `j` and taken only if a digit follows. "1e+5" is one
        // literal, while "2e" leaves `i` at the "e", which becomes a name.
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        if (j < s.size() && digit(s[j])) {
          while (j < s.size() && digit(s[j])) ++j;
          i = j;
        }
      }
      const std::string_view literal = s.substr(start, i - start);
      double value = 0;
      auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
      // from_chars leaves `value` untouched when out of range, so it is set here by the exponent's
      // sign: 1e400 becomes infinity, 1e-400 becomes 0.
      if (ec == std::errc::result_out_of_range) {
        // Too large reads as infinity, too small as zero, as a float parser rounds them.
        const bool tiny = literal.find("e-") != std::string_view::npos ||
                          literal.find("E-") != std::string_view::npos;
        value = tiny ? 0.0 : HUGE_VAL;
      } else if (ec != std::errc() || end != literal.data() + literal.size()) {
        return std::nullopt;  // such as 1.2.3
      }
      T t = token(T::Type::Num);
      t.num = value;
      out.push_back({std::move(t), start, i});
      continue;
    }
    if (c == '\'') {
      std::string sheet;
      ++i;
      while (true) {
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '\'') {
          if (i + 1 < s.size() && s[i + 1] == '\'') {
            sheet += '\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        sheet += s[i++];
      }
      // Single quotes only ever introduce a sheet name, so "!" and a non-empty name must follow,
      // as in 'My Sheet'!A1.
      if (i >= s.size() || s[i] != '!') return std::nullopt;
      ++i;
      const std::size_t end = identifier_end(s, i);
      if (end == i) return std::nullopt;
      T t = token(T::Type::Name, std::string(s.substr(i, end - i)));
      t.sheet = std::move(sheet);
      i = end;
      out.push_back({std::move(t), start, i});
      continue;
    }
    if (const std::size_t end = identifier_end(s, i); end > i) {
      std::string run(s.substr(i, end - i));
      i = end;
      // The run turns out to be a sheet name once "!" follows: Sheet1!A1 gives text "A1" with
      // sheet "Sheet1". Without "!", `sheet` stays unset, which is how the parser tells calls and
      // TRUE/FALSE from references.
      if (i < s.size() && s[i] == '!') {
        ++i;
        const std::size_t ref_end = reference_end(s, i);
        T t = token(T::Type::Name, std::string(s.substr(i, ref_end - i)));
        t.sheet = std::move(run);
        i = ref_end;
        out.push_back({std::move(t), start, i});
      } else {
        out.push_back({token(T::Type::Name, std::move(run)), start, i});
      }
      continue;
    }
    // Two-character operators are tried before the single ones; otherwise "<=" would split into
    // "<" and "=".
    if (i + 1 < s.size()) {
      const std::string_view two = s.substr(i, 2);
      if (two == "<=" || two == ">=" || two == "<>") {
        i += 2;
        out.push_back({token(T::Type::Op, std::string(two)), start, i});
        continue;
      }
    }
    switch (c) {
      case '%':
      case '&':
      case '*':
      case '+':
      case '-':
      case '/':
      case '<':
      case '=':
      case '>':
      case '^':
        out.push_back({token(T::Type::Op, std::string(1, c)), start, ++i});
        continue;
      case '(':
        out.push_back({token(T::Type::Open), start, ++i});
        continue;
      case ')':
        out.push_back({token(T::Type::Close), start, ++i});
        continue;
      case ',':
      // Both separators give the same token, so the parser accepts "," and ";" alike, even mixed
      // in one call.
      case ';':
        out.push_back({token(T::Type::Sep), start, ++i});
        continue;
      case ':':
        out.push_back({token(T::Type::Colon), start, ++i});
        continue;
      default:
        return std::nullopt;
    }
  }
  return out;
}

// Reads column letters as a base-26 number with digits 1 to 26, then shifts to zero-based: "A" is
// 0, and "AB" is 1*26+2-1 = 27. "$" is skipped and case ignored. The limit of three letters keeps
// the value far from overflow, and the check for an empty string keeps `value - 1` from wrapping.
std::optional<std::uint32_t> col_index(std::string_view text) {
  std::string letters;
  for (char c : text) {
    if (c == '$') continue;
    letters += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  if (letters.empty() || letters.size() > 3) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : letters) {
    if (c < 'A' || c > 'Z') return std::nullopt;
    value = value * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
  }
  return value - 1;
}

}  // namespace vok_files::formula
