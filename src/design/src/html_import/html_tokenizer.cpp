// The HTML tokenizer's states, over the input's characters after newline normalisation.
#include "html_import/html_tokenizer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "html_import/entities.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_design::html_import::detail {

namespace {

// Marks the end of input. It lies above 0x10FFFF, the last code point, so it cannot be confused
// with a character.
constexpr char32_t kEnd = 0xFFFFFFFF;
// Takes the place of NUL in names, values and comments, and of numeric references that name no
// valid character.
constexpr char32_t kReplacement = 0xFFFD;

// Carriage return is absent because the constructor has already turned it into a line feed. One
// written as "&#13;" is handled separately in numeric_reference.
bool html_space(char32_t c) {
  return c == '\t' || c == '\n' || c == '\f' || c == ' ';
}
bool ascii_alpha(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
bool ascii_alnum(char32_t c) {
  return ascii_alpha(c) || ascii_digit(c);
}
bool ascii_hex(char32_t c) {
  return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Folds ASCII letters only; other letters in names keep their case.
char32_t lower(char32_t c) {
  return c >= 'A' && c <= 'Z' ? c + 32 : c;
}
// The mask finds the last two code points of every plane, for instance 0x1FFFE, where the low 16
// bits are 0xFFFE. It would match kEnd too, so next() returns that before asking.
bool noncharacter(char32_t c) {
  return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}
bool control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The replacements of numeric references to the C1 range that old encodings used.
char32_t c1_replacement(char32_t c) {
  // Indexed by the distance from 0x80, so 0x80 gives 0x20AC. Values without a replacement map to
  // themselves, as 0x81 does.
  static constexpr std::array<char32_t, 32> kTable{
      0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  return c >= 0x80 && c <= 0x9F ? kTable[c - 0x80] : c;
}

// Character references have no states here: they are read to the end within one step. Nor is there
// a raw text or script state, so the content of any element is tokenized as ordinary markup.
enum class State {
  data,
  tag_open,
  end_tag_open,
  tag_name,
  before_attribute_name,
  attribute_name,
  after_attribute_name,
  before_attribute_value,
  attribute_value_double,
  attribute_value_single,
  attribute_value_unquoted,
  after_attribute_value_quoted,
  self_closing_start_tag,
  bogus_comment,
  markup_declaration_open,
  comment_start,
  comment_start_dash,
  comment,
  comment_less_than,
  comment_less_than_bang,
  comment_less_than_bang_dash,
  comment_less_than_bang_dash_dash,
  comment_end_dash,
  comment_end,
  comment_end_bang,
  doctype,
};

// A state machine over decoded characters. Text gathers in `text_` and goes out as one token just
// before any other token, which keeps the sink's order equal to the source's. Parse errors travel
// in the same stream, and the machine recovers and continues after them until the end of input.
class Tokenizer {
 public:
  // Decodes everything up front, so that states can look ahead and step back by plain index. The
  // reserve is an upper bound, as a character takes at least one byte.
  Tokenizer(std::string_view text, HtmlTokenSink& sink) : sink_(sink) {
    std::size_t i = 0;
    // A leading byte order mark would otherwise become visible text.
    if (text.starts_with("\xEF\xBB\xBF")) i = 3;
    chars_.reserve(text.size() - i);
    while (i < text.size()) {
      char32_t c = vok_core::text::next_scalar(text, i);
      if (c == '\r') {
        // CR LF and a lone CR both become one line feed.
        if (i < text.size() && text[i] == '\n') ++i;
        c = '\n';
      }
      chars_.push_back(c);
    }
  }

  void run() {
    while (!done_) step();
  }

 private:
  // Takes one character. At the end it still advances, so that stepping back by one undoes any
  // call, including one that returned kEnd.
  char32_t next() {
    if (pos_ >= chars_.size()) {
      ++pos_;
      return kEnd;
    }
    const char32_t c = chars_[pos_++];
    // Reported once, however often the character is reconsumed.
    if (pos_ > reported_) {
      reported_ = pos_;
      if (noncharacter(c)) error("noncharacter-in-input-stream");
    }
    return c;
  }
  // Hands the character just read to state `s`, which will read it again. Valid only after next().
  void reconsume(State s) {
    --pos_;
    state_ = s;
  }
  // Whether the characters from the current position spell `word` (ASCII case ignored when
  // `any_case`); consumed when they do.
  bool take(std::string_view word, bool any_case) {
    // The position can lie past the end, and the minimum keeps the unsigned subtraction from
    // wrapping round.
    if (chars_.size() - std::min(pos_, chars_.size()) < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      const char32_t c = chars_[pos_ + k];
      if (any_case ? lower(c) != lower(static_cast<unsigned char>(word[k]))
                   : c != static_cast<unsigned char>(word[k]))
        return false;
    }
    pos_ += word.size();
    return true;
  }

  void flush_text() {
    if (text_.empty()) return;
    HtmlToken t;
    t.kind = HtmlToken::Kind::text;
    t.data = std::move(text_);
    // A moved-from string has an unspecified value, so it is cleared before gathering starts
    // again.
    text_.clear();
    sink_.process_token(std::move(t));
  }
  // Tokens other than text must pass through here; sent straight to the sink, they would overtake
  // the text gathered before them.
  void emit(HtmlToken t) {
    flush_text();
    sink_.process_token(std::move(t));
  }
  // The error precedes the tag or comment still being built, but it ends the current text token.
  // "a&amp b" gives the text "a", the error, then the text "& b".
  void error(std::string_view code) {
    HtmlToken t;
    t.kind = HtmlToken::Kind::parse_error;
    t.data = std::string(code);
    emit(std::move(t));
  }
  void character(char32_t c) { vok_core::text::append_utf8(text_, c); }
  void end_of_input() {
    HtmlToken t;
    t.kind = HtmlToken::Kind::end_of_input;
    emit(std::move(t));
    done_ = true;
  }
  // The unfinished tag is dropped; the sink sees just the error and the end.
  void eof_in_tag() {
    error("eof-in-tag");
    end_of_input();
  }

  void new_tag(HtmlToken::Kind kind) {
    tag_ = HtmlToken{};
    tag_.kind = kind;
  }
  // The previous attribute is completed here or in emit_tag, because its value may still follow
  // after its name has ended.
  void new_attribute() {
    finish_attribute();
    attribute_ = HtmlAttribute{};
    in_attribute_ = true;
  }
  // Ends the attribute under construction: a repeated name is a parse error and is dropped.
  void finish_attribute() {
    if (!in_attribute_) return;
    in_attribute_ = false;
    // The first attribute of a name wins. Names are already lower case, so "STYLE" repeats
    // "style".
    for (const auto& a : tag_.attributes) {
      if (a.name == attribute_.name) {
        error("duplicate-attribute");
        return;
      }
    }
    tag_.attributes.push_back(std::move(attribute_));
  }
  // Completes the last attribute first, since both the end tag check and the token need the full
  // list. An end tag with attributes or a slash is still emitted, after its errors.
  void emit_tag() {
    finish_attribute();
    if (tag_.kind == HtmlToken::Kind::end_tag) {
      if (!tag_.attributes.empty()) error("end-tag-with-attributes");
      if (tag_.self_closing) error("end-tag-with-trailing-solidus");
    }
    emit(std::move(tag_));
    state_ = State::data;
  }
  void emit_comment() {
    HtmlToken t;
    t.kind = HtmlToken::Kind::comment;
    t.data = std::move(comment_);
    comment_.clear();
    emit(std::move(t));
    state_ = State::data;
  }
  void append(std::string& s, char32_t c) { vok_core::text::append_utf8(s, c); }

  // Text consumed by a character reference goes where the state it returns to puts text.
  void flush_reference(std::string_view s) {
    // `return_state_` is either data or one of the three attribute value states, so this one test
    // picks the destination.
    if (return_state_ == State::data)
      text_ += s;
    else
      attribute_.value += s;
  }
  bool in_attribute_value() const { return return_state_ != State::data; }

  // After "&": a numeric or named reference, or the "&" itself.
  void character_reference() {
    const char32_t c = next();
    if (c == '#') {
      numeric_reference();
      return;
    }
    if (ascii_alnum(c)) {
      --pos_;
      named_reference();
      return;
    }
    flush_reference("&");
    reconsume(return_state_);
  }

  // Finds the longest table name that the input starts with. The range [lo, hi) holds the names
  // sharing the characters read so far and narrows with each one. For "&ampx", "amp" matches at
  // three characters and "ampx" empties the range, so "amp" is used. Nothing is consumed during
  // the search.
  void named_reference() {
    const auto table = named_references();
    auto lo = table.begin();
    auto hi = table.end();
    std::string name;
    std::size_t matched = 0;  // characters of the longest entry found
    const NamedReference* found = nullptr;
    for (std::size_t k = 0; pos_ + k < chars_.size(); ++k) {
      const char32_t c = chars_[pos_ + k];
      if (c > 0x7F) break;
      name.push_back(static_cast<char>(c));
      const std::size_t n = name.size();
      // Comparing only the first n bytes keeps the table's sort order valid for both searches.
      // Names shorter than n sort before the longer prefix and fall out.
      lo = std::lower_bound(lo, hi, name, [n](const NamedReference& r, const std::string& p) {
        return r.name.substr(0, n) < p;
      });
      hi = std::upper_bound(lo, hi, name, [n](const std::string& p, const NamedReference& r) {
        return p < r.name.substr(0, n);
      });
      if (lo == hi) break;
      // Among names with a common prefix the shortest sorts first, so a complete match can only be
      // at `lo`.
      if (lo->name.size() == n) {
        found = &*lo;
        matched = n;
      }
    }
    // The name's characters are still unread, so ambiguous_ampersand copies them out as text.
    if (found == nullptr) {
      flush_reference("&");
      state_ = State::data;
      ambiguous_ampersand();
      return;
    }
    const bool semicolon = found->name.back() == ';';
    const char32_t after = pos_ + matched < chars_.size() ? chars_[pos_ + matched] : kEnd;
    // In an attribute, a name without ";" before "=" or an alphanumeric stays literal. This keeps
    // a query such as "?x=1&copy=2" intact, where text content would turn "&copy" into its symbol.
    if (in_attribute_value() && !semicolon && (after == '=' || ascii_alnum(after))) {
      flush_reference("&");
      flush_reference(found->name);
      pos_ += matched;
      state_ = return_state_;
      return;
    }
    pos_ += matched;
    // The error goes out before the replacement is added, so the text before the reference ends up
    // in a token of its own.
    if (!semicolon) error("missing-semicolon-after-character-reference");
    flush_reference(found->value);
    state_ = return_state_;
  }

  // Copies the letters and digits after an "&" that matched no name. It is an error only if a ";"
  // follows, as in "&zz;", and the ";" itself is read again as ordinary text.
  void ambiguous_ampersand() {
    for (;;) {
      const char32_t c = next();
      if (ascii_alnum(c)) {
        std::string s;
        append(s, c);
        flush_reference(s);
        continue;
      }
      if (c == ';') error("unknown-named-character-reference");
      reconsume(return_state_);
      return;
    }
  }

  // Starts after "&#". If the character read is no "x", it goes back and the number is decimal.
  void numeric_reference() {
    const char32_t x = next();
    const bool hex = x == 'x' || x == 'X';
    if (!hex) --pos_;
    const char32_t first = next();
    // Without a digit the characters read so far become text, with the "x" in its original case,
    // and the character that broke the number is read again.
    if (!(hex ? ascii_hex(first) : ascii_digit(first))) {
      error("absence-of-digits-in-numeric-character-reference");
      std::string s = "&#";
      if (hex) append(s, x);
      flush_reference(s);
      reconsume(return_state_);
      return;
    }
    --pos_;
    std::uint32_t code = 0;
    for (;;) {
      const char32_t c = next();
      if (hex ? ascii_hex(c) : ascii_digit(c)) {
        const std::uint32_t digit = ascii_digit(c) ? c - '0' : (lower(c) - 'a' + 10);
        // The cap keeps long numbers from overflowing: 0x110000 * 16 + 15 still fits in 32 bits.
        // Once capped, the value stays at 0x110000 and is reported as out of range.
        code = std::min<std::uint32_t>(code * (hex ? 16 : 10) + digit, 0x110000);
        continue;
      }
      // The character that ended the digits is not part of the reference, so it goes back for the
      // returning state.
      if (c != ';') {
        error("missing-semicolon-after-character-reference");
        --pos_;
      }
      break;
    }
    // Zero is tested first because control() would accept it as well. Noncharacters and controls
    // are reported but not replaced with U+FFFD: "&#128;" becomes 0x20AC, and "&#1;" stays as it
    // is. Tab, line feed and form feed pass without an error.
    char32_t out = code;
    if (code == 0) {
      error("null-character-reference");
      out = kReplacement;
    } else if (code > 0x10FFFF) {
      error("character-reference-outside-unicode-range");
      out = kReplacement;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      error("surrogate-character-reference");
      out = kReplacement;
    } else if (noncharacter(code)) {
      error("noncharacter-character-reference");
    } else if (code == 0x0D || (control(code) && !html_space(code))) {
      error("control-character-reference");
      out = c1_replacement(code);
    }
    std::string s;
    append(s, out);
    flush_reference(s);
    state_ = return_state_;
  }

  // One step of the state machine: the current state takes the next character (or looks
  // ahead) and decides the next state.
  void step() {
    switch (state_) {
      case State::data:
        return in_data();
      case State::tag_open:
        return in_tag_open();
      case State::end_tag_open:
        return in_end_tag_open();
      case State::tag_name:
        return in_tag_name();
      case State::before_attribute_name:
        return in_before_attribute_name();
      case State::attribute_name:
        return in_attribute_name();
      case State::after_attribute_name:
        return in_after_attribute_name();
      case State::before_attribute_value:
        return in_before_attribute_value();
      case State::attribute_value_double:
      case State::attribute_value_single:
        return in_attribute_value_quoted();
      case State::attribute_value_unquoted:
        return in_attribute_value_unquoted();
      case State::after_attribute_value_quoted:
        return in_after_attribute_value_quoted();
      case State::self_closing_start_tag:
        return in_self_closing_start_tag();
      case State::bogus_comment:
        return in_bogus_comment();
      case State::markup_declaration_open:
        return in_markup_declaration_open();
      case State::comment_start:
        return in_comment_start();
      case State::comment_start_dash:
        return in_comment_start_dash();
      case State::comment:
        return in_comment();
      case State::comment_less_than:
        return in_comment_less_than();
      case State::comment_less_than_bang:
        return in_comment_less_than_bang();
      case State::comment_less_than_bang_dash:
        return in_comment_less_than_bang_dash();
      case State::comment_less_than_bang_dash_dash:
        return in_comment_less_than_bang_dash_dash();
      case State::comment_end_dash:
        return in_comment_end_dash();
      case State::comment_end:
        return in_comment_end();
      case State::comment_end_bang:
        return in_comment_end_bang();
      case State::doctype:
        return in_doctype();
    }
  }

  void in_data() {
    const char32_t c = next();
    if (c == '&') {
      // Must be set before the call, since flush_reference and the return both depend on it.
      return_state_ = State::data;
      character_reference();
    } else if (c == '<') {
      state_ = State::tag_open;
    } else if (c == 0) {
      error("unexpected-null-character");
      HtmlToken t;
      t.kind = HtmlToken::Kind::nul;
      emit(std::move(t));
    } else if (c == kEnd) {
      end_of_input();
    } else {
      character(c);
    }
  }

  // The "<" is held back until the next character shows what it begins. Where it begins nothing,
  // as in "a < b", it is added to the text after the error.
  void in_tag_open() {
    const char32_t c = next();
    if (c == '!') {
      state_ = State::markup_declaration_open;
    } else if (c == '/') {
      state_ = State::end_tag_open;
    } else if (ascii_alpha(c)) {
      new_tag(HtmlToken::Kind::start_tag);
      // The first letter is read again so that in_tag_name lower-cases it like the rest.
      reconsume(State::tag_name);
    } else if (c == '?') {
      error("unexpected-question-mark-instead-of-tag-name");
      comment_.clear();
      reconsume(State::bogus_comment);
    } else if (c == kEnd) {
      error("eof-before-tag-name");
      character('<');
      end_of_input();
    } else {
      error("invalid-first-character-of-tag-name");
      character('<');
      reconsume(State::data);
    }
  }

  void in_end_tag_open() {
    const char32_t c = next();
    if (ascii_alpha(c)) {
      new_tag(HtmlToken::Kind::end_tag);
      reconsume(State::tag_name);
    } else if (c == '>') {
      // "</>" leaves an error and no tag.
      error("missing-end-tag-name");
      state_ = State::data;
    } else if (c == kEnd) {
      error("eof-before-tag-name");
      character('<');
      character('/');
      end_of_input();
    } else {
      // "</ p>" becomes a comment holding " p", as the offending character is read again into it.
      error("invalid-first-character-of-tag-name");
      comment_.clear();
      reconsume(State::bogus_comment);
    }
  }

  void in_tag_name() {
    const char32_t c = next();
    if (html_space(c)) {
      state_ = State::before_attribute_name;
    } else if (c == '/') {
      state_ = State::self_closing_start_tag;
    } else if (c == '>') {
      emit_tag();
    } else if (c == 0) {
      error("unexpected-null-character");
      append(tag_.data, kReplacement);
    } else if (c == kEnd) {
      eof_in_tag();
    } else {
      append(tag_.data, lower(c));
    }
  }

  void in_before_attribute_name() {
    const char32_t c = next();
    if (html_space(c)) return;
    // in_after_attribute_name already handles these three, including emitting the tag.
    if (c == '/' || c == '>' || c == kEnd) {
      reconsume(State::after_attribute_name);
    } else if (c == '=') {
      // The "=" is taken as the first character of a name. Passed on to in_attribute_name, it
      // would end an empty name.
      error("unexpected-equals-sign-before-attribute-name");
      new_attribute();
      attribute_.name = "=";
      state_ = State::attribute_name;
    } else {
      new_attribute();
      reconsume(State::attribute_name);
    }
  }

  void in_attribute_name() {
    const char32_t c = next();
    if (html_space(c) || c == '/' || c == '>' || c == kEnd) {
      reconsume(State::after_attribute_name);
    } else if (c == '=') {
      state_ = State::before_attribute_value;
    } else if (c == 0) {
      error("unexpected-null-character");
      append(attribute_.name, kReplacement);
    } else {
      // These characters are reported and still become part of the name.
      if (c == '"' || c == '\'' || c == '<') error("unexpected-character-in-attribute-name");
      append(attribute_.name, lower(c));
    }
  }

  void in_after_attribute_name() {
    const char32_t c = next();
    if (html_space(c)) return;
    if (c == '/') {
      state_ = State::self_closing_start_tag;
    } else if (c == '=') {
      // Allows white space around the sign, so "a = b" is one attribute with a value.
      state_ = State::before_attribute_value;
    } else if (c == '>') {
      emit_tag();
    } else if (c == kEnd) {
      eof_in_tag();
    } else {
      // The previous attribute ended without a value and keeps an empty one.
      new_attribute();
      reconsume(State::attribute_name);
    }
  }

  void in_before_attribute_value() {
    const char32_t c = next();
    if (html_space(c)) return;
    if (c == '"') {
      state_ = State::attribute_value_double;
    } else if (c == '\'') {
      state_ = State::attribute_value_single;
    } else if (c == '>') {
      // The attribute keeps an empty value, and the tag is still emitted. End of input falls
      // through to the unquoted state, which reports it.
      error("missing-attribute-value");
      emit_tag();
    } else {
      reconsume(State::attribute_value_unquoted);
    }
  }

  void in_attribute_value_quoted() {
    // One function serves both quotes, and the state tells which one closes the value. The other
    // quote is ordinary content.
    const char32_t quote = state_ == State::attribute_value_double ? '"' : '\'';
    const char32_t c = next();
    if (c == quote) {
      state_ = State::after_attribute_value_quoted;
    } else if (c == '&') {
      return_state_ = state_;
      character_reference();
    } else if (c == 0) {
      error("unexpected-null-character");
      append(attribute_.value, kReplacement);
    } else if (c == kEnd) {
      eof_in_tag();
    } else {
      append(attribute_.value, c);
    }
  }

  // A "/" is not special here: "<div title=x/>" has the value "x/" and is not self-closing.
  void in_attribute_value_unquoted() {
    const char32_t c = next();
    if (html_space(c)) {
      state_ = State::before_attribute_name;
    } else if (c == '&') {
      return_state_ = state_;
      character_reference();
    } else if (c == '>') {
      emit_tag();
    } else if (c == 0) {
      error("unexpected-null-character");
      append(attribute_.value, kReplacement);
    } else if (c == kEnd) {
      eof_in_tag();
    } else {
      if (c == '"' || c == '\'' || c == '<' || c == '=' || c == '`')
        error("unexpected-character-in-unquoted-attribute-value");
      append(attribute_.value, c);
    }
  }

  void in_after_attribute_value_quoted() {
    const char32_t c = next();
    if (html_space(c)) {
      state_ = State::before_attribute_name;
    } else if (c == '/') {
      state_ = State::self_closing_start_tag;
    } else if (c == '>') {
      emit_tag();
    } else if (c == kEnd) {
      eof_in_tag();
    } else {
      // The attributes in a="1"b="2" are both kept, at the cost of an error.
      error("missing-whitespace-between-attributes");
      reconsume(State::before_attribute_name);
    }
  }

  // The slash counts only directly before ">". Elsewhere it is reported and skipped, and
  // attributes continue.
  void in_self_closing_start_tag() {
    const char32_t c = next();
    if (c == '>') {
      tag_.self_closing = true;
      emit_tag();
    } else if (c == kEnd) {
      eof_in_tag();
    } else {
      error("unexpected-solidus-in-tag");
      reconsume(State::before_attribute_name);
    }
  }

  void in_bogus_comment() {
    const char32_t c = next();
    if (c == '>') {
      emit_comment();
    } else if (c == kEnd) {
      // No error is raised here, because the step that led into this state has already reported
      // one.
      emit_comment();
      end_of_input();
    } else if (c == 0) {
      error("unexpected-null-character");
      append(comment_, kReplacement);
    } else {
      append(comment_, c);
    }
  }

  void in_markup_declaration_open() {
    // Clears for each of the outcomes below; the comment states only append.
    comment_.clear();
    if (take("--", false)) {
      state_ = State::comment_start;
    } else if (take("doctype", true)) {
      state_ = State::doctype;
    } else if (take("[CDATA[", false)) {
      // The section is read as a comment that ends at the first ">", not at "]]>".
      // "<![CDATA[a>b]]>" gives the comment "[CDATA[a" and then the text "b]]>".
      error("cdata-in-html-content");
      comment_ = "[CDATA[";
      state_ = State::bogus_comment;
    } else {
      error("incorrectly-opened-comment");
      state_ = State::bogus_comment;
    }
  }

  void in_comment_start() {
    const char32_t c = next();
    if (c == '-') {
      state_ = State::comment_start_dash;
    } else if (c == '>') {
      error("abrupt-closing-of-empty-comment");
      emit_comment();
    } else {
      reconsume(State::comment);
    }
  }

  void in_comment_start_dash() {
    const char32_t c = next();
    // "<!---->" is an empty comment: its two closing dashes directly follow the opening ones.
    if (c == '-') {
      state_ = State::comment_end;
    } else if (c == '>') {
      error("abrupt-closing-of-empty-comment");
      emit_comment();
    } else if (c == kEnd) {
      eof_in_comment();
    } else {
      comment_ += '-';
      reconsume(State::comment);
    }
  }

  // A "-" is not stored until it is known not to belong to the closing "-->", whereas "<" is
  // stored at once, as it can never close the comment.
  void in_comment() {
    const char32_t c = next();
    if (c == '<') {
      comment_ += '<';
      state_ = State::comment_less_than;
    } else if (c == '-') {
      state_ = State::comment_end_dash;
    } else if (c == 0) {
      error("unexpected-null-character");
      append(comment_, kReplacement);
    } else if (c == kEnd) {
      eof_in_comment();
    } else {
      append(comment_, c);
    }
  }

  // This state and the next three watch for "<!--" inside a comment, just to report nesting. The
  // content is the same as without them.
  void in_comment_less_than() {
    const char32_t c = next();
    if (c == '!') {
      comment_ += '!';
      state_ = State::comment_less_than_bang;
    } else if (c == '<') {
      comment_ += '<';
    } else {
      reconsume(State::comment);
    }
  }

  void in_comment_less_than_bang() {
    const char32_t c = next();
    if (c == '-')
      state_ = State::comment_less_than_bang_dash;
    else
      reconsume(State::comment);
  }

  // One dash is pending here, and in_comment_end_dash adds it if no second one follows.
  void in_comment_less_than_bang_dash() {
    const char32_t c = next();
    if (c == '-')
      state_ = State::comment_less_than_bang_dash_dash;
    else
      reconsume(State::comment_end_dash);
  }

  void in_comment_less_than_bang_dash_dash() {
    const char32_t c = next();
    // A ">" or the end directly after the inner "<!--" ends the outer comment, so no nesting is
    // reported. The two pending dashes are left to in_comment_end.
    if (c != '>' && c != kEnd) error("nested-comment");
    reconsume(State::comment_end);
  }

  void in_comment_end_dash() {
    const char32_t c = next();
    if (c == '-') {
      state_ = State::comment_end;
    } else if (c == kEnd) {
      eof_in_comment();
    } else {
      comment_ += '-';
      reconsume(State::comment);
    }
  }

  void in_comment_end() {
    const char32_t c = next();
    if (c == '>') {
      emit_comment();
    } else if (c == '!') {
      state_ = State::comment_end_bang;
    } else if (c == '-') {
      // With three dashes the first is content and two stay pending, so "a--->" closes with "a-"
      // as its text.
      comment_ += '-';
    } else if (c == kEnd) {
      eof_in_comment();
    } else {
      comment_ += "--";
      reconsume(State::comment);
    }
  }

  void in_comment_end_bang() {
    const char32_t c = next();
    if (c == '-') {
      // The earlier "--!" turned out to be content, while the new dash is pending and may begin
      // the real ending.
      comment_ += "--!";
      state_ = State::comment_end_dash;
    } else if (c == '>') {
      error("incorrectly-closed-comment");
      emit_comment();
    } else if (c == kEnd) {
      eof_in_comment();
    } else {
      comment_ += "--!";
      reconsume(State::comment);
    }
  }

  void in_doctype() {
    // Every DOCTYPE ends at its first ">" whatever its identifiers hold; the body is kept
    // whole, since a fragment never accepts one.
    std::string body;
    for (;;) {
      const char32_t c = next();
      if (c == '>') break;
      if (c == kEnd) {
        error("eof-in-doctype");
        // The end is put back so that the data state reads it again and emits end_of_input after
        // this token.
        --pos_;
        break;
      }
      append(body, c);
    }
    HtmlToken t;
    t.kind = HtmlToken::Kind::doctype;
    t.data = std::move(body);
    emit(std::move(t));
    state_ = State::data;
  }
  // Unlike an unfinished tag, an unfinished comment is still emitted with what it holds.
  void eof_in_comment() {
    error("eof-in-comment");
    emit_comment();
    end_of_input();
  }

  HtmlTokenSink& sink_;
  std::vector<char32_t> chars_;
  // Index of the next character to read; one past the size after next() has returned kEnd.
  std::size_t pos_ = 0;
  // The highest position already checked for noncharacters, so that reading a character again does
  // not repeat its error.
  std::size_t reported_ = 0;
  State state_ = State::data;
  // Where a character reference continues, and through flush_reference also where its text goes.
  State return_state_ = State::data;
  bool done_ = false;
  std::string text_;
  std::string comment_;
  HtmlToken tag_;
  HtmlAttribute attribute_;
  // True from new_attribute until finish_attribute, which does nothing when it is false and so can
  // be called for a tag without attributes.
  bool in_attribute_ = false;
};

}  // namespace

// Returns once the sink has received end_of_input, which is always the last token and comes once.
// `sink` is used by reference during the call only.
void tokenize_html(std::string_view text, HtmlTokenSink& sink) {
  Tokenizer(text, sink).run();
}

}  // namespace vok_design::html_import::detail
