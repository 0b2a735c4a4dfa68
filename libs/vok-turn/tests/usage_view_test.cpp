// Prices from their setting, the cost rule, and the usage view's report and JSON form.
#include <string>

#include <gtest/gtest.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_runtime/session/usage.hpp"
#include "vok_turn/inspect/usage_view.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_turn::inspect {
namespace {

namespace json = vok_core::json;

// Flattens a report into strings that can be compared whole: each field becomes "label=value",
// each text block "text:...". Block order is kept, so tests may index the result; other block
// kinds are skipped and would go unnoticed here.
std::vector<std::string> fields_of(const report::Report& r) {
  std::vector<std::string> out;
  for (const auto& b : r.blocks) {
    if (const auto* f = std::get_if<report::blocks::Fields>(&b.kind))
      for (const auto& field : f->fields) out.push_back(field.label + "=" + field.value);
    if (const auto* t = std::get_if<report::blocks::Text>(&b.kind))
      out.push_back("text:" + t->text);
  }
  return out;
}

// Pieces that are not finite numbers are dropped before places are given out, so in "3,abc,15" the
// 15 becomes the output price, not the cached one. Fewer than two numbers left means no pricing; a
// fourth is ignored, and a negative price is accepted.
TEST(Pricing, ReadFromItsCommaSeparatedNumbers) {
  const struct {
    const char* text;
    std::optional<Pricing> pricing;
  } cases[] = {
      {"3,15", Pricing{.input = 3, .output = 15, .cached = std::nullopt}},
      {" 3 , 15 , 0.3 ", Pricing{.input = 3, .output = 15, .cached = 0.3}},
      {"3,abc,15", Pricing{.input = 3, .output = 15, .cached = std::nullopt}},
      {"3,,15", Pricing{.input = 3, .output = 15, .cached = std::nullopt}},
      {"3,15,0.3,9", Pricing{.input = 3, .output = 15, .cached = 0.3}},
      {"+1e1,-2", Pricing{.input = 10, .output = -2, .cached = std::nullopt}},
      {"3;15", std::nullopt},
      {"3", std::nullopt},
      {"", std::nullopt},
      {"inf,nan", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Pricing::parse(c.text), c.pricing) << c.text;
}

TEST(Pricing, CostChargesCachedTokensAtTheirOwnPrice) {
  const Pricing with{.input = 3, .output = 15, .cached = 0.3};
  // The arguments are prompt, cached and completion tokens, priced per million: 800,000 uncached
  // at 3 is 2.4, 200,000 cached at 0.3 is 0.06, 100,000 completion at 15 is 1.5.
  EXPECT_NEAR(with.cost(1'000'000, 200'000, 100'000), 3.96, 1e-12);
  const Pricing without{.input = 3, .output = 15, .cached = std::nullopt};
  // With no cached price the whole prompt is charged at the input price: 3 + 1.5.
  EXPECT_NEAR(without.cost(1'000'000, 200'000, 100'000), 4.5, 1e-12);
  // More cached than prompt tokens charges nothing at the input price.
  EXPECT_NEAR(with.cost(100, 1'000'000, 0), 0.3, 1e-12);
}

TEST(UsageView, AnEstimatedSessionIsMarked) {
  vok_runtime::session::SessionUsage usage;
  usage.turns = 3;
  usage.prompt_tokens = 1000;
  usage.completion_tokens = 200;
  usage.model_calls = 4;
  usage.tool_calls = 5;
  usage.peak_prompt_tokens = 700;
  usage.elapsed_ms = 61234;
  // Puts "~" before the token totals and the cost and adds the closing note; the largest request
  // and the context stay unmarked.
  usage.measured = false;
  UsageView view = UsageView::of(usage, "recorded mock-script", std::pair(5142U, 200000U),
                                 Pricing{.input = 3, .output = 3, .cached = std::nullopt});
  EXPECT_EQ(view.total_tokens, 1200U);
  EXPECT_NEAR(*view.cost, 0.0036, 1e-12);
  const auto report = view.to_report();
  EXPECT_EQ(report.title, "Usage \u00b7 this session");
  // The order counts too. Zero cached tokens give no "cached input" field.
  EXPECT_EQ(fields_of(report),
            (std::vector<std::string>{
                "model=recorded mock-script", "turns=3", "tokens=~1.2k (~1.0k in / ~200 out)",
                "largest request=700 tokens", "model calls=4", "tool calls=5 (0 repeats avoided)",
                "time=61.2s", "context=5.1k / 200k", "cost=~$0.0036",
                "text:~ some numbers are estimates (the provider did not report usage)"}));
  // Compared as text, so key order is fixed as well; the numbers stay unrounded and cached_tokens
  // is written even at zero.
  EXPECT_EQ(*json::to_text(view),
            R"({"model":"recorded mock-script","turns":3,"prompt_tokens":1000,)"
            R"("completion_tokens":200,"cached_tokens":0,"total_tokens":1200,"model_calls":4,)"
            R"("tool_calls":5,"duplicate_tool_calls":0,"peak_prompt_tokens":700,)"
            R"("elapsed_ms":61234,"measured":false,"context":[5142,200000],"cost":0.0036})");
}

TEST(UsageView, NoTurnsNoMarkAndOptionalFieldsLeftOut) {
  vok_runtime::session::SessionUsage usage;
  UsageView view = UsageView::of(usage, "m", std::nullopt, std::nullopt);
  EXPECT_TRUE(view.measured);
  view.measured = false;  // whatever it says, no turns show no mark
  view.cached_tokens = 0;
  view.elapsed_ms = 999;
  // A cost of zero is still shown; only an absent one drops the field.
  view.cost = 0;
  EXPECT_EQ(
      fields_of(view.to_report()),
      (std::vector<std::string>{"model=m", "turns=0", "tokens=0 (0 in / 0 out)",
                                "largest request=0 tokens", "model calls=0",
                                "tool calls=0 (0 repeats avoided)", "time=999ms", "cost=$0.0000"}));
  view.cost.reset();
  // Absent optionals lose their key instead of being written as null.
  const auto value = *json::to_value(view);
  EXPECT_FALSE(value.contains("context"));
  EXPECT_FALSE(value.contains("cost"));
  // Cached tokens add a field after "tokens", which moves the time from index 6 to 7.
  view.cached_tokens = 1500;
  // 1000 ms is where the wording changes from milliseconds to seconds; 999 above stayed "999ms".
  view.elapsed_ms = 1000;
  const auto fields = fields_of(view.to_report());
  EXPECT_EQ(fields[3], "cached input=1.5k");
  EXPECT_EQ(fields[7], "time=1.0s");
}

}  // namespace
}  // namespace vok_turn::inspect
