// Markdown in both directions for document blocks. `parse_markdown` reads text one line at a
// time into blocks (headings, bullet and numbered items, pipe tables, paragraphs), keeping
// the inline markup in each block's text; `Block::to_markdown` (content.hpp) writes what it
// reads. `inline_runs` splits a block's inline Markdown into styled runs and `runs_markdown`
// writes runs back so that `inline_runs` reads the same runs again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vok_files/model/content.hpp"

namespace vok_files::model {

// A styled run: its text, bold, italic.
struct Run {
  std::string text;
  bool bold = false;
  bool italic = false;
  friend bool operator==(const Run&, const Run&) = default;
};

std::vector<Block> parse_markdown(std::string_view text);
std::vector<Run> inline_runs(std::string_view text);
std::string runs_markdown(const std::vector<Run>& runs);
// Whether a marker at `index` can open: a non-space character there and `marker` somewhere
// after it. `chars` are the text's Unicode scalar values.
bool closes(const std::u32string& chars, std::size_t index, std::u32string_view marker);
// The rows as a pipe table with a " --- " separator line after the first row, each row
// padded with empty cells to the longest. Padding stops at kPaddedCells: a table whose rows
// times its columns pass it (one wide row among many short ones, from a file made elsewhere)
// writes each row with its own cells and the separator with the first row's count, so what it
// costs follows its cells, not their product.
inline constexpr std::size_t kPaddedCells = 500'000;
std::string table_markdown(const std::vector<std::vector<std::string>>& rows);

}  // namespace vok_files::model
