// The codex model list (paged, over the fake codex program), the remembered tables, and
// the effort split of a model selection.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/codex_catalogs.hpp"
#include "fake_cli.hpp"
#include "fake_key_source.hpp"
#include "vok_model/accounts/account_calls.hpp"
#include "vok_model/cli/codex_models.hpp"
#include "vok_model/usage/subscription_usage.hpp"

namespace vok_model {
namespace {

using cli::Cli;
using cli::EffortSplit;

// Counts the log lines that contain the text, not its occurrences: a line holding it twice adds
// one.
std::size_t cli_codex_models_count(const test::FakeCli& fake, std::string_view what) {
  std::size_t n = 0;
  for (const auto& line : fake.log()) n += line.find(what) != std::string::npos;
  return n;
}

// Turns success and failure into one string, so a table can list both. An effort that was not
// given shows as "-".
std::string cli_codex_models_error(const Result<EffortSplit>& split) {
  return split ? "split into " + split->model + "@" + split->effort.value_or("-")
               : split.error().message();
}

TEST(CliCodexModels, ListingReadsEntriesAndIsRemembered) {
  // The remembered tables outlive a single test. Without this a list from an earlier test could
  // answer and the fake program would not be asked.
  cli::detail::forget_codex_catalogs();
  test::FakeCli fake;
  auto models = cli::codex_models();
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 2u);  // the hidden entry and the one without an id are left out
  EXPECT_EQ((*models)[0],
            (catalog::ModelOption{"gpt-5-codex", "GPT-5 Codex", {"low", "high"}, "low"}));
  // This model advertises no efforts and no default, which is why "o-mini@low" fails below with
  // nothing after "choose".
  EXPECT_EQ((*models)[1], (catalog::ModelOption{"o-mini", "o-mini", {}, std::nullopt}));
  // The first page is asked for with a null cursor, and just once.
  EXPECT_EQ(cli_codex_models_count(
                fake, R"("method":"model/list","params":{"cursor":null,"includeHidden":false})"),
            1u);

  struct Case {
    std::string selection;
    std::string outcome;
  };
  // With a list at hand the model decides: "max" is a known effort name, but gpt-5-codex offers
  // only low and high, and the message names those. A model absent from the list has a message of
  // its own.
  const std::vector<Case> cases = {
      {"gpt-5-codex@high", "split into gpt-5-codex@high"},
      {"gpt-5-codex@max",
       "codex error: effort `max` is unavailable for `gpt-5-codex`; choose low, high"},
      {"o-mini@low", "codex error: effort `low` is unavailable for `o-mini`; choose "},
      {"newer@low", "codex error: Codex did not advertise model `newer`"},
      {"gpt-5-codex@ultra",
       "codex error: effort `ultra` is unavailable for `gpt-5-codex`; choose low, high"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cli_codex_models_error(cli::split_effort_for(Cli::Codex, c.selection, std::nullopt)),
              c.outcome);
  // The splits asked nothing more of the program.
  EXPECT_EQ(cli_codex_models_count(fake, "argv"), 1u);
}

TEST(CliCodexModels, SplitByNameAlone) {
  struct Case {
    Cli cli;
    std::string selection;
    std::string outcome;
  };
  // The two programs differ in one name: "ultra" is known for codex only.
  const std::string claude_names = "low, medium, high, xhigh, max";
  const std::string codex_names = "low, medium, high, xhigh, max, ultra";
  // The split is at the last @, so "a@b@low" keeps "a@b" as the model. Spaces around the whole
  // selection are dropped, but not those after the @, and case matters. The codex rows lack either
  // an effort or a model, so there is no pair to look up in a listing.
  const std::vector<Case> cases = {
      {Cli::Codex, "m", "split into m@-"},
      {Cli::Claude, "  m@high \n", "split into m@high"},
      {Cli::Claude, "a@b@low", "split into a@b@low"},
      {Cli::Claude, "m@", "claude error: effort `` is unavailable; choose " + claude_names},
      {Cli::Codex, "@high", "codex error: effort `high` is unavailable; choose " + codex_names},
      {Cli::Claude, "m@ultra",
       "claude error: effort `ultra` is unavailable; choose " + claude_names},
      {Cli::Claude, "m@High", "claude error: effort `High` is unavailable; choose " + claude_names},
      {Cli::Claude, "m@ high",
       "claude error: effort ` high` is unavailable; choose " + claude_names},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cli_codex_models_error(cli::split_effort_for(c.cli, c.selection, std::nullopt)),
              c.outcome)
        << c.selection;
}

TEST(CliCodexModels, PagesEndOnARepeatedCursorOrAfterTwenty) {
  test::FakeCli fake;
  // Both pages name "p2" as the next one. The null cursor brings "a", "p2" brings "b", and the
  // repeated "p2" ends the listing: two models, one request with that cursor. Without this rule
  // the same page would be fetched over and over.
  fake.set(
      "FAKE_CLI_CODEX_PAGES",
      R"([{"data":[{"model":"a"}],"nextCursor":"p2"},{"data":[{"model":"b"}],"nextCursor":"p2"}])");
  auto two = cli::codex_models_from_for(fake.codex(), std::nullopt, cli::kListingLimit);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  EXPECT_EQ(cli_codex_models_count(fake, R"("cursor":"p2")"), 1u);

  test::FakeCli endless;
  endless.mode("endless_cursor");
  auto twenty = cli::codex_models_from_for(endless.codex(), std::nullopt, cli::kListingLimit);
  ASSERT_TRUE(twenty);
  // The cap on pages ends the listing without an error: each of the twenty requests brought one
  // model, and what was gathered is returned.
  EXPECT_EQ(twenty->size(), 20u);
  EXPECT_EQ(cli_codex_models_count(endless, "model/list"), 20u);
}

TEST(CliCodexModels, FailedOrEmptyListingsKeepWhatWasRemembered) {
  cli::detail::forget_codex_catalogs();
  {
    test::FakeCli fake;
    // The program cannot be started, so there is no list to check the effort against. The split is
    // refused instead of letting an unverified effort through.
    fake.set("VOK_CODEX_BIN", (fake.dir() / "missing").string());
    EXPECT_EQ(
        cli_codex_models_error(cli::split_effort_for(Cli::Codex, "gpt-5-codex@low", std::nullopt)),
        "codex error: could not verify that effort for this Codex model; list models and "
        "try again");
    fake.set("VOK_CODEX_BIN", fake.codex().string());
    // A listing that works but names no model counts as failed, so it cannot become the remembered
    // table.
    fake.set("FAKE_CLI_CODEX_PAGES", R"([{"data":[]}])");
    EXPECT_FALSE(cli::codex_models());
    // Still nothing remembered: a split runs its own listing, which now finds the model.
    fake.set(
        "FAKE_CLI_CODEX_PAGES",
        R"([{"data":[{"model":"m","supportedReasoningEfforts":[{"reasoningEffort":"low"}]}]}])");
    EXPECT_EQ(cli_codex_models_error(cli::split_effort_for(Cli::Codex, "m@low", std::nullopt)),
              "split into m@low");
    // An empty listing afterwards leaves that map in place.
    fake.set("FAKE_CLI_CODEX_PAGES", R"([{"data":[]}])");
    EXPECT_FALSE(cli::codex_models());
    // The program still answers with an empty list, so only the table kept from before can let
    // this split pass.
    EXPECT_TRUE(cli::split_effort_for(Cli::Codex, "m@low", std::nullopt));
  }
}

// Tables are kept per account and revision, apart from the table of the program's own sign-in.
TEST(CliCodexModels, AccountsHaveTablesOfTheirOwnByRevision) {
  cli::detail::forget_codex_catalogs();
  test::FakeCli fake;
  testing::InstalledSource source;
  accounts::ModelAccount account;
  account.id = "codex~6f1c2b9e-3d4a-4c5b-9e8f-0a1b2c3d4e5f";
  account.provider = "codex";
  account.name = "Work";
  account.revision = 1;
  std::filesystem::create_directories(fake.dir() / "account");
  {
    // The source is changed under its lock, and the block ends the lock before a split goes on to
    // use the source.
    auto lock = source.fake->edit();
    source.fake->accounts = {account};
    source.fake->folders[account.id] = fake.dir() / "account";
  }
  EXPECT_EQ(cli::catalog_key(account), account.id + ":1");
  // Nothing is remembered for this key yet, so this split runs the listing itself. The next one
  // finds the table in place, hence a single start below.
  EXPECT_EQ(cli_codex_models_error(cli::split_effort_for(Cli::Codex, "gpt-5-codex@high", account)),
            "split into gpt-5-codex@high");
  EXPECT_EQ(cli_codex_models_error(cli::split_effort_for(Cli::Codex, "o-mini@high", account)),
            "codex error: This account did not advertise that model and effort.");
  EXPECT_EQ(cli_codex_models_count(fake, "argv"), 1u);
  // The own sign-in's table was not touched.
  fake.set("VOK_CODEX_BIN", (fake.dir() / "missing").string());
  // The same selection just passed for the account. With the program out of reach it fails here,
  // so the account's table was not used for the own sign-in.
  EXPECT_FALSE(cli::split_effort_for(Cli::Codex, "gpt-5-codex@high", std::nullopt));
  fake.set("VOK_CODEX_BIN", fake.codex().string());

  // A new revision is a new key: listed again.
  account.revision = 2;
  {
    auto lock = source.fake->edit();
    // The source must hold the same revision as the copy passed to the split, or the split is
    // refused, as the last step of this test shows.
    source.fake->accounts = {account};
  }
  EXPECT_TRUE(cli::split_effort_for(Cli::Codex, "gpt-5-codex@low", account));
  EXPECT_EQ(cli_codex_models_count(fake, "argv"), 2u);
  // A copy that is no longer current is refused its lease: no listing, the split fails.
  account.revision = 3;
  // The copy says revision 3 while the source still holds 2. The program is not started, so the
  // count below stays at two.
  EXPECT_EQ(cli_codex_models_error(cli::split_effort_for(Cli::Codex, "gpt-5-codex@low", account)),
            "codex error: Could not verify this account's models. Retry in Models.");
  EXPECT_EQ(cli_codex_models_count(fake, "argv"), 2u);
}

// A listing thread that cannot be started, or whose listing ends by an exception, is a
// listing that failed: the split answers its failure text and nothing is remembered.
TEST(CliCodexModels, AListingThreadThatFailsIsAFailedListing) {
  test::FakeCli fake;
  testing::InstalledSource source;
  accounts::ModelAccount account;
  account.id = "codex~0b7e4f52-1c2d-4e3f-8a9b-5c6d7e8f9a0b";
  account.provider = "codex";
  account.name = "Home";
  account.revision = 1;
  std::filesystem::create_directories(fake.dir() / "account");
  {
    auto lock = source.fake->edit();
    source.fake->accounts = {account};
    source.fake->folders[account.id] = fake.dir() / "account";
  }
  for (const auto fault :
       {cli::detail::ListerFault::cannot_start, cli::detail::ListerFault::throws}) {
    // Each round begins with nothing remembered, so a split depends on a listing and meets the
    // fault.
    cli::detail::forget_codex_catalogs();
    // The fault stays set until it is changed, so it is taken back at the end of the round. The
    // checks in between are EXPECTs, which carry on after a failure; an ASSERT would leave the
    // test with the fault still set.
    cli::detail::fail_codex_listers(fault);
    EXPECT_FALSE(cli::load_codex_catalog());
    EXPECT_EQ(
        cli_codex_models_error(cli::split_effort_for(Cli::Codex, "gpt-5-codex@high", std::nullopt)),
        "codex error: could not verify that effort for this Codex model; list models and "
        "try again");
    // The account split fails in the same way but with its own text, which points to the Models
    // screen.
    EXPECT_EQ(
        cli_codex_models_error(cli::split_effort_for(Cli::Codex, "gpt-5-codex@high", account)),
        "codex error: Could not verify this account's models. Retry in Models.");
    cli::detail::fail_codex_listers(cli::detail::ListerFault::none);
  }
  EXPECT_EQ(cli_codex_models_count(fake, "argv"), 0u);  // no listing ran
  // Once threads start again, the same splits list and pass.
  EXPECT_EQ(cli_codex_models_error(cli::split_effort_for(Cli::Codex, "gpt-5-codex@high", account)),
            "split into gpt-5-codex@high");
  // The split before this filled only the account's table; the own sign-in's list is loaded
  // separately.
  EXPECT_TRUE(cli::load_codex_catalog());
}

TEST(CliCodexModels, UsageRefresh) {
  test::FakeCli fake;
  usage::forget_account("codex");
  // A refresh its caller has given up on records nothing.
  vok_os::sync::CancelToken given_up;
  // The token is cancelled before the call, so the refresh is given up from the outset. It returns
  // an error, and the account must still have no usage.
  given_up.cancel();
  auto cancelled = cli::refresh_codex_usage(std::nullopt, given_up);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "codex error: Could not refresh usage. Try again.");
  EXPECT_FALSE(usage::usage_of("codex"));

  ASSERT_TRUE(cli::refresh_codex_usage(std::nullopt));
  const auto used = usage::usage_of("codex");
  ASSERT_TRUE(used);
  EXPECT_EQ(used->windows.size(), 1u);

  fake.mode("no_windows");
  // The refresh above left a record. It is dropped, so the next one begins without usage.
  usage::forget_account("codex");
  auto empty = cli::refresh_codex_usage(std::nullopt);
  ASSERT_FALSE(empty);
  // A program that answers without usage windows is told apart from one that refuses to start up,
  // which gets the "Could not refresh" text below.
  EXPECT_EQ(empty.error().message(), "codex error: Usage is unavailable. Try again later.");

  fake.mode("init_error");
  auto refused = cli::refresh_codex_usage(std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "codex error: Could not refresh usage. Try again.");

  fake.set("VOK_CODEX_BIN", (fake.dir() / "missing").string());
  auto missing = cli::refresh_codex_usage(std::nullopt);
  ASSERT_FALSE(missing);
  // A program that is not installed is reported as a missing credential, not as a codex error.
  EXPECT_EQ(missing.error().message(), "missing credential: Codex is not installed.");
}

// The Models screen's usage call reads the program afresh rather than answering what an
// earlier turn left, and says why when it cannot.
TEST(CliCodexModels, TheAccountUsageCallRefreshesFromTheProgram) {
  test::FakeCli fake;
  usage::forget_account("codex");
  const accounts::AccountCalls calls(std::nullopt);
  auto answered = calls.usage("codex");
  ASSERT_TRUE(answered) << answered.error().message();
  // There are two layers to open: the result of the call, then the optional report inside it. Both
  // are checked before the double dereference below.
  ASSERT_TRUE(*answered);
  const auto& report = **answered;
  EXPECT_EQ(report.account, "codex");
  ASSERT_EQ(report.windows.size(), 1u);
  EXPECT_EQ(report.windows[0].used_percent, 42u);
  EXPECT_EQ(report.windows[0].minutes, 300u);
  EXPECT_EQ(cli_codex_models_count(fake, "argv app-server"), 1u);

  fake.mode("no_windows");
  // The report with 42 percent was answered a moment ago, yet the call gives an error and does not
  // fall back on it.
  auto empty = calls.usage("codex");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "codex error: Usage is unavailable. Try again later.");

  fake.set("VOK_CODEX_BIN", (fake.dir() / "missing").string());
  auto missing = calls.usage("codex");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing credential: Codex is not installed.");
}

}  // namespace
}  // namespace vok_model
