// The working-state view: what is stored but not sent, its report and its JSON form.
#include <string>

#include <gtest/gtest.h>

#include "vok_core/json/codec.hpp"
#include "vok_turn/inspect/state_view.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_turn::inspect {
namespace {

namespace json = vok_core::json;
using vok_core::research::Claim;
using vok_core::research::ClaimType;
using vok_core::research::ResearchState;

std::vector<std::string> numbered(std::string_view stem, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(std::string(stem) + std::to_string(i));
  return out;
}

TEST(StateView, EmptyStatesAndAGoalAlone) {
  const auto empty = StateView::build(ResearchState{}, 6, {});
  EXPECT_EQ(*json::to_text(empty.to_report().blocks),
            R"([{"type":"text","text":"The working state is empty.","tone":"muted"}])");
  EXPECT_EQ(empty.to_report().data->view, "state");
  EXPECT_FALSE(empty.to_report().title);

  ResearchState edges_only;
  edges_only.graph.edges.push_back({"a", "b", vok_core::research::Relation::Supports});
  EXPECT_FALSE(StateView::build(edges_only, 6, {}).to_report().title);

  ResearchState goal;
  goal.goal = "find the leak";
  const auto view = StateView::build(goal, 6, {});
  EXPECT_EQ(view.to_report().title, "Working state \u00b7 5 tokens");
  EXPECT_EQ(*json::to_text(view.to_report().blocks),
            R"([{"type":"code","text":"GOAL: find the leak"}])");
  EXPECT_EQ(*json::to_text(view),
            std::string(R"({"state":)") + *json::to_text(goal) +
                R"(,"digest":"GOAL: find the leak\n","digest_tokens":5,"per_section":6,)"
                R"("not_sent":[],"frontier":[],"artifacts":[]})");
}

TEST(StateView, SectionsOverTheCapAreCounted) {
  ResearchState s;
  for (const auto& f : numbered("finding ", 9)) s.findings.push_back(Claim{f, ClaimType::Fact, {}});
  s.next_actions = numbered("act ", 7);
  s.questions = numbered("q ", 6);
  for (const auto& h : numbered("hypothesis ", 8))
    s.graph.add_node(vok_core::research::NodeKind::Hypothesis, h);
  const auto view = StateView::build(s, 6, {});
  EXPECT_EQ(view.not_sent, (std::vector<std::pair<std::string, std::uint64_t>>{
                               {"findings", 3}, {"next actions", 1}, {"frontier", 2}}));
  EXPECT_EQ(view.frontier.size(), 8U);
  EXPECT_EQ(view.not_sent_total(), 6U);
  const auto& blocks = view.to_report().blocks;
  ASSERT_EQ(blocks.size(), 2U);
  EXPECT_EQ(std::get<report::blocks::Text>(blocks[1].kind).text,
            "stored but not sent (over 6 per section): 3 findings, 1 next actions, 2 frontier");
  EXPECT_NE(
      json::to_text(view)->find(R"("not_sent":[["findings",3],["next actions",1],["frontier",2]])"),
      std::string::npos);

  const auto zero = StateView::build(s, 0, {});
  EXPECT_EQ(zero.not_sent.front(), (std::pair<std::string, std::uint64_t>{"findings", 9}));
  EXPECT_EQ(zero.not_sent.size(), 4U);  // findings, questions, next actions, frontier
}

TEST(StateView, DigestTokensInTheTitle) {
  // A goal line of 307 characters, a heading of 16, and question lines of 5 + their length:
  // 4001 characters in all, 1001 tokens.
  ResearchState s;
  s.goal = std::string(300, 'g');
  s.questions.assign(18, std::string(199, 'q'));
  s.questions.emplace_back("q");
  const auto view = StateView::build(s, 100, {});
  EXPECT_EQ(view.digest.size(), 4001U);
  EXPECT_EQ(view.digest_tokens, 1001U);
  EXPECT_EQ(view.to_report().title, "Working state \u00b7 1.0k tokens");
}

}  // namespace
}  // namespace vok_turn::inspect
