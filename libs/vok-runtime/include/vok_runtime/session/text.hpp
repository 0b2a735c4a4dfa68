// The small text functions a conversation uses wherever a text goes to the model or the
// person within a limit: titles, goals, gists, call lines, the carry-over text and the
// conversation digest are all made with them, so their exact output is part of what the
// model reads.
//
// Characters are Unicode code points (the texts are valid UTF-8: they came through the JSON
// reader or the lossy conversion at the system's edge), white space is Unicode White_Space, and a
// shortened text always ends in "…" (U+2026). None of them can fail, and each costs time linear in
// its input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vok_core/text/clip.hpp"

namespace vok_runtime::session {

// The text on one line: its runs of white space (line breaks included) become single
// blanks, and white space at both ends disappears.
std::string flat(std::string_view text);

// `flat(text)`, cut to at most `limit` characters: a longer text keeps its first
// `limit` - 1 characters followed by "…"; with a limit of 0 the result is "…".
inline constexpr vok_core::text::Clip clip{.space = vok_core::text::Clip::Space::flatten,
                                           .mark_counts = true};

// A text of several lines, trimmed at both ends, cut to `limit` characters and saying so:
// a longer text keeps its first `limit` characters with white space trimmed at their end,
// followed by "…\n(clipped: {limit} of {characters of the trimmed text} characters)".
std::string clip_block(std::string_view text, std::size_t limit);

// Appends a labelled block to `out`: a block with a line feed as "  {label}\n" and then
// "    {line}\n" for each of its lines (a carriage return before a line feed belongs to the
// line end; a final line feed adds no empty line); any other block as "  {label} {block}\n".
void write_block(std::string& out, std::string_view label, std::string_view block);

}  // namespace vok_runtime::session
