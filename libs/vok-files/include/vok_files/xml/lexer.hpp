// The office formats' XML, read and changed as text. A forward lexer yields tokens that know
// their byte positions, so a writer can cut an element out of a part or splice new text
// into it and leave every other byte of the part as it was; no document tree is ever built.
//
// The lexer is tolerant: it never fails and never validates. Comments, processing
// instructions, the XML declaration and document type declarations are skipped; an
// unterminated comment, instruction or tag runs to the end of the text; entities are never
// replaced (`unescape` does that for the callers that want it). Tokens are slices of the text
// the lexer was made over and live as long as it; their offsets are relative to that text.
//
// Names are qualified names as written (x:row, w:t); callers that ignore namespaces compare
// `local` parts. Nothing here allocates except the texts `text_of`, `attr`, `unescape` (only
// for a text with "&" in it) and `escape` build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vok_files::xml {

// One token. `start` is the offset of its first byte and `end` the offset just past its last:
// for tags the "<" and just past the ">", for a CDATA section its "<![CDATA[" and just past
// "]]>" (its `text` is only the content between them).
struct Tok {
  enum class Type : std::uint8_t {
    Open,   // a start tag, or an empty-element tag ending in "/>" (self_closing)
    Close,  // an end tag
    Text,   // character data as written (entities not replaced), or a CDATA section's content
  };
  Type type = Type::Text;
  std::size_t start = 0, end = 0;
  std::string_view name;       // Open, Close: the qualified name
  std::string_view attr_text;  // Open: everything after the name up to ">" without a final "/"
  std::string_view text;       // Text
  bool self_closing = false;   // Open

  bool is_open() const { return type == Type::Open; }
  bool is_close() const { return type == Type::Close; }
  bool is_text() const { return type == Type::Text; }
};

class Lexer {
 public:
  explicit Lexer(std::string_view text, std::size_t at = 0) : text_(text), at_(at) {}

  // The next token, or none at the end of the text.
  std::optional<Tok> next();
  std::size_t position() const { return at_; }
  // Moves on to `at` (forward only: a smaller offset is ignored).
  void skip_to(std::size_t at) {
    if (at > at_) at_ = at;
  }

 private:
  std::string_view text_;
  std::size_t at_;
};

// A byte span [start, end) of a text.
struct Span {
  std::size_t start = 0, end = 0;
  std::string_view of(std::string_view text) const { return text.substr(start, end - start); }
  bool empty() const { return end <= start; }
  friend bool operator==(const Span&, const Span&) = default;
};

// The offset just past the end of the element whose start tag begins at `start`: nesting is
// counted, end tag names are not compared; the text's length when the element is not closed.
std::size_t element_end(std::string_view xml, std::size_t start);
// The end of the element that start tag `open` begins: its own end when it is self-closing,
// else element_end.
std::size_t end_of(std::string_view xml, const Tok& open);
// Whether the text is read whole, with nothing left to guess: every comment, CDATA section,
// instruction and tag ends, every end tag closes the element open at that point by its exact
// name, and at least one element is opened and every element is closed. A part cut off
// inside an element fails.
bool whole(std::string_view xml);
// The first element named exactly `name` (prefix included) at or after `from`.
std::optional<Span> find(std::string_view xml, std::string_view name, std::size_t from = 0);
// The value of attribute `name` (compared whole: r:id is not id) in an attribute text,
// unescaped; the scan stops at the first value that is not quoted.
std::optional<std::string> attr(std::string_view attr_text, std::string_view name);
// The (name, raw value) pairs in document order, up to the first malformed attribute.
std::vector<std::pair<std::string_view, std::string_view>> attrs(std::string_view attr_text);
// The part after the last ":" (the whole name when there is none).
std::string_view local(std::string_view qualified);
// The unescaped character data inside every element of local name `name`, concatenated.
std::string text_of(std::string_view xml, std::string_view name);

// Text for element content and double-quoted attribute values: & < > " escaped, tab, line feed
// and carriage return kept, other characters below U+0020 dropped, the apostrophe unchanged.
std::string escape(std::string_view text);
void append_escaped(std::string& out, std::string_view text);
// The text `unescape` gives: the input itself when it held no "&" (it then lives only as long
// as the input), else the text built from it.
class Unescaped {
 public:
  explicit Unescaped(std::string_view input) : borrowed_(input) {}
  explicit Unescaped(std::string built) : built_(std::move(built)) {}
  std::string_view view() const { return built_ ? std::string_view(*built_) : borrowed_; }
  operator std::string_view() const { return view(); }  // NOLINT: implicit
  // The text as a string of its own (the built text moved out, the input copied).
  std::string str() && { return built_ ? std::move(*built_) : std::string(borrowed_); }
  friend bool operator==(const Unescaped& a, std::string_view b) { return a.view() == b; }

 private:
  std::string_view borrowed_;
  std::optional<std::string> built_;
};

// The text with the five entities and decimal or hexadecimal character references replaced
// (a reference at most 12 bytes from "&" to ";"); anything else that begins with "&" stays.
Unescaped unescape(std::string_view text);
void append_unescaped(std::string& out, std::string_view text);

}  // namespace vok_files::xml
