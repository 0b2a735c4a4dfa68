// The vendors' usage reports read into SubscriptionUsage, and the table of latest reports.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_key_source.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_model/accounts/model_account.hpp"
#include "vok_model/usage/subscription_usage.hpp"

namespace vok_model::usage {
namespace {

using Value = nlohmann::ordered_json;
namespace json = vok_core::json;

Value J(std::string_view text) {
  return json::parse(text).value();
}

// The JSON of the windows alone, for comparing with a literal.
std::string windows(const SubscriptionUsage& u) {
  return json::to_text(u.windows).value();
}

TEST(UsageReports, Claude) {
  // Shares become whole percentages held between 0 and 100: 0.456 gives 46, 1.2 gives 100 and -0.1
  // gives 0. The reset times -5 and 1.5 are left out, and an entry whose utilization is not a
  // number is skipped. The five-hour window comes first although it is listed second.
  auto u = from_claude(J(R"({"status":"allowed_warning","unifiedWindows":{
      "seven_day":{"utilization":0.456,"resetsAt":1700000000},
      "five_hour":{"utilization":1.2,"resetsAt":-5},
      "seven_day_opus":{"utilization":-0.1,"resetsAt":1.5},
      "skipped":{"utilization":"x"}}})"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->account, "claude");
  EXPECT_TRUE(u->limited);
  EXPECT_EQ(
      windows(*u),
      R"([{"minutes":300,"used_percent":100},{"minutes":10080,"used_percent":46,"resets_at":1700000000},{"bucket":"seven day opus","used_percent":0}])");
  // A missing status counts as not limited, like "allowed"; a warning and a rejection both count
  // as limited.
  EXPECT_FALSE(from_claude(J(R"({"unifiedWindows":{}})"))->limited);
  EXPECT_TRUE(from_claude(J(R"({"status":"rejected","unifiedWindows":{}})"))->limited);
  EXPECT_FALSE(from_claude(J(R"({"status":"allowed","unifiedWindows":{}})"))->limited);
  // Windows of the wrong JSON type give no report at all, unlike an empty object.
  EXPECT_FALSE(from_claude(J(R"({"unifiedWindows":[]})")));
}

TEST(UsageReports, Codex) {
  // The secondary window stands without a primary one, and 37.5 rounds up to 38. The spend control
  // flag alone is enough to mark the account limited, as is a reached limit type in the next
  // report.
  auto u = from_codex(J(R"({"secondary":{"usedPercent":37.5,"windowDurationMins":10080},
                           "planType":"plus","spendControlReached":true})"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->account, "codex");
  EXPECT_EQ(u->plan, "plus");
  EXPECT_TRUE(u->limited);
  EXPECT_EQ(windows(*u), R"([{"minutes":10080,"used_percent":38}])");
  EXPECT_TRUE(
      from_codex(J(R"({"rateLimitReachedType":"x","spendControlReached":false})"))->limited);
  // An empty map by limit id falls back to the single "rateLimits" object.
  auto fallback = from_codex_response(J(R"({"rateLimitsByLimitId":{},
      "rateLimits":{"primary":{"usedPercent":5,"windowDurationMins":300}}})"));
  EXPECT_EQ(windows(*fallback), R"([{"minutes":300,"used_percent":5}])");
  // A filled map wins, so the 99 is ignored. The bucket is the limit's name, or its key when it
  // has none, as for "b". The plan comes from the first entry, while a limit reached in the second
  // marks the whole report.
  auto by = from_codex_response(J(R"({"rateLimitsByLimitId":{
      "a":{"limitName":"Codex","primary":{"usedPercent":10},"planType":"pro"},
      "b":{"primary":{"usedPercent":20},"planType":"team","rateLimitReachedType":"x"}},
      "rateLimits":{"primary":{"usedPercent":99}}})"));
  EXPECT_EQ(windows(*by),
            R"([{"bucket":"Codex","used_percent":10},{"bucket":"b","used_percent":20}])");
  EXPECT_EQ(by->plan, "pro");
  EXPECT_TRUE(by->limited);
  EXPECT_FALSE(from_codex_response(J(R"({"other":1})")));
}

TEST(UsageTable, AccountsBoundAndForgotten) {
  testing::InstalledSource s;
  const accounts::ModelAccount a{"codex~10000000-1d2c-4a5b-8c7d-0123456789ab",
                                 "codex",
                                 "A",
                                 std::nullopt,
                                 1,
                                 accounts::AccountState::Active,
                                 false};
  s.fake->accounts = {a};
  // The report says "codex", but it is stored under the id of the account it was recorded for.
  accounts::record_usage(a,
                         SubscriptionUsage{.account = "codex", .windows = {{.used_percent = 3}}});
  EXPECT_EQ(usage_of(a.id)->account, a.id);
  record(SubscriptionUsage{.account = "codex"});
  const auto listed = subscription_usage();
  EXPECT_TRUE(
      std::any_of(listed.begin(), listed.end(), [&](auto& u) { return u.account == a.id; }));
  // Reading checks the current accounts, so a stored record vanishes from both the lookup and the
  // list once its account is gone.
  s.fake->accounts.clear();  // removed after its record was stored
  EXPECT_FALSE(usage_of(a.id));
  for (const auto& u : subscription_usage()) EXPECT_NE(u.account, a.id);
  EXPECT_TRUE(usage_of("codex"));
  forget_account("codex");
  EXPECT_FALSE(usage_of("codex"));
  auto stale = a;
  stale.revision = 0;
  // The account is present again with revision 1, so the empty result at the end comes from the
  // refused copy with revision 0 and not from a missing account.
  s.fake->accounts = {a};
  accounts::record_usage(stale, SubscriptionUsage{.account = "codex"});
  forget_account(a.id);
  accounts::record_usage(stale, SubscriptionUsage{.account = "codex"});
  EXPECT_FALSE(usage_of(a.id));  // a copy that fails its check stores nothing
}

}  // namespace
}  // namespace vok_model::usage
