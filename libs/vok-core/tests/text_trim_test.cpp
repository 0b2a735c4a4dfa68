// Trimming Unicode white space from the ends of a text.
#include <gtest/gtest.h>

#include "vok_core/text/unicode.hpp"

namespace {

TEST(TextTrim, RemovesUnicodeWhiteSpaceFromBothEndsOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  a b \t\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // no-break space, ideographic space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // a zero-width space is not white space
      {" \r\n ", ""},
      {"", ""},
      {"a", "a"},
      // ASCII white space before and after other white space, then text
      {" \t\xC2\xA0 x y \xE3\x80\x80\n", "x y"},
      {"\x01x\x7F", "\x01x\x7F"},  // control characters that are not white space
      {"\xC3\xA0x\xC3\xA0", "\xC3\xA0x\xC3\xA0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vok_core::text::trim_white_space(c.in), c.out) << c.in;
    EXPECT_EQ(vok_core::text::trim_end_white_space(vok_core::text::trim_start_white_space(c.in)),
              c.out);
  }
}

}  // namespace
