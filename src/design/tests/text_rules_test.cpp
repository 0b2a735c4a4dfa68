// The identifier, name, path and color rules, from one table per rule.
#include <gtest/gtest.h>

#include "vok_design/model/text_rules.hpp"

namespace {

using namespace vok_design::model;

// One row: a text, and whether the rule under test must accept it.
struct RuleCase {
  std::string text;
  bool accepted;
};

TEST(DesignTextRules, Identifiers) {
  // The longest accepted identifier has 128 characters. Letters outside ASCII are refused, as the
  // two bytes of an accented e show.
  const RuleCase cases[] = {
      {"screen-1", true},  {"Node_42", true},
      {"A", true},         {std::string(128, 'a'), true},
      {"", false},         {"a b", false},
      {"a.b", false},      {"a/b", false},
      {"\xc3\xa9", false}, {std::string(129, 'a'), false},
      {"a:b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(id(c.text), c.accepted) << c.text;
}

TEST(DesignTextRules, Names) {
  // Names may hold UTF-8 text and leading spaces, up to 512 characters here, but not blanks alone.
  // Control characters are refused wherever they stand, including DEL and the C1 range, where
  // U+0085 takes two bytes.
  const RuleCase cases[] = {
      {"Home page", true},
      {"Caf\xc3\xa9", true},
      {" leading space", true},
      {std::string(512, 'n'), true},
      {"", false},
      {"   ", false},
      {"a\tb", false},
      {std::string(513, 'n'), false},
      {"bell\x7f", false},
      {"c1 \xc2\x85 control", false},
      {"\xe3\x80\x80", false},  // an ideographic space alone is blank
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(name(c.text), c.accepted) << c.text;
}

TEST(DesignTextRules, Paths) {
  // Dots are refused only as a whole segment, so a name that starts with one passes. The text with
  // a zero byte is given its length, since a plain literal would end at that byte and test "a"
  // instead.
  const RuleCase cases[] = {
      {"assets/logo.png", true},
      {std::string(240, 'p'), true},
      {".vokdesign-asset-ab", true},
      {"/abs", false},
      {"a//b", false},
      {"a/./b", false},
      {"../x", false},
      {"a/", false},
      {"a\\b", false},
      {"c:d", false},
      {std::string(241, 'p'), false},
      {"", false},
      {std::string("a\0b", 3), false},
      {".", false},
      {"a/..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path(c.text), c.accepted) << c.text;
}

TEST(DesignTextRules, Colors) {
  // A color is # and six or eight hex digits in either case. The row ending in an accented letter
  // is seven bytes long, the right length for six digits, so only a check of each byte can refuse
  // it.
  const RuleCase cases[] = {
      {"#1a2B3c", true},  {"#1a2b3cff", true}, {"#A1B2C3FF", true},      {"#abc", false},
      {"#abcd", false},   {"1a2b3c", false},   {"#1a2b3g", false},       {"#a1b2c3d", false},
      {"a1b2c3#", false}, {"", false},         {"#a1b2\xc3\xa9", false}, {" #a1b2c3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(color(c.text), c.accepted) << c.text;
}

}  // namespace
