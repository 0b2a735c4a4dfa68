// The `token` subcommand over a real token file: create shows the token once, list names the
// live credentials, revoke locks a paired device out, and what is not in the table says so.
#include "vok_desktop/cli/token_command.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "vok_server/access/tokens.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using vok_desktop::cli::kTokenUsage;
using vok_desktop::cli::token_command;
using vok_server::access::Tokens;

std::string ok(const vok_test::TempDir& dir, std::vector<std::string> words) {
  const auto out = token_command(dir.path(), words);
  EXPECT_TRUE(out) << (out ? "" : out.error().chain());
  return out ? *out : std::string();
}
std::string refused(const vok_test::TempDir& dir, std::vector<std::string> words) {
  const auto out = token_command(dir.path(), words);
  EXPECT_FALSE(out);
  return out ? std::string("<output>") : out.error().chain();
}

TEST(TokenCommand, CreateListAndRevokeLockADeviceOut) {
  vok_test::TempDir dir;
  EXPECT_EQ(ok(dir, {"list"}), "no tokens in " + (dir / "access.json").string());
  const std::string made = ok(dir, {"create", "Laptop"});
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      made, m,
      std::regex("(vok_[0-9a-f]{64})\n\nThe token for `Laptop`\\. It is not shown again\\. "
                 "Revoke it with: vok-desktop token revoke Laptop")))
      << made;
  const Tokens tokens = Tokens::in_store(dir.path());
  EXPECT_EQ(tokens.check(m[1].str()), "Laptop");
  EXPECT_EQ(refused(dir, {"create", "Laptop"}), "a token named `Laptop` exists; revoke it first");

  // A phone paired through a code of the laptop's.
  const auto code =
      tokens.pair_code("Laptop", std::chrono::minutes(10), std::chrono::hours(24), std::nullopt);
  ASSERT_TRUE(code);
  const auto phone = tokens.redeem_as(*code, "Phone");
  ASSERT_TRUE(phone && *phone);
  EXPECT_EQ(ok(dir, {"list"}), "Laptop\nLaptop \u203a Phone");

  // The lost phone alone.
  EXPECT_EQ(ok(dir, {"revoke", "Laptop \u203a Phone"}), "revoked `Laptop \u203a Phone`");
  EXPECT_FALSE(tokens.check((*phone)->token));
  EXPECT_EQ(tokens.check(m[1].str()), "Laptop");
  EXPECT_EQ(refused(dir, {"revoke", "Laptop \u203a Phone"}),
            "no token named `Laptop \u203a Phone`");
  EXPECT_EQ(ok(dir, {"revoke", "Laptop"}), "revoked `Laptop`");
  EXPECT_FALSE(tokens.check(m[1].str()));
}

TEST(TokenCommand, OtherWordsGiveTheUsageOrSayWhatIsNotBuilt) {
  vok_test::TempDir dir;
  for (const auto& words : std::vector<std::vector<std::string>>{
           {}, {"List"}, {"list", "x"}, {"create"}, {"create", "a", "b"}, {"revoke"}, {"--store"}})
    EXPECT_EQ(refused(dir, words), kTokenUsage) << ::testing::PrintToString(words);
  EXPECT_EQ(refused(dir, {"pair-mobile", "--json"}), "`token pair-mobile` is not available yet");
  EXPECT_EQ(refused(dir, {"create", " "}), "a token needs a name");
  EXPECT_FALSE(std::filesystem::exists(dir / "access.json"));
}

TEST(TokenCommand, LinksTakeTheirMinutesAndPairingCodesTheirAddress) {
  vok_test::TempDir dir;
  for (const std::string& bad : std::vector<std::string>{"0", "10081", "-5", "1.5", "+", ""})
    EXPECT_EQ(refused(dir, {"link", "Tablet", bad}), "MINUTES is 1 to 10080") << bad;
  EXPECT_TRUE(ok(dir, {"link", "Tablet", "+30"}).starts_with("vokl_"));
  EXPECT_TRUE(ok(dir, {"link", "Desk", "10080"}).starts_with("vokl_"));
  const std::string plain = ok(dir, {"pair"});
  EXPECT_TRUE(std::regex_match(
      plain, std::regex(R"([A-Z0-9]{4}-[A-Z0-9]{4}\n\nEnter this code within 10 minutes\.)")))
      << plain;
  const std::string addressed = *token_command(dir.path(), std::vector<std::string>{"pair", "desk"},
                                               std::string(" https://vok.example:8443/ "));
  EXPECT_TRUE(
      addressed.ends_with("\n\nOpen https://vok.example:8443 on the other device and enter this "
                          "code within 10 minutes."))
      << addressed;
  for (const std::string& bad :
       std::vector<std::string>{"http://vok.example", "https://vok.example/x",
                                "https://me@vok.example", "https://vok.example/?q=1"})
    EXPECT_EQ(
        token_command(dir.path(), std::vector<std::string>{"pair"}, bad).error().message(),
        "VOK_PUBLIC_URL must be an HTTPS origin without credentials, a path, query, or fragment")
        << bad;
  EXPECT_EQ(token_command(dir.path(), std::vector<std::string>{"pair"}, std::string("nonsense"))
                .error()
                .message(),
            "VOK_PUBLIC_URL must be a complete HTTPS origin");
}

}  // namespace
