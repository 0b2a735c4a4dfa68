// Standard base64: the fill on encoding and the strict decoding.
#include "vok_net/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vok_net {
namespace {

TEST(Base64, EncodesWithFillAndDecodesStrictly) {
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("a"), "YQ==");
  EXPECT_EQ(base64("ab"), "YWI=");
  EXPECT_EQ(base64("abc"), "YWJj");
  EXPECT_EQ(base64(std::string("\xff\xfe\x00", 3)), "//4A");
  EXPECT_EQ(base64_decode("YWI="), "ab");
  EXPECT_EQ(base64_decode("//4A"), std::string("\xff\xfe\x00", 3));
  for (std::string_view bad : {"YWI", "Y=I=", "YW=I", "YW I", "YQ==YQ==", "====", "Y==="})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Base64, EveryLengthRoundTripsAndAnyBadGroupIsRefused) {
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    const std::string text = base64(bytes);
    ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4) << n;
    EXPECT_EQ(base64_decode(text), bytes) << n;
    // A character outside the alphabet, or a fill, in any group but the last.
    for (std::size_t at = 0; at + 4 < text.size(); at += 5) {
      for (const char bad : {'=', '-', '\0'}) {
        std::string broken = text;
        broken[at] = bad;
        EXPECT_FALSE(base64_decode(broken)) << n << " at " << at;
      }
    }
    bytes.push_back(static_cast<char>(n * 37 + 11));
  }
}

TEST(Base64, TheUrlSafeFormHasNoFillAndNoPlusOrSlash) {
  EXPECT_EQ(base64url(""), "");
  EXPECT_EQ(base64url("a"), "YQ");
  EXPECT_EQ(base64url(std::string("\xff\xfe\x00", 3)), "__4A");
  EXPECT_EQ(base64url(std::string("\xfb\xff", 2)), "-_8");
}

TEST(Base64, TheUrlSafeFormDecodesStrictly) {
  for (const std::string& bytes :
       {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
        std::string("\xff\xfe\x00", 3), std::string("\xfb\xff", 2)}) {
    const auto back = base64url_decode(base64url(bytes));
    ASSERT_TRUE(back) << base64url(bytes);
    EXPECT_EQ(*back, bytes);
  }
  // Fill, the standard alphabet's two, a lone last character, bits left over after the last
  // byte, and anything else.
  for (std::string_view bad : {"YQ==", "YQ=", "+_8", "-/8", "Y", "YWJjZ", "YR", "YWJ", "Y Q"})
    EXPECT_FALSE(base64url_decode(bad)) << bad;
}

}  // namespace
}  // namespace vok_net
