// The XML lexer and its helpers: tokens with byte offsets, element ends by counted nesting,
// attribute scans, and the one escaping and unescaping of the office formats.
#include "vok_files/xml/lexer.hpp"

#include <cstring>
#include <vector>

#include "vok_core/text/markup.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_files::xml {

namespace {

// The white space that ends a tag name: space, tab, line feed, form feed, carriage return.
constexpr bool name_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view trim_name_space(std::string_view s) {
  while (!s.empty() && name_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && name_space(s.back())) s.remove_suffix(1);
  return s;
}

// The offset of the first ">" from `from` that is not inside a quoted value, or npos.
std::size_t tag_end(std::string_view text, std::size_t from) {
  // Holds the quote character that opened the value, or 0 outside one. Only the same character
  // closes it, so an apostrophe within double quotes is plain text.
  char quote = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// One attribute of an attribute text from `at`: (name, raw value, offset after the value), or
// none when the text holds no further well-formed attribute.
struct Attr {
  std::string_view name, value;
  std::size_t after = 0;
};

std::optional<Attr> next_attr(std::string_view text, std::size_t at) {
  std::string_view rest = vok_core::text::trim_start_white_space(text.substr(at));
  if (rest.empty()) return std::nullopt;
  const std::size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view name = vok_core::text::trim_white_space(rest.substr(0, eq));
  std::string_view value = vok_core::text::trim_start_white_space(rest.substr(eq + 1));
  // A value without quotes ends the scan, so attributes after it are not reported either.
  if (value.empty() || (value.front() != '"' && value.front() != '\'')) return std::nullopt;
  const char quote = value.front();
  const std::size_t close = value.find(quote, 1);
  if (close == std::string_view::npos) return std::nullopt;
  // All the views point into the same text, so the pointer difference is the offset of the opening
  // quote. For r="A1" after one space the quote is at 3, so the value starts at 4, close is 3, the
  // length is 2 and the scan goes on at 7.
  const std::size_t value_at = static_cast<std::size_t>(value.data() - text.data()) + 1;
  return Attr{name, text.substr(value_at, close - 1), value_at + close};
}

// Decodes the part between "&" and ";": the five named references of XML, in lower case only, or a
// character number. For "#x41" the digits give 4, then 4 * 16 + 1 = 65, the letter A.
std::optional<char32_t> reference(std::string_view name) {
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "amp") return U'&';
  if (name == "quot") return U'"';
  if (name == "apos") return U'\'';
  // The size test ensures that a character follows "#", so front() below is valid.
  if (name.size() < 2 || name.front() != '#') return std::nullopt;
  name.remove_prefix(1);
  unsigned base = 10;
  if (name.front() == 'x' || name.front() == 'X') {
    base = 16;
    name.remove_prefix(1);
  }
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  // Catches a base mark or plus sign with no digits after it, such as "#x".
  if (name.empty()) return std::nullopt;
  std::uint64_t code = 0;
  for (const char c : name) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    code = code * base + digit;
    // Stopping past 32 bits keeps the next multiplication far inside 64 bits, however many digits
    // follow.
    if (code > 0xFFFFFFFFu) return std::nullopt;
  }
  // Numbers beyond the Unicode range and the surrogates are no characters and cannot be written as
  // UTF-8.
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(code);
}

}  // namespace

// Each round either returns a token or moves past a construct that yields none, and anything
// unterminated runs to the end of the text, so the loop ends on any input. Token texts are still
// escaped; start and end are offsets into the whole text, even when lexing began in the middle.
std::optional<Tok> Lexer::next() {
  const std::size_t n = text_.size();
  for (;;) {
    if (at_ >= n) return std::nullopt;
    Tok tok;
    tok.start = at_;
    if (text_[at_] != '<') {
      const void* lt = std::memchr(text_.data() + at_, '<', n - at_);
      const std::size_t stop =
          lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - text_.data()) : n;
      tok.type = Tok::Type::Text;
      tok.text = text_.substr(at_, stop - at_);
      tok.end = stop;
      at_ = stop;
      return tok;
    }
    // Comments, CDATA, declarations and processing instructions all start "<!" or "<?": the
    // one character tells an element's tag from them without comparing their openings.
    if (at_ + 1 < n && (text_[at_ + 1] == '!' || text_[at_ + 1] == '?')) {
      const std::string_view rest = text_.substr(at_);
      if (rest.starts_with("<!--")) {
        const std::size_t close = rest.find("-->");
        // An unterminated comment swallows the rest; otherwise the 3 steps over its closing mark.
        at_ = close == std::string_view::npos ? n : at_ + close + 3;
        continue;
      }
      if (rest.starts_with("<![CDATA[")) {
        const std::size_t close = rest.find("]]>");
        // CDATA comes out as an ordinary text token. Its text leaves out the 9 opening and 3
        // closing bytes, while start and end cover them.
        tok.type = Tok::Type::Text;
        if (close == std::string_view::npos) {
          tok.text = rest.substr(9);
          at_ = n;
        } else {
          tok.text = rest.substr(9, close - 9);
          at_ += close + 3;
        }
        tok.end = at_;
        return tok;
      }
      const std::size_t close = rest.find('>');
      at_ = close == std::string_view::npos ? n : at_ + close + 1;
      continue;
    }
    const std::size_t gt = tag_end(text_, at_ + 1);
    // A tag that is never closed takes the rest of the text and still becomes a token, with its
    // end at the end of the text; whole() is the stricter reading.
    const std::size_t stop = gt == std::string_view::npos ? n : gt;
    std::string_view inner = text_.substr(at_ + 1, stop - at_ - 1);
    at_ = gt == std::string_view::npos ? n : gt + 1;
    tok.end = at_;
    if (!inner.empty() && inner.front() == '/') {
      tok.type = Tok::Type::Close;
      tok.name = trim_name_space(inner.substr(1));
      return tok;
    }
    tok.type = Tok::Type::Open;
    // The slash is removed before the name is split off; otherwise a self-closing tag without
    // attributes would carry it in its name.
    if (!inner.empty() && inner.back() == '/') {
      tok.self_closing = true;
      inner.remove_suffix(1);
    }
    std::size_t name_end = 0;
    while (name_end < inner.size() && !name_space(inner[name_end])) ++name_end;
    tok.name = inner.substr(0, name_end);
    // Begins with the white space after the name, which next_attr skips.
    tok.attr_text = inner.substr(name_end);
    return tok;
  }
}

// Expects start at the element's own opening tag. Names are not compared, only nesting is counted:
// a holding b raises depth to 2, b's closing tag lowers it to 1, and a's closing tag is then the
// end.
std::size_t element_end(std::string_view xml, std::size_t start) {
  Lexer lexer(xml, start);
  std::size_t depth = 0;
  while (auto tok = lexer.next()) {
    if (tok->is_open()) {
      if (!tok->self_closing) {
        // At depth 0 a self-closing tag is the element itself; deeper down it changes nothing.
        ++depth;
      } else if (depth == 0) {
        return tok->end;
      }
    } else if (tok->is_close()) {
      // Below 2 covers 0 as well, so a stray closing tag ends the search instead of wrapping the
      // unsigned depth.
      if (depth < 2) return tok->end;
      --depth;
    }
  }
  return xml.size();
}

// Tells whether tags are closed and nested by name, which the lexer and element_end do not check.
// Text between tags is not looked at.
bool whole(std::string_view xml) {
  std::vector<std::string_view> open;
  bool any = false;
  std::size_t at = 0;
  while (at < xml.size()) {
    const void* lt = std::memchr(xml.data() + at, '<', xml.size() - at);
    if (!lt) break;
    at = static_cast<std::size_t>(static_cast<const char*>(lt) - xml.data());
    const std::string_view rest = xml.substr(at);
    const auto skip_past = [&](std::string_view terminator) {
      const std::size_t close = rest.find(terminator);
      if (close == std::string_view::npos) return false;
      at += close + terminator.size();
      return true;
    };
    // Handled here instead of by the lexer, which accepts an unterminated comment or CDATA section
    // without a sign.
    if (rest.size() >= 2 && (rest[1] == '?' || rest[1] == '!')) {
      if (rest.starts_with("<!--")) {
        if (!skip_past("-->")) return false;
      } else if (rest.starts_with("<![CDATA[")) {
        if (!skip_past("]]>")) return false;
      } else if (!skip_past(">")) {
        return false;
      }
      continue;
    }
    Lexer lexer(xml, at);
    const auto tok = lexer.next();
    // The lexer also returns a tag cut off by the end of the text, so the last byte of the token
    // is checked, as is that it has a name.
    if (!tok || tok->end == 0 || xml[tok->end - 1] != '>' || tok->name.empty()) return false;
    at = tok->end;
    if (tok->is_close()) {
      // The names still open form a stack, so crossed tags fail even when their counts agree.
      if (open.empty() || open.back() != tok->name) return false;
      open.pop_back();
    } else if (tok->is_open()) {
      any = true;
      if (!tok->self_closing) open.push_back(tok->name);
    }
  }
  // Text without a single element is not whole.
  return any && open.empty();
}

// A self-closing tag already knows its end, which saves lexing it again.
std::size_t end_of(std::string_view xml, const Tok& open) {
  return open.self_closing ? open.end : element_end(xml, open.start);
}

// The name is matched with its prefix, unlike in text_of, and the span runs from the opening tag
// to the end of the element.
std::optional<Span> find(std::string_view xml, std::string_view name, std::size_t from) {
  Lexer lexer(xml, from);
  while (auto tok = lexer.next())
    if (tok->is_open() && tok->name == name) return Span{tok->start, element_end(xml, tok->start)};
  return std::nullopt;
}

std::optional<std::string> attr(std::string_view attr_text, std::string_view name) {
  std::size_t at = 0;
  while (auto a = next_attr(attr_text, at)) {
    // The first attribute of that name wins and its value is decoded; attrs returns the values
    // still escaped.
    if (a->name == name) return unescape(a->value).str();
    at = a->after;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string_view, std::string_view>> attrs(std::string_view attr_text) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  std::size_t at = 0;
  while (auto a = next_attr(attr_text, at)) {
    out.emplace_back(a->name, a->value);
    at = a->after;
  }
  return out;
}

std::string_view local(std::string_view qualified) {
  const std::size_t colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

std::string text_of(std::string_view xml, std::string_view name) {
  std::string out;
  Lexer lexer(xml);
  // Counts open elements of the wanted name, so one nested in another does not end the collecting
  // early. Self-closing ones are not counted, as no closing tag would lower the count again. The
  // texts of several matches are joined without a separator.
  std::size_t depth = 0;
  while (auto tok = lexer.next()) {
    if (tok->is_open()) {
      if (!tok->self_closing && local(tok->name) == name) ++depth;
    } else if (tok->is_close()) {
      if (local(tok->name) == name && depth > 0) --depth;
    } else if (depth > 0) {
      append_unescaped(out, tok->text);
    }
  }
  return out;
}

void append_escaped(std::string& out, std::string_view text) {
  vok_core::text::append_escaped(out, text, vok_core::text::MarkupPlace::xml);
}

std::string escape(std::string_view text) {
  return vok_core::text::escaped(text, vok_core::text::MarkupPlace::xml);
}

void append_unescaped(std::string& out, std::string_view text) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t amp = text.find('&', at);
    if (amp == std::string_view::npos) {
      out.append(text.substr(at));
      return;
    }
    out.append(text.substr(at, amp - at));
    const std::size_t semi = text.find(';', amp + 1);
    // The limit leaves room for a name of 11 characters, while the longest plain need, "#x10FFFF",
    // has 8; a far-off semicolon is not taken as the end of a reference.
    if (semi != std::string_view::npos && semi - amp <= 12) {
      if (auto c = reference(text.substr(amp + 1, semi - amp - 1))) {
        vok_core::text::append_utf8(out, *c);
        // The scan goes on after the semicolon and decoded output is not read again, so "&amp;lt;"
        // gives "&lt;".
        at = semi + 1;
        continue;
      }
    }
    // What is no known reference stays as it stands, and only the ampersand is passed: in "&&lt;"
    // the first is kept and the second still decodes, giving "&<".
    out += '&';
    at = amp + 1;
  }
}

Unescaped unescape(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return Unescaped(text);
  std::string out;
  // The input's length is enough: a reference takes at least 4 bytes and its character at most 4
  // in UTF-8.
  out.reserve(text.size());
  append_unescaped(out, text);
  return Unescaped(std::move(out));
}

}  // namespace vok_files::xml
