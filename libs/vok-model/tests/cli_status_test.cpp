// Whether the fake programs are installed and signed in, for the own sign-in and for model
// accounts, and the check that follows an account's sign-in.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_cli.hpp"
#include "fake_key_source.hpp"
#include "vok_model/cli/status.hpp"

namespace vok_model {
namespace {

using cli::Cli;

accounts::ModelAccount cli_status_account(testing::InstalledSource& source,
                                          const vok_test::TempDir& dir,
                                          const std::string& provider) {
  accounts::ModelAccount account;
  account.id = provider + "~6f1c2b9e-3d4a-4c5b-9e8f-0a1b2c3d4e5f";
  account.provider = provider;
  account.name = "Account 1";
  account.revision = 1;
  account.state = accounts::AccountState::Reconnecting;
  std::filesystem::create_directories(dir / provider);
  auto lock = source.fake->edit();
  source.fake->accounts = {account};
  source.fake->folders[account.id] = dir / provider;
  return account;
}

TEST(CliStatus, OwnSignIn) {
  struct Case {
    Cli cli;
    std::string mode;
    bool signed_in;
    std::string detail;
    std::optional<std::string> identity;
  };
  const std::vector<Case> cases = {
      {Cli::Claude, "", true, "claude.ai", "person@example.com"},
      {Cli::Claude, "signed_out", false, "not signed in", std::nullopt},
      {Cli::Codex, "", true, "ChatGPT", std::nullopt},  // codex's e-mail is not asked here
      {Cli::Codex, "signed_out", false, "not signed in", std::nullopt},
  };
  for (const auto& c : cases) {
    test::FakeCli fake;
    fake.mode(c.mode);
    const auto s = cli::status(c.cli);
    EXPECT_TRUE(s.installed);
    EXPECT_EQ(s.signed_in, c.signed_in) << c.mode;
    EXPECT_EQ(s.detail, c.detail);
    EXPECT_EQ(s.identity, c.identity);
  }
  test::FakeCli fake;
  fake.set("VOK_CODEX_BIN", (fake.dir() / "missing").string());
  const auto missing = cli::status(Cli::Codex);
  EXPECT_FALSE(missing.installed);
  EXPECT_EQ(missing.detail, "not installed (npm install -g @openai/codex)");
}

TEST(CliStatus, AccountsOfAnotherProviderOrBusyAreNotChecked) {
  test::FakeCli fake;
  vok_test::TempDir dir;
  testing::InstalledSource source;
  const auto claude = cli_status_account(source, dir, "claude");
  const auto other = cli::status_for(Cli::Codex, claude);
  EXPECT_FALSE(other.installed);
  EXPECT_EQ(other.detail, "This account belongs to another provider.");
  // A copy the store no longer holds (removed or changed meanwhile): its set-up is refused,
  // so no program runs.
  auto stale = claude;
  stale.revision = 5;
  const auto refused = cli::status_for(Cli::Claude, stale);
  EXPECT_TRUE(refused.installed);
  EXPECT_FALSE(refused.signed_in);
  EXPECT_FALSE(refused.detail.empty());
  EXPECT_TRUE(fake.log().empty());  // no program ran for either
  // The refused lease is not the answer by itself: the check goes on, and a missing program
  // is said as for any other check.
  fake.set("VOK_CLAUDE_BIN", (fake.dir() / "missing").string());
  const auto missing = cli::status_for(Cli::Claude, stale);
  EXPECT_FALSE(missing.installed);
  EXPECT_EQ(missing.detail, "not installed (npm install -g @anthropic-ai/claude-code)");
  fake.set("VOK_CLAUDE_BIN", fake.claude().string());

  const auto checked = cli::status_for(Cli::Claude, claude);
  EXPECT_TRUE(checked.signed_in) << checked.detail;
}

TEST(CliStatus, AccountStatusLearnsTheCodexIdentity) {
  test::FakeCli fake;
  vok_test::TempDir dir;
  testing::InstalledSource source;
  const auto codex = cli_status_account(source, dir, "codex");
  const auto s = cli::account_status(codex, Cli::Codex);
  EXPECT_TRUE(s.signed_in) << s.detail;
  EXPECT_EQ(s.identity, "coder@example.com");
  bool asked = false;
  for (const auto& line : fake.log())
    asked = asked || line.find(R"("method":"account/read","params":{"refreshToken":false})") !=
                         std::string::npos;
  EXPECT_TRUE(asked);

  fake.mode("identity_silent");
  const auto silent = cli::account_status(codex, Cli::Codex);
  EXPECT_TRUE(silent.signed_in);
  EXPECT_EQ(silent.identity, std::nullopt);

  fake.mode("signed_out");
  const auto out = cli::account_status(codex, Cli::Codex);
  EXPECT_FALSE(out.signed_in);
}

}  // namespace
}  // namespace vok_model
