// The text formatting helpers, from tables of cases.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "vok_turn/fmt.hpp"

namespace vok_turn::fmt {
namespace {

using vok_core::time::DateTime;

TEST(Fmt, AgoInWholeUnits) {
  const DateTime now{1'700'000'000, 250'000'000, 0};
  const struct {
    std::int64_t seconds_before;
    const char* words;
  } cases[] = {
      {0, "just now"},   {59, "just now"},       {60, "1m ago"},
      {3599, "59m ago"}, {3600, "1h ago"},       {86399, "23h ago"},
      {86400, "1d ago"}, {31536000, "365d ago"}, {-3600, "just now"},
  };
  for (const auto& c : cases) {
    const DateTime then{now.unix_seconds - c.seconds_before, now.nanos, 0};
    EXPECT_EQ(ago(then, now), c.words) << c.seconds_before;
  }
  // The same instant at +02:00 is the same time ago.
  const DateTime east{now.unix_seconds - 7200, now.nanos, 7200};
  EXPECT_EQ(ago(east, now), "2h ago");
  // A part of a second does not make a whole one: 59.9 seconds are still just now.
  EXPECT_EQ(ago(DateTime{now.unix_seconds - 60, now.nanos + 100'000'000, 0}, now), "just now");
  EXPECT_EQ(ago(DateTime::now()), "just now");
}

TEST(Fmt, ClipOnOneLineWithinTheWidth) {
  const struct {
    std::string text;
    std::size_t max;
    std::string clipped;
  } cases[] = {
      {"  a \n\t b  ", 10, "a b"},
      {"abcdef", 6, "abcdef"},
      {"abcdef", 5, "abcd\u2026"},
      {"abcdef", 1, "\u2026"},
      {"abcdef", 0, "\u2026"},
      {"", 0, ""},
      {"\u00e9\u00e9\u00e9\u00e9", 4, "\u00e9\u00e9\u00e9\u00e9"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9", 4, "\u00e9\u00e9\u00e9\u2026"},
      {"a\u3000b\u00a0c", 10, "a b c"},  // Unicode white space
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.text, c.max), c.clipped) << c.text;
}

TEST(Fmt, MillisAndTokens) {
  const struct {
    std::uint64_t n;
    const char* millis;
    const char* tokens;
  } cases[] = {
      {0, "0ms", "0"},         {999, "999ms", "999"},   {1000, "1.0s", "1.0k"},
      {1234, "1.2s", "1.2k"},  {1250, "1.2s", "1.2k"},  {9999, "10.0s", "10.0k"},
      {10000, "10.0s", "10k"}, {12345, "12.3s", "12k"}, {12500, "12.5s", "12k"},
      {13500, "13.5s", "14k"}, {61000, "61.0s", "61k"}, {1234567, "1234.6s", "1235k"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(millis(c.n), c.millis) << c.n;
    EXPECT_EQ(tokens(c.n), c.tokens) << c.n;
  }
}

}  // namespace
}  // namespace vok_turn::fmt
