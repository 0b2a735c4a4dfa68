/*
 * Checks the digit text from three sides: what create() accepts and how it shortens it, the step
 * to a 64-bit number, and the JSON form. The cases separate bad text, which is refused at
 * creation, from numbers that are too large, which are refused only by as_u64().
 */
#include "vok_protocol/decimal_string.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vok_core/json/codec.hpp"

namespace vok_protocol {
namespace {

TEST(DecimalString, CreateKeepsDigitsWithoutLeadingZeros) {
  struct Case {
    std::string text;
    std::optional<std::string> digits;  // none: refused
  };
  // Signs and spaces are refused, not trimmed. The last row is a digit in Unicode, but its UTF-8
  // bytes lie outside '0' to '9'.
  const Case cases[] = {
      {"000123", "123"},
      {"007", "7"},
      {"0", "0"},
      {"00", "0"},
      {"0000", "0"},
      {"18446744073709551616", "18446744073709551616"},  // only text: no range here
      {"", std::nullopt},
      {"12a", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
  };
  for (const auto& c : cases) {
    auto value = DecimalString::create(c.text);
    if (!c.digits) {
      ASSERT_FALSE(value) << c.text;
      EXPECT_EQ(value.error().message(), "a decimal string contains only ASCII digits");
    } else {
      ASSERT_TRUE(value) << c.text;
      EXPECT_EQ(value->str(), *c.digits);
    }
  }
}

TEST(DecimalString, ReadsBackTo64BitsAndReportsOverflow) {
  auto max = DecimalString::create("18446744073709551615");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->as_u64(), 18446744073709551615ULL);
  // One above the maximum: creation succeeds and only the conversion fails, at the last digit.
  auto over = DecimalString::create("18446744073709551616");
  ASSERT_TRUE(over);
  ASSERT_FALSE(over->as_u64());
  EXPECT_EQ(over->as_u64().error().kind(), ProtocolError::Kind::overflow);
  EXPECT_EQ(over->as_u64().error().message(), "number too large to fit in target type");
  EXPECT_FALSE(DecimalString::create("99999999999999999999")->as_u64());
  EXPECT_EQ(DecimalString::of(0).str(), "0");
  EXPECT_EQ(DecimalString::of(42).as_u64(), 42U);
}

TEST(DecimalString, IsWrittenAsAJsonString) {
  EXPECT_EQ(vok_core::json::to_text(DecimalString::of(7)), "\"7\"");
  EXPECT_EQ(vok_core::json::from_text<DecimalString>("\"007\"")->str(), "7");
  // A bare number is refused because the reader takes a JSON string first.
  EXPECT_FALSE(vok_core::json::from_text<DecimalString>("7"));
  // Shows that the message from create() reaches the JSON caller unchanged.
  EXPECT_EQ(vok_core::json::from_text<DecimalString>("\"7a\"").error().message(),
            "a decimal string contains only ASCII digits");
}

}  // namespace
}  // namespace vok_protocol
