// The SKILL.md front matter reader: where the block starts and ends, where the body begins,
// which lines open entries, and plain, quoted and block values.
#include "vok_runtime/skills/front_matter.hpp"

#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vok_runtime::skills {
namespace {

struct Case {
  std::string_view what;
  std::string_view text;
  FrontMatter front_matter;
  std::string_view body;
};

template <std::size_t N>
void expect_splits(const Case (&cases)[N]) {
  for (const Case& c : cases) {
    const SplitText split = split_front_matter(c.text);
    EXPECT_EQ(split.front_matter, c.front_matter) << c.what;
    EXPECT_EQ(split.body, c.body) << c.what;
  }
}

TEST(FrontMatter, SplitsBlockAndBody) {
  const Case cases[] = {
      {"no block", "# Title\n---\nname: x\n---\n", {}, "# Title\n---\nname: x\n---\n"},
      {"no closing mark", "---\nname: x\ndescription: y\n", {}, "---\nname: x\ndescription: y\n"},
      {"byte order marks skipped without a block", "\xEF\xBB\xBFplain", {}, "plain"},
      {"byte order marks before the block",
       "\xEF\xBB\xBF\xEF\xBB\xBF---\nname: a\n---\nBody",
       {{"name", "a"}},
       "Body"},
      {"dashes, then line ends, skipped after the mark",
       "---\nname: a\n-----\r\n\r\n\nBody\n---\n",
       {{"name", "a"}},
       "Body\n---\n"},
      {"closing mark inside a later line", "---\nname: a\n---x\nrest", {{"name", "a"}}, "x\nrest"},
      {"empty header", "---\n---\nBody", {}, "Body"},
      {"carriage returns trimmed", "---\r\nname: a\r\n---\r\nBody", {{"name", "a"}}, "Body"},
      {"text after the opening mark is the first line",
       "---name: first\n---\n",
       {{"name", "first"}},
       ""},
      {"indented first line opens nothing", "--- name: first\n---\n", {}, ""},
      {"indented, colon-less and repeated lines",
       "---\n  name: indented\n\tkind: tabbed\nno colon here\nname: first\n"
       "name: second\n: empty key\nkey :  spaced value  \nk:\n---\n",
       {{"name", "second"}, {"", "empty key"}, {"key", "spaced value"}, {"k", ""}},
       ""},
      {"first colon splits",
       "---\nurl: https://example.org/a\n---\n",
       {{"url", "https://example.org/a"}},
       ""},
  };
  expect_splits(cases);
}

TEST(FrontMatter, ReadsQuotedAndBlockValues) {
  const Case cases[] = {
      {"folded block",
       "---\ndescription: >\n  one\n  two\nname: n\n---\n",
       {{"description", "one two"}, {"name", "n"}},
       ""},
      {"folded block, strip chomping",
       "---\ndescription: >-\n   one\n\n   two  \n---\n",
       {{"description", "one  two"}},
       ""},
      {"literal block keeps line breaks",
       "---\ndescription: |\n  one\n\n  two\n   \nname: n\n---\n",
       {{"description", "one\n\ntwo"}, {"name", "n"}},
       ""},
      {"literal block, strip chomping", "---\nd: |-\n  one\n  two\n---\n", {{"d", "one\ntwo"}}, ""},
      {"block lines are not entries",
       "---\nd: |\n  name: inner\nname: outer\n---\n",
       {{"d", "name: inner"}, {"name", "outer"}},
       ""},
      {"a tab-indented line ends a block", "---\nd: >\n  one\n\ttwo: 2\n---\n", {{"d", "one"}}, ""},
      {"empty block", "---\nd: |\nname: n\n---\n", {{"d", ""}, {"name", "n"}}, ""},
      {"double quotes", "---\nname: \"say \\\"hi\\\"\"\n---\n", {{"name", "say \"hi\""}}, ""},
      {"apostrophes", "---\nname: 'it''s \\\"x\\\"'\n---\n", {{"name", "it's \"x\""}}, ""},
      {"pairs of apostrophes inside double quotes",
       "---\nname: \"a''b\"\n---\n",
       {{"name", "a'b"}},
       ""},
      {"quotes that do not match", "---\nname: \"a'\n---\n", {{"name", "\"a'"}}, ""},
      {"a lone quote", "---\nname: \"\n---\n", {{"name", "\""}}, ""},
      {"empty quotes", "---\nname: ''\n---\n", {{"name", ""}}, ""},
      {"plain values keep inner escapes",
       "---\nname: a \\\"b\\\" ''c''\n---\n",
       {{"name", "a \\\"b\\\" ''c''"}},
       ""},
  };
  expect_splits(cases);
}

}  // namespace
}  // namespace vok_runtime::skills
