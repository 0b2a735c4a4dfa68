// The tokenization of CSS Syntax Level 3, for inline style declarations: identifiers,
// functions, at-keywords, hashes (with their id or unrestricted flag), strings, URLs, numbers,
// percentages and dimensions, the punctuation, and white space. Comments are consumed between
// tokens. A number keeps the double the text spells; readers narrow it as they need.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vok_design::html_import::detail {

struct CssToken {
  enum class Kind {
    ident,
    function,
    at_keyword,
    hash,
    string,
    bad_string,
    url,
    bad_url,
    delim,
    number,
    percentage,
    dimension,
    whitespace,
    cdo,
    cdc,
    colon,
    semicolon,
    comma,
    open_square,
    close_square,
    open_paren,
    close_paren,
    open_curly,
    close_curly,
    end,
  };
  Kind kind = Kind::end;
  // The name of an identifier, function, at-keyword or hash; a string's or URL's value; a
  // dimension's unit; a delimiter's character.
  std::string text;
  double number = 0;
  bool integer = false;  // a number's type flag
  bool id = false;       // a hash's type flag: it would start an identifier
  friend bool operator==(const CssToken&, const CssToken&) = default;
};

// All the tokens of `text` in order, the last one `end`.
std::vector<CssToken> tokenize_css(std::string_view text);

}  // namespace vok_design::html_import::detail
