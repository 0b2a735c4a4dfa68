// The conversation text helpers, pinned on literal texts: flattening, clipping to a count of
// characters, clipped blocks with their note, and labelled blocks.
#include <gtest/gtest.h>

#include <string>

#include "vok_runtime/session/text.hpp"
#include "vok_test/joined.hpp"

namespace vok_runtime::session {
namespace {

// Whole results are compared with literals, so one stray blank, line break or ellipsis fails a
// case. `clip` flattens before it counts, while `clip_block` keeps lines and adds a note. The last
// test feeds a clipped block to `write_block`, which must indent that note like the text.
TEST(SessionText, FlatJoinsWordsWithSingleBlanks) {
  EXPECT_EQ(flat("  one\t two\n\nthree \r\n"), "one two three");
  EXPECT_EQ(flat("a\u00A0\u2003b"), "a b");  // Unicode white space counts
  EXPECT_EQ(flat(" \n\t "), "");
}

TEST(SessionText, ClipCountsCharactersAndEndsInAnEllipsis) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string clipped;
  };
  // The ellipsis counts toward the limit: twelve letters at 10 keep nine plus the mark. Limit 0
  // still marks a text that is not empty.
  const Case cases[] = {
      {"\n  hello   big\tworld \n", 100, "hello big world"},
      {"abcdefghijkl", 10, "abcdefghi…"},
      {"abcdefghij", 10, "abcdefghij"},
      {"abc", 0, "…"},
      {"", 0, ""},
      {"ééééé", 4, "ééé…"},  // characters, not bytes
      {"日本語のテキスト", 3, "日本…"},
      {"a\nb", 1, "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.text, c.limit), c.clipped) << c.text;
}

TEST(SessionText, ClipBlockKeepsLinesAndSaysWhatWasCut) {
  EXPECT_EQ(clip_block("  one\n two \n", 100), "one\n two");
  // Here the mark comes on top of the limit: six characters are kept, and the two blanks at their
  // end are dropped before it.
  EXPECT_EQ(clip_block("abcd  efgh", 6), "abcd…\n(clipped: 6 of 10 characters)");
  // A 5000-character answer clipped to 4000.
  const std::string answer = vok_test::joined(std::string(3999, 'x'), " ", std::string(1000, 'y'));
  EXPECT_EQ(clip_block(answer, 4000),
            vok_test::joined(std::string(3999, 'x'), "…\n(clipped: 4000 of 5000 characters)"));
  EXPECT_EQ(clip_block("ééé é", 3), "ééé…\n(clipped: 3 of 5 characters)");
}

TEST(SessionText, WriteBlockIndentsLinesUnderTheLabel) {
  struct Case {
    std::string block;
    std::string written;
  };
  // A single line stays beside the label; a line break at the very end starts no further line.
  const Case cases[] = {
      {"", "  Answer: \n"},
      {"one line", "  Answer: one line\n"},
      {"one\ntwo", "  Answer:\n    one\n    two\n"},
      {"one\r\ntwo\r\n", "  Answer:\n    one\n    two\n"},
      {"one\n\ntwo\n", "  Answer:\n    one\n    \n    two\n"},
      {"a\rb\n", "  Answer:\n    a\rb\n"},  // a carriage return inside a line stays
  };
  for (const auto& c : cases) {
    // The text already in `out` must survive, since the block is appended.
    std::string out = "head\n";
    write_block(out, "Answer:", c.block);
    EXPECT_EQ(out, "head\n" + c.written) << c.block;
  }
  std::string out;
  write_block(out, "Answer:", clip_block(std::string(5000, 'z'), 4000));
  EXPECT_EQ(out, "  Answer:\n    " + std::string(4000, 'z') +
                     "…\n    (clipped: 4000 of 5000 characters)\n");
}

}  // namespace
}  // namespace vok_runtime::session
