// Markdown to blocks and back, and inline runs.
#include <gtest/gtest.h>

#include "vok_files/model/markdown.hpp"

namespace vok_files::model {
namespace {

// Each block as "kind level: text" (tables list their rows).
std::vector<std::string> blocks_of(std::string_view markdown) {
  // Flattening blocks to strings lets one comparison cover kind, level, text and rows, and keeps a
  // failure readable.
  std::vector<std::string> out;
  for (const auto& b : parse_markdown(markdown)) {
    std::string line =
        std::string(b.kind.view_name()) + " " + std::to_string(b.kind.level) + ": " + b.text;
    for (const auto& row : b.rows) {
      line += " [";
      // The bar stands only between cells, so an empty last cell shows as a trailing bar: "[x|]".
      for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row[i];
      line += "]";
    }
    out.push_back(line);
  }
  return out;
}

TEST(Markdown, ParsesLines) {
  using L = std::vector<std::string>;
  // Two spaces of indent make one level, so 4 give level 2. Forty would give 20, but the level
  // stops at 8.
  EXPECT_EQ(blocks_of("  - item"), (L{"bullet 1: item"}));
  EXPECT_EQ(blocks_of("    1) x"), (L{"numbered 2: x"}));
  EXPECT_EQ(blocks_of(std::string(40, ' ').append("- deep")), (L{"bullet 8: deep"}));
  // None of these is a list item: the dash and the "1." lack a space after them, a four-digit
  // number is too long for a marker, and a plus sign is not taken as a bullet.
  EXPECT_EQ(
      blocks_of("-item\n1.5 kg\n1234. x\n+ x"),
      (L{"paragraph 0: -item", "paragraph 0: 1.5 kg", "paragraph 0: 1234. x", "paragraph 0: + x"}));
  EXPECT_EQ(blocks_of("## "), (L{"paragraph 0: ##"}));
  EXPECT_EQ(blocks_of("# Title\n\npara\r\n"), (L{"heading 1: Title", "paragraph 0: para"}));
  EXPECT_EQ(blocks_of("#word\n####### seven"),
            (L{"paragraph 0: #word", "paragraph 0: ####### seven"}));
  // The first three lines are rules and leave no block. "* * x" holds more than marks, so it is a
  // bullet with the text "* x"; "-*-" mixes marks and stays a paragraph.
  EXPECT_EQ(blocks_of("***\n- - -\n_____\n* * x\n-*-"), (L{"bullet 0: * x", "paragraph 0: -*-"}));
  EXPECT_EQ(blocks_of("a<br>b"), (L{"paragraph 0: a\nb"}));
  EXPECT_EQ(blocks_of("| a | b |\n| --- | :-: |\n| 1 | 2 |"), (L{"table 0:  [a|b] [1|2]"}));
  EXPECT_EQ(blocks_of("| a \\| b |"), (L{"table 0:  [a | b]"}));
  // A blank line ends a table, so these are two tables rather than one with two rows.
  EXPECT_EQ(blocks_of("| x |\n\n| y |"), (L{"table 0:  [x]", "table 0:  [y]"}));
  EXPECT_EQ(blocks_of("| x<br>y | |"), (L{"table 0:  [x\ny|]"}));
  EXPECT_TRUE(parse_markdown("").empty());
}

TEST(Markdown, WritesBlocks) {
  Block table = Block::create(BlockKind::table(), "ignored");
  // The first row is one cell short and is padded to the widest, two. Its bar is escaped, or it
  // would read back as a cell border.
  table.rows = {{"a|b"}, {"x", "y"}};
  EXPECT_EQ(table.to_markdown(), "| a\\|b |  |\n| --- | --- |\n| x | y |");
  EXPECT_EQ(Block::create(BlockKind::heading(2), "Summary").to_markdown(), "## Summary");
  EXPECT_EQ(Block::create(BlockKind::bullet(1), "a\nb").to_markdown(), "  - a<br>b");
  EXPECT_EQ(Block::create(BlockKind::numbered(0), "n").to_markdown(), "1. n");
  EXPECT_EQ(Block::create(BlockKind::other("image"), "").to_markdown(), "[image]");
  EXPECT_EQ(Block::create(BlockKind::table(), "").to_markdown(), "");
  // What is written reads back as the same block.
  Block square = Block::create(BlockKind::table(), "");
  // Rows of equal length matter here: padding a shorter row would add an empty cell, and the block
  // read back would differ.
  square.rows = {{"a|b", "c"}, {"x\ny", "y"}};
  for (const auto& b : {Block::create(BlockKind::heading(3), "H"), square,
                        Block::create(BlockKind::bullet(2), "deep item"),
                        Block::create(BlockKind::paragraph(), "two\nlines")})
    EXPECT_TRUE(parse_markdown(b.to_markdown()).front().same(b)) << b.to_markdown();
}

// A table padded to its widest row costs its rows times its columns: past the bound, one wide
// row among many short ones no longer pads them all.
TEST(Markdown, ATablePastThePaddingBoundKeepsEachRowsOwnCells) {
  // Padding all 1000 rows to 1000 columns would write a million cells, megabytes of text.
  // Unpadded, the short rows take 6 bytes each and the wide one about 4000, well under 20,000.
  std::vector<std::vector<std::string>> rows(1000, std::vector<std::string>{"a"});
  rows[1] = std::vector<std::string>(1000, "w");
  const std::string out = vok_files::model::table_markdown(rows);
  EXPECT_LT(out.size(), 20'000U);
  EXPECT_TRUE(out.starts_with("| a |\n| --- |\n| w | w |")) << out.substr(0, 40);
  EXPECT_TRUE(out.ends_with("\n| a |"));
  // Within the bound every row is padded, as before.
  rows.resize(400);
  std::string padded_row = "| a";
  for (int c = 1; c < 1000; ++c) padded_row += " | ";
  padded_row += " |";
  EXPECT_TRUE(vok_files::model::table_markdown(rows).ends_with("\n" + padded_row));
}

TEST(Markdown, InlineRuns) {
  using R = std::vector<model::Run>;
  // The two flags of a run are bold, then italic.
  EXPECT_EQ(inline_runs("a **b** *c*"),
            (R{{"a ", false, false}, {"b", true, false}, {" ", false, false}, {"c", false, true}}));
  // A star with spaces around it opens nothing and stays as text; likewise a mark followed by a
  // space below, and underscores inside a word.
  EXPECT_EQ(inline_runs("2 * 3 * 4"), (R{{"2 * 3 * 4", false, false}}));
  EXPECT_EQ(inline_runs("** x**"), (R{{"** x**", false, false}}));
  EXPECT_EQ(inline_runs("***x***"), (R{{"x", true, true}}));
  EXPECT_EQ(inline_runs("a\\*b"), (R{{"a*b", false, false}}));
  EXPECT_EQ(inline_runs("snake_case_name"), (R{{"snake_case_name", false, false}}));
  EXPECT_EQ(inline_runs("_x_"), (R{{"x", false, true}}));
  EXPECT_TRUE(inline_runs("").empty());
  EXPECT_EQ(runs_markdown({{"Hello", true, false}, {" ", false, false}, {"world", false, true}}),
            "**Hello** *world*");
  EXPECT_EQ(runs_markdown({{"2*3", false, false}}), "2\\*3");
  // The spaces move outside the marks, since "** bold **" would not read back as bold.
  EXPECT_EQ(runs_markdown({{" bold ", true, false}}), " **bold** ");
  // The star inside the bold run must be escaped when written, or it would blend with the closing
  // marks and the runs would not come back equal.
  const R runs{{"a ", false, false}, {"b*", true, false}, {" ", false, false}, {"c", false, true}};
  EXPECT_EQ(inline_runs(runs_markdown(runs)), runs);
}

}  // namespace
}  // namespace vok_files::model
