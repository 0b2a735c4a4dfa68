// The CSS tokenizer's consume algorithms over the text's characters after preprocessing.
#include "html_import/css_tokenizer.hpp"

#include <cstdint>
#include <cstdlib>

#include "vok_core/text/utf8.hpp"

namespace vok_design::html_import::detail {

namespace {

// Lies above 0x10FFFF, so no Unicode scalar value can equal it.
constexpr char32_t kEof = 0xFFFFFFFF;

bool css_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
bool css_hex(char32_t c) {
  return css_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool name_start(char32_t c) {
  // Every code point from 0x80 up counts as a name start. kEof also passes that comparison and
  // must be excluded, or name() would keep appending at the end of the input and never return.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 0x80 && c != kEof);
}
bool name_char(char32_t c) {
  return name_start(c) || css_digit(c) || c == '-';
}
// Carriage return and form feed need no test here, because the constructor has already turned both
// into '\n'.
bool css_space(char32_t c) {
  return c == '\n' || c == '\t' || c == ' ';
}
bool non_printable(char32_t c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
}

// Single-use scanner: the constructor decodes and normalises the text into chars_, then run()
// calls token() until it yields the end token. token() picks a branch from up to four characters
// of lookahead, and the helpers it calls consume from the shared cursor pos_. Each branch except
// the end one must advance pos_, otherwise run() would never finish.
class CssTokenizer {
 public:
  explicit CssTokenizer(std::string_view text) {
    std::size_t i = 0;
    chars_.reserve(text.size());
    while (i < text.size()) {
      char32_t c = vok_core::text::next_scalar(text, i);
      if (c == '\r') {
        // Skips the second half of a "\r\n" pair, so the pair becomes one '\n' rather than two.
        if (i < text.size() && text[i] == '\n') ++i;
        c = '\n';
      } else if (c == '\f') {
        c = '\n';
      } else if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) {
        c = 0xFFFD;
      }
      chars_.push_back(c);
    }
  }

  // The end token is pushed too, so the result is never empty and its last element has kind end.
  std::vector<CssToken> run() {
    std::vector<CssToken> out;
    for (;;) {
      CssToken t = token();
      const bool end = t.kind == CssToken::Kind::end;
      out.push_back(std::move(t));
      if (end) return out;
    }
  }

 private:
  // Looks ahead without consuming. Any position past the last character reads as kEof, so callers
  // can test several characters ahead without checking bounds.
  char32_t at(std::size_t k) const { return pos_ + k < chars_.size() ? chars_[pos_ + k] : kEof; }
  // Advances even at the end of the input, so pos_ may exceed chars_.size(); at() still answers
  // kEof then.
  char32_t next() {
    const char32_t c = at(0);
    ++pos_;
    return c;
  }
  // A backslash just before the end of input also counts as valid; escape() then yields U+FFFD.
  static bool valid_escape(char32_t a, char32_t b) { return a == '\\' && b != '\n'; }
  // Takes the three characters as arguments and consumes nothing, so callers can test before
  // committing to name().
  static bool starts_ident(char32_t a, char32_t b, char32_t c) {
    if (a == '-') return name_start(b) || b == '-' || valid_escape(b, c);
    if (name_start(a)) return true;
    return valid_escape(a, b);
  }
  // "+.5" and "-3" start a number, while "+." and ".x" do not.
  static bool starts_number(char32_t a, char32_t b, char32_t c) {
    if (a == '+' || a == '-') return css_digit(b) || (b == '.' && css_digit(c));
    if (a == '.') return css_digit(b);
    return css_digit(a);
  }

  static CssToken simple(CssToken::Kind kind) {
    CssToken t;
    t.kind = kind;
    return t;
  }

  void comments() {
    while (at(0) == '/' && at(1) == '*') {
      pos_ += 2;
      while (at(0) != kEof && !(at(0) == '*' && at(1) == '/')) ++pos_;
      // An unterminated comment runs to the end of the input, where there is no closing pair to
      // step over.
      if (at(0) != kEof) pos_ += 2;
    }
  }

  // After the backslash of a valid escape.
  char32_t escape() {
    const char32_t c = next();
    if (css_hex(c)) {
      // OR with 0x20 lowercases an ASCII letter, so 'A' and 'a' both give 10.
      std::uint32_t v = c <= '9' ? c - '0' : ((c | 0x20) - 'a' + 10);
      // At most six hex digits are read, so v stays within 0xFFFFFF and cannot overflow. For "\41"
      // it goes from 4 to 4 * 16 + 1 = 65, which is 'A'.
      for (int n = 1; n < 6 && css_hex(at(0)); ++n) {
        const char32_t d = next();
        v = v * 16 + (d <= '9' ? d - '0' : ((d | 0x20) - 'a' + 10));
      }
      // One whitespace character after the digits belongs to the escape, so "\41 B" reads as "AB".
      if (css_space(at(0))) ++pos_;
      if (v == 0 || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0xFFFD;
      return v;
    }
    if (c == kEof) return 0xFFFD;
    return c;
  }

  // Returns an empty string if no name starts here, so callers check first. Escaped characters are
  // appended whatever they are, even ones name_char would refuse.
  std::string name() {
    std::string s;
    for (;;) {
      const char32_t c = at(0);
      if (name_char(c)) {
        ++pos_;
        vok_core::text::append_utf8(s, c);
      } else if (valid_escape(c, at(1))) {
        ++pos_;
        vok_core::text::append_utf8(s, escape());
      } else {
        return s;
      }
    }
  }

  // The number's text in the grammar strtod also reads, its value and its type flag.
  void number(CssToken& t) {
    std::string repr;
    t.integer = true;
    if (at(0) == '+' || at(0) == '-') repr.push_back(static_cast<char>(next()));
    while (css_digit(at(0))) repr.push_back(static_cast<char>(next()));
    // The dot is taken only with a digit after it; in "1.x" it stays for the next token.
    if (at(0) == '.' && css_digit(at(1))) {
      t.integer = false;
      repr.push_back(static_cast<char>(next()));
      while (css_digit(at(0))) repr.push_back(static_cast<char>(next()));
    }
    // An 'e' counts as an exponent only if digits follow, optionally signed. "1e3" is 1000 with
    // integer false, while in "1em" the 'e' is left to begin the unit.
    if ((at(0) == 'e' || at(0) == 'E') &&
        (css_digit(at(1)) || ((at(1) == '+' || at(1) == '-') && css_digit(at(2))))) {
      t.integer = false;
      repr.push_back(static_cast<char>(next()));
      if (at(0) == '+' || at(0) == '-') repr.push_back(static_cast<char>(next()));
      while (css_digit(at(0))) repr.push_back(static_cast<char>(next()));
    }
    t.number = std::strtod(repr.c_str(), nullptr);
  }

  CssToken numeric() {
    CssToken t;
    number(t);
    // Must run after number() has moved the cursor past the digits: "10px" becomes a dimension
    // with number 10 and text "px".
    if (starts_ident(at(0), at(1), at(2))) {
      t.kind = CssToken::Kind::dimension;
      t.text = name();
    } else if (at(0) == '%') {
      ++pos_;
      t.kind = CssToken::Kind::percentage;
    } else {
      t.kind = CssToken::Kind::number;
    }
    return t;
  }

  CssToken string(char32_t quote) {
    CssToken t;
    t.kind = CssToken::Kind::string;
    for (;;) {
      const char32_t c = next();
      if (c == quote || c == kEof) return t;
      if (c == '\n') {
        // Puts the newline back so that it becomes a whitespace token after the bad string.
        --pos_;
        t.kind = CssToken::Kind::bad_string;
        return t;
      }
      if (c == '\\') {
        if (at(0) == kEof) continue;
        // An escaped newline continues the string on the next line and adds nothing to its text.
        if (at(0) == '\n') {
          ++pos_;
          continue;
        }
        vok_core::text::append_utf8(t.text, escape());
        continue;
      }
      vok_core::text::append_utf8(t.text, c);
    }
  }

  void bad_url_remnants() {
    for (;;) {
      const char32_t c = next();
      if (c == ')' || c == kEof) return;
      // Consumes the escaped character as well, so that "\)" does not end the skipping.
      if (valid_escape(c, at(0))) escape();
    }
  }

  CssToken url() {
    CssToken t;
    t.kind = CssToken::Kind::url;
    while (css_space(at(0))) ++pos_;
    for (;;) {
      const char32_t c = next();
      if (c == ')' || c == kEof) return t;
      // Whitespace may only trail the address: "url(a )" is a url, but "url(a b)" is a bad_url.
      if (css_space(c)) {
        while (css_space(at(0))) ++pos_;
        if (at(0) == ')' || at(0) == kEof) {
          if (at(0) == ')') ++pos_;
          return t;
        }
        bad_url_remnants();
        return simple(CssToken::Kind::bad_url);
      }
      if (c == '"' || c == '\'' || c == '(' || non_printable(c)) {
        bad_url_remnants();
        return simple(CssToken::Kind::bad_url);
      }
      if (c == '\\') {
        if (valid_escape(c, at(0))) {
          vok_core::text::append_utf8(t.text, escape());
          continue;
        }
        bad_url_remnants();
        return simple(CssToken::Kind::bad_url);
      }
      vok_core::text::append_utf8(t.text, c);
    }
  }

  CssToken ident_like() {
    std::string s = name();
    // Compares the decoded name without regard to case, so "URL" and an escaped spelling such as
    // "\75rl" match too.
    const bool is_url =
        s.size() == 3 && (s[0] | 0x20) == 'u' && (s[1] | 0x20) == 'r' && (s[2] | 0x20) == 'l';
    if (is_url && at(0) == '(') {
      ++pos_;
      while (css_space(at(0)) && css_space(at(1))) ++pos_;
      const char32_t a = at(0);
      const char32_t b = at(1);
      // A quoted argument makes this an ordinary function token. The loop above leaves at most one
      // space, so two characters of lookahead find the quote, and the space and string become
      // tokens of their own.
      if (a == '"' || a == '\'' || (css_space(a) && (b == '"' || b == '\''))) {
        CssToken t;
        t.kind = CssToken::Kind::function;
        t.text = std::move(s);
        return t;
      }
      return url();
    }
    CssToken t;
    if (at(0) == '(') {
      ++pos_;
      t.kind = CssToken::Kind::function;
    } else {
      t.kind = CssToken::Kind::ident;
    }
    t.text = std::move(s);
    return t;
  }

  CssToken delim(char32_t c) {
    CssToken t;
    t.kind = CssToken::Kind::delim;
    vok_core::text::append_utf8(t.text, c);
    return t;
  }

  CssToken token() {
    comments();
    const char32_t c = at(0);
    if (c == kEof) return simple(CssToken::Kind::end);
    if (css_space(c)) {
      while (css_space(at(0))) ++pos_;
      return simple(CssToken::Kind::whitespace);
    }
    if (c == '"' || c == '\'') {
      ++pos_;
      return string(c);
    }
    if (c == '#') {
      if (name_char(at(1)) || valid_escape(at(1), at(2))) {
        ++pos_;
        CssToken t;
        t.kind = CssToken::Kind::hash;
        // Tested before name() consumes the characters: "#fff" sets id, "#123" does not.
        t.id = starts_ident(at(0), at(1), at(2));
        t.text = name();
        return t;
      }
      ++pos_;
      return delim(c);
    }
    if (c == '+' || c == '.') {
      if (starts_number(c, at(1), at(2))) return numeric();
      ++pos_;
      return delim(c);
    }
    if (c == '-') {
      if (starts_number(c, at(1), at(2))) return numeric();
      // Must come before the identifier test, since "--" also starts an identifier and "-->" would
      // be taken as a name.
      if (at(1) == '-' && at(2) == '>') {
        pos_ += 3;
        return simple(CssToken::Kind::cdc);
      }
      if (starts_ident(c, at(1), at(2))) return ident_like();
      ++pos_;
      return delim(c);
    }
    if (c == '<') {
      if (at(1) == '!' && at(2) == '-' && at(3) == '-') {
        pos_ += 4;
        return simple(CssToken::Kind::cdo);
      }
      ++pos_;
      return delim(c);
    }
    if (c == '@') {
      ++pos_;
      if (starts_ident(at(0), at(1), at(2))) {
        CssToken t;
        t.kind = CssToken::Kind::at_keyword;
        t.text = name();
        return t;
      }
      return delim(c);
    }
    if (c == '\\') {
      if (valid_escape(c, at(1))) return ident_like();
      ++pos_;
      return delim(c);
    }
    if (css_digit(c)) return numeric();
    if (name_start(c)) return ident_like();
    ++pos_;
    switch (c) {
      case ':':
        return simple(CssToken::Kind::colon);
      case ';':
        return simple(CssToken::Kind::semicolon);
      case ',':
        return simple(CssToken::Kind::comma);
      case '[':
        return simple(CssToken::Kind::open_square);
      case ']':
        return simple(CssToken::Kind::close_square);
      case '(':
        return simple(CssToken::Kind::open_paren);
      case ')':
        return simple(CssToken::Kind::close_paren);
      case '{':
        return simple(CssToken::Kind::open_curly);
      case '}':
        return simple(CssToken::Kind::close_curly);
      default:
        return delim(c);
    }
  }

  std::vector<char32_t> chars_;
  std::size_t pos_ = 0;
};

}  // namespace

// The text is copied into the tokenizer's own buffer, so scanning never reads the view after
// construction.
std::vector<CssToken> tokenize_css(std::string_view text) {
  return CssTokenizer(text).run();
}

}  // namespace vok_design::html_import::detail
