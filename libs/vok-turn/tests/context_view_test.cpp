// The context view: its sections, what it lists as kept out, its report and its JSON form.
#include <string>

#include <gtest/gtest.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_turn/inspect/context_view.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_turn::inspect {
namespace {

namespace json = vok_core::json;
using vok_runtime::events::ContextReport;

// A baseline request report that each test adjusts. working_state and retrieved stay 0 so that
// empty sections are covered too. The total is a plain input here, not a sum made by this helper,
// and the meter is expected to show it as given.
ContextReport report_at(std::uint64_t step) {
  ContextReport r;
  r.step = step;
  r.role = "reason";
  r.instructions = 1200;
  r.project = 300;
  r.capability_index = 150;
  r.working_state = 0;
  r.conversation = 900;
  r.workspace = 40;
  r.memory = 20;
  r.task = 12;
  r.tool_rounds = 2500;
  r.retrieved = 0;
  r.rules = 33;  // no section of its own
  r.tool_schemas = 4100;
  r.loaded_actions = 6;
  r.total = 5142;
  r.budget = 200000;
  return r;
}

// Joins label and detail and keeps the order, so one comparison checks wording and sequence
// together. The token estimates are dropped here, which is why the tests check them separately.
std::vector<std::string> labels_of(const std::vector<Excluded>& e) {
  std::vector<std::string> out;
  for (const auto& x : e) out.push_back(x.label + ": " + x.detail);
  return out;
}

TEST(ContextView, TheLastRequestWithAllItKeptOut) {
  // Counts of 1 sit beside larger ones, so the expected lines cover both "1 turn" and "9 distilled
  // evidence cards".
  const KeptOut kept{.transcript_chars = 40000,
                     .gist_turns = 3,
                     .tool_calls = 1,
                     .tool_output_bytes = 1000003,
                     .card_chars = 4800,
                     .cards = 9,
                     .artifacts = 1,
                     .state_not_sent = 4,
                     .turns = 1,
                     .carried_tokens = 2500,
                     .merged_turns = 2,
                     .compactions = 1};
  ContextReport r = report_at(3);
  // This count comes from the report, not from KeptOut; it produces the "Earlier steps" line.
  r.compressed_rounds = 1;
  const ContextView view = ContextView::build(r, false, 12345, kept);
  EXPECT_EQ(view.source, ContextSource::LastRequest);
  // Ten sections are listed although two are 0: an empty section keeps its row, so the indexes
  // below stay fixed.
  ASSERT_EQ(view.included.size(), 10U);
  EXPECT_EQ(view.included[2].key, "capabilities");
  EXPECT_EQ(view.included[2].tokens, 150U);
  EXPECT_EQ(view.included[8].key, "tool_results");
  EXPECT_EQ(view.included[8].tokens, 2500U);
  EXPECT_EQ(
      labels_of(view.excluded),
      (std::vector<std::string>{
          "Transcript: 1 turn stored; 2.5k tokens of it carried as conversation",
          "Raw tool output: 1 call; the model sees 9 distilled evidence cards (~1.2k tokens) "
          "and can fetch exact rows",
          "Older turns: 3 as one-line gists, 2 merged into working state",
          "Earlier steps: 1 round dropped from this request; their evidence stays retrievable",
          "Older working-state items: 4 beyond the per-section cap (stored, not sent)",
          "Artifact contents: 1 artifact; the prompt lists names and ids, tools read the bytes",
          "Compactions: 1 so far this session"}));
  // Four characters count as one token: 40000 / 4 = 10000, less the 2500 carried tokens, leaves
  // 7500.
  EXPECT_EQ(view.excluded[0].tokens, 7500U);
  // 1000003 bytes / 4 rounds down to 250000. The cards' 4800 characters, about 1.2k tokens, are
  // not subtracted.
  EXPECT_EQ(view.excluded[1].tokens, 250000U);
  // Gists and merged turns are only counted, so this entry has no estimate at all, which differs
  // from an estimate of 0.
  EXPECT_FALSE(view.excluded[2].tokens);

  const auto text = *json::to_text(view.to_report());
  // Only the start is compared, up to the first zero row, which must be muted. The j delimiter is
  // needed where the JSON itself contains a parenthesis followed by a quote, as after "step 3"; a
  // plain raw string would end there.
  EXPECT_PRED2(
      [](const std::string& a, const std::string& b) { return a.starts_with(b); }, text,
      R"j({"title":"Context · last request (step 3)","blocks":[{"type":"table","columns":[)j"
      R"({"title":"","align":"left"},{"title":"","align":"right"}],"rows":[{"cells":[)"
      R"({"text":"Instructions"},{"text":"1.2k"}]},{"cells":[{"text":"Project"},)"
      R"({"text":"300"}]},{"cells":[{"text":"Capabilities"},{"text":"150"}]},)"
      R"({"cells":[{"text":"Working state"},{"text":"0"}],"tone":"muted"},{"cells":[)");
  // One unbroken fragment also fixes the order: meter, tool schemas, next turn, then the kept-out
  // heading. 12345 is shown rounded as 12k.
  EXPECT_NE(
      text.find(
          R"({"type":"meter","label":"of the budget","used":5142,"total":200000},)"
          R"j({"type":"fields","fields":[{"label":"Tool schemas (extra)","value":"4.1k (6 loaded)","tone":"muted"}]},)j"
          R"j({"type":"text","text":"next turn starts at about 12k (preview)","tone":"muted"},)j"
          R"({"type":"heading","text":"Kept out of the request"},{"type":"fields","fields":[)"
          R"({"label":"Transcript","value":"1 turn stored; 2.5k tokens of it carried as conversation"},)"),
      std::string::npos)
      << text;
  // The data holds the whole view; the blocks never show the estimates.
  report::Report blocks_only = view.to_report();
  // The data carries the 7500 estimate, so it must go before the search, which then covers just
  // the title and blocks.
  blocks_only.data.reset();
  EXPECT_EQ(json::to_text(blocks_only)->find("7500"), std::string::npos);
  const auto data = view.to_report().data;
  ASSERT_TRUE(data);
  EXPECT_EQ(data->view, "context");
  EXPECT_EQ((*data->value)["next_turn"], 12345);
  // The rules count has no row in the table, yet it survives in the raw report inside the data.
  EXPECT_EQ((*data->value)["report"]["rules"], 33);
}

TEST(ContextView, APreviewOfNothingStored) {
  ContextReport r = report_at(0);
  // With the two fields that are already 0, this empties all ten sections.
  r.instructions = r.project = r.capability_index = r.conversation = r.workspace = r.memory =
      r.task = r.tool_rounds = 0;
  const ContextView view = ContextView::build(r, true, std::nullopt, KeptOut{});
  EXPECT_EQ(view.to_report().title, "Context \u00b7 next request (preview)");
  // The transcript and tool output lines appear even at zero; the other lines are left out when
  // their counts are zero.
  EXPECT_EQ(labels_of(view.excluded),
            (std::vector<std::string>{
                "Transcript: 0 turns stored; 0 tokens of it carried as conversation",
                "Raw tool output: 0 calls; the model sees 0 distilled evidence cards (~0 tokens) "
                "and can fetch exact rows"}));
  EXPECT_EQ(view.excluded[0].tokens, 0U);
  const auto value = *json::to_value(view);
  EXPECT_EQ(value["source"], "preview");
  // A missing next-turn estimate leaves the key out instead of writing null.
  EXPECT_FALSE(value.contains("next_turn"));
  EXPECT_EQ(value["excluded"][0]["tokens"], 0);
  for (const auto& block : view.to_report().blocks) {
    if (const auto* t = std::get_if<report::blocks::TableBlock>(&block.kind)) {
      for (const auto& row : t->table.rows) EXPECT_EQ(row.tone, report::Tone::Muted);
    }
  }
  // The flag alone picks the wording: step 0 without it is still a last request.
  EXPECT_EQ(ContextView::build(report_at(0), false, std::nullopt, {}).to_report().title,
            "Context \u00b7 last request (step 0)");
}

TEST(ContextView, CarriedTokensAboveTheTranscriptLeaveNothingToEstimate) {
  const KeptOut kept{.transcript_chars = 100, .carried_tokens = 5000, .merged_turns = 2};
  const ContextView view = ContextView::build(report_at(1), false, std::nullopt, kept);
  // 100 characters make about 25 tokens, far below the 5000 carried, so the difference stops at 0
  // instead of going below it.
  EXPECT_EQ(view.excluded[0].tokens, 0U);
  // One nonzero count is enough to keep this line, and the zero gists are then spelled out.
  EXPECT_EQ(view.excluded[2].detail, "0 as one-line gists, 2 merged into working state");
  EXPECT_EQ(*json::to_text(Excluded{.label = "a", .detail = "b", .tokens = std::nullopt}),
            R"({"label":"a","detail":"b"})");
}

TEST(ArtifactSummaries, PathsOnlyFromATextUnderPath) {
  auto artifact = vok_core::Artifact::create(vok_core::ArtifactId(std::string(64, 'a')),
                                             vok_core::artifact::ArtifactKind::Fixed::Image,
                                             "plan.png", 42, vok_core::artifact::Ingested{"x"});
  EXPECT_EQ(ArtifactSummary::from(artifact).short_id, std::string(12, 'a'));
  // With no path in the metadata, the JSON has no path key.
  EXPECT_EQ(*json::to_text(ArtifactSummary::from(artifact)),
            R"({"id":")" + std::string(64, 'a') + R"(","short":")" + std::string(12, 'a') +
                R"(","name":"plan.png","kind":"image","size":42})");
  // A path that is a number is ignored rather than converted or treated as an error.
  artifact.meta = json::Value{{"path", 5}};
  EXPECT_FALSE(ArtifactSummary::from(artifact).path);
  artifact.meta = json::Value{{"path", "docs/plan.png"}};
  EXPECT_EQ(ArtifactSummary::from(artifact).path, "docs/plan.png");
}

}  // namespace
}  // namespace vok_turn::inspect
