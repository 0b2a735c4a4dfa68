// Settings from the environment: unset, ill-formed and empty values, and the unsigned
// numbers with their one accepted sign.
#include "vok_os/env.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "vok_test/env_guard.hpp"

namespace {

TEST(Env, UnsetAndIllFormedTextCountAsUnsetWhileEmptyIsSet) {
  vok_test::EnvGuard env;
  env.unset("VOK_TEST_ENV").set("VOK_TEST_EMPTY", "").set("VOK_TEST_BAD", "a\xff");
  EXPECT_EQ(vok_os::env::get("VOK_TEST_ENV"), std::nullopt);
  EXPECT_EQ(vok_os::env::get("VOK_TEST_EMPTY"), "");
  EXPECT_EQ(vok_os::env::get(std::string("VOK_TEST_BAD")), std::nullopt);
}

TEST(Env, UnsignedNumbers) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"+3", 3},
      {"18446744073709551615", kMax},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"++3", std::nullopt},
      {"3x", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vok_os::env::parse_unsigned(c.text, kMax), c.want) << '"' << c.text << '"';
  EXPECT_EQ(vok_os::env::parse_unsigned("256", 255), std::nullopt);
  EXPECT_EQ(vok_os::env::parse_unsigned("255", 255), 255u);
}

}  // namespace

// Given variables read by the same rules as the process's; nothing else is set.
TEST(Env, GivenVarsAreTheOnlyOnes) {
  vok_test::EnvGuard env;
  env.set("VOK_TEST_ENV", "7");
  const auto given = vok_os::env::Vars::of({{"VOK_TEST_N", "+12"}, {"VOK_TEST_BAD", "a\xff"}});
  EXPECT_EQ(given.get("VOK_TEST_ENV"), std::nullopt);
  EXPECT_EQ(given.unsigned_var<std::uint8_t>("VOK_TEST_N"), 12);
  EXPECT_EQ(given.get("VOK_TEST_BAD"), std::nullopt);
  const auto process = vok_os::env::Vars::process();
  EXPECT_EQ(process.unsigned_var<std::uint32_t>("VOK_TEST_ENV"), 7u);
  EXPECT_EQ(process.get("VOK_TEST_N"), std::nullopt);
}
