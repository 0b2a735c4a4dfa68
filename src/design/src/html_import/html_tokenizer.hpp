// The tokenization stage of HTML (no tree construction): the markup becomes DOCTYPEs, start
// and end tags with their attributes (names lowercased, values with their character
// references decoded), comments, runs of text, NUL characters, parse errors and one end of
// input. The tokenizer stays in the data state throughout: switching to the raw text states
// is the tree builder's work, and nothing here builds a tree. Parse errors carry the
// standard's error codes ("duplicate-attribute", "eof-in-tag").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vok_design::html_import::detail {

struct HtmlAttribute {
  std::string name;
  std::string value;
  friend bool operator==(const HtmlAttribute&, const HtmlAttribute&) = default;
};

struct HtmlToken {
  enum class Kind { doctype, start_tag, end_tag, comment, text, nul, parse_error, end_of_input };
  Kind kind = Kind::text;
  // The tag's name, the comment's or the text run's characters, the DOCTYPE's whole body, the
  // parse error's code.
  std::string data;
  bool self_closing = false;
  std::vector<HtmlAttribute> attributes;
  friend bool operator==(const HtmlToken&, const HtmlToken&) = default;
};

// Receives the tokens in order; the tokenizer always runs to the end of the input.
class HtmlTokenSink {
 public:
  virtual ~HtmlTokenSink() = default;
  virtual void process_token(HtmlToken token) = 0;
};

// Tokenizes `text` whole (valid UTF-8; a leading U+FEFF is skipped), then its end.
void tokenize_html(std::string_view text, HtmlTokenSink& sink);

}  // namespace vok_design::html_import::detail
