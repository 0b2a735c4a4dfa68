// One escape of a JSON string literal, read the one way both the strict reader and the fast
// readers of streamed events use, so the two can never disagree about what a string holds;
// and the run of bytes a JSON string holds as they are, for every writer of one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vok_core::json {

// What reading one escape found. On `ok` the escape's text is appended; otherwise nothing
// is, and `p` stops where the reader reports the fault (the strict reader goes on reading
// the string after a bad surrogate when it only collects its first fault).
enum class EscapeStep {
  ok,
  eof,             // the text ended inside the escape
  invalid,         // not an escape, or not four hex digits after "\u"
  lone_surrogate,  // a trailing surrogate alone, or a leading one followed by no trailing one
  unexpected_end_of_hex,  // a leading surrogate not followed by "\u"
};

// Reads the escape whose backslash is just before `p` (the escape letter is at `p`),
// advancing `p` past what it read.
EscapeStep read_escape(const char*& p, const char* end, std::string& out);

// The length of the longest prefix of `s` whose bytes a JSON string holds as they are:
// printable ASCII (0x20 to 0x7F) other than '"' and '\\'. Sixteen bytes at a time.
std::size_t plain_run(std::string_view s);

}  // namespace vok_core::json
