// The research state's operations: lenient readers, one_line, the investigation graph's
// growth and frontier, and the digest text.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vok_core/research.hpp"

namespace vok_core::research {
namespace {

// Exercises the operations behind a research state, starting with the readers that take loosely
// written names and ending with the digest built from a filled state. Most of the weight is on the
// investigation graph: nodes get ids from one counter, links find or create their ends, and the
// edges decide which nodes are still open. The digest then prints those open nodes as its last
// section, so its cases depend on the same graph rules.
TEST(ResearchReaders, ClaimTypesAndRelationsAsModelsWriteThem) {
  EXPECT_EQ(claim_type_from_str_lenient(" FACT "), ClaimType::Fact);
  EXPECT_EQ(claim_type_from_str_lenient("Inference"), ClaimType::Inference);
  EXPECT_EQ(claim_type_from_str_lenient("hypothesis"), ClaimType::Hypothesis);
  EXPECT_EQ(claim_type_from_str_lenient("guess"), ClaimType::Unknown);
  EXPECT_EQ(claim_type_from_str_lenient(""), ClaimType::Unknown);
  // The expected value is worked out from the text: one that contains an F must read as Fact, and
  // the blank one falls back to Unknown. The line feed at the end is trimmed like the blanks.
  for (const char* other : {"  Fact\n", "   "})
    EXPECT_EQ(claim_type_from_str_lenient(other),
              std::string_view(other).find('F') != std::string_view::npos ? ClaimType::Fact
                                                                          : ClaimType::Unknown);
  // Near misses do not count: plurals, the shortened infer and words with a non-ASCII capital all
  // fall back to Unknown.
  for (const char* unknown : {"unknown", "facts", "hypotheses", "infer", "\u00c9VIDENCE", "\u00c9"})
    EXPECT_EQ(claim_type_from_str_lenient(unknown), ClaimType::Unknown) << unknown;

  // Case, outer blanks and several short forms are accepted. A word outside the list gives no
  // relation at all, whereas claim types fall back to Unknown, so a caller has to handle the empty
  // result.
  const struct {
    const char* text;
    std::optional<Relation> rel;
  } cases[] = {
      {" TESTED_BY ", Relation::TestedBy},
      {"derives_from", Relation::DerivedFrom},
      {"derived", Relation::DerivedFrom},
      {"open", Relation::Unresolved},
      {"support", Relation::Supports},
      {"contradict", Relation::Contradicts},
      {"tests", Relation::TestedBy},
      {"refutes", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(relation_from_str_lenient(c.text), c.rel) << c.text;
}

TEST(ResearchOneLine, LineFeedsBecomeBlanksAndLongTextsAreCutByCharacters) {
  EXPECT_EQ(one_line("a\nb\r\tc", 50), "a b\r\tc");
  EXPECT_EQ(one_line("abc", 3), "abc");
  EXPECT_EQ(one_line("abcd", 3), "abc\u2026");
  std::string accents;
  for (int i = 0; i < 201; ++i) accents += "\u00e9";
  // Each letter takes two bytes, so 200 kept characters are 400 bytes. A cut by bytes would keep
  // 100 letters.
  EXPECT_EQ(one_line(accents, 200), accents.substr(0, 400) + "\u2026");
}

TEST(InvestigationGraph, NodesShareOneCounterAndMatchByKindAndLabel) {
  InvestigationGraph g;
  EXPECT_EQ(g.add_node(NodeKind::Hypothesis, "Cache is stale"), "h1");
  EXPECT_EQ(g.add_node(NodeKind::Evidence, "inv:1"), "e2");
  EXPECT_EQ(g.add_node(NodeKind::Experiment, "flush it"), "e3");
  // Case and outer blanks in the new label are ignored, so the existing id comes back and the
  // counter stays at 3.
  EXPECT_EQ(g.add_node(NodeKind::Hypothesis, "  cache IS stale "), "h1");
  EXPECT_EQ(g.seq, 3U);
  // The same words under another kind make a new node. The number runs on across kinds, hence q4
  // and not q1.
  EXPECT_EQ(g.add_node(NodeKind::Question, "cache is stale"), "q4");
  EXPECT_EQ(g.add_node(NodeKind::Question, " padded "), "q5");
  // The label is stored as given, blanks included. The next call, with the bare word, does not
  // match it and makes q6.
  EXPECT_EQ(g.nodes.back().label, " padded ");
  EXPECT_EQ(g.add_node(NodeKind::Question, "padded"), "q6");
}

TEST(InvestigationGraph, LinkResolvesEndsMakesDefaultKindsAndNeverRepeatsAnEdge) {
  InvestigationGraph g;
  // For Supports, a text that matches no node becomes evidence at the near end and a hypothesis at
  // the far end.
  g.link("log line", "disk full", Relation::Supports);
  ASSERT_EQ(g.nodes.size(), 2U);
  EXPECT_EQ(g.nodes[0], (GraphNode{"e1", NodeKind::Evidence, "log line"}));
  EXPECT_EQ(g.nodes[1], (GraphNode{"h2", NodeKind::Hypothesis, "disk full"}));
  g.link("log line", "DISK FULL", Relation::Supports);
  EXPECT_EQ(g.edges.size(), 1U);
  // An end may also be a node's id, with outer blanks ignored, so no node is added. The ends are
  // the same as before, but another relation makes it another edge.
  g.link(" e1 ", "h2", Relation::Contradicts);
  EXPECT_EQ(g.edges.size(), 2U);
  // A blank far end counts as none, so the edge runs from the new question back to itself.
  g.link("why slow?", "  ", Relation::Unresolved);
  EXPECT_EQ(g.nodes.back(), (GraphNode{"q3", NodeKind::Question, "why slow?"}));
  EXPECT_EQ(g.edges.back(), (GraphEdge{"q3", "q3", Relation::Unresolved}));
}

TEST(InvestigationGraph, FrontierListsUnsettledHypothesesAndQuestions) {
  InvestigationGraph g;
  g.add_node(NodeKind::Hypothesis, "A");
  g.add_node(NodeKind::Question, "B?");
  g.add_node(NodeKind::Hypothesis, "C");
  g.add_node(NodeKind::Finding, "D");
  // Creates an experiment node for "run it" and finds C by its label, so the frontier can print
  // the experiment's text.
  g.link("run it", "C", Relation::TestedBy);
  // Pushed straight into the list because link would create a node for the unknown end. The edge
  // for zz further down is added this way for the same reason.
  g.edges.push_back(GraphEdge{"x9", "h1", Relation::TestedBy});
  // The support settles h1, which therefore leaves the frontier even though it also has a test.
  // The finding D is not listed either, as its kind is neither hypothesis nor question.
  g.link("ev", "h1", Relation::Supports);
  g.edges.push_back(GraphEdge{"zz", "q2", Relation::TestedBy});
  EXPECT_EQ(g.frontier(), (std::vector<std::string>{
                              "(question) B? \u2014 test via: zz",
                              "(hypothesis) C \u2014 test via: run it",
                          }));
}

TEST(ResearchState, DigestSectionsLimitsAndNotes) {
  ResearchState s;
  EXPECT_EQ(s.digest(8), "");
  s.goal = "find the leak";
  EXPECT_EQ(s.digest(8), "GOAL: find the leak\n");
  s.findings = {Claim{"one", ClaimType::Fact, {"a", "b"}}, Claim{"two", ClaimType::Inference, {}}};
  s.interesting = {Interesting{"url", "http://x", ""}};
  s.questions = {"q1", "q2", "q3"};
  s.next_actions = {"Read the config"};
  // This hypothesis lives in the graph and not in the state's own list, so the digest has no OPEN
  // HYPOTHESES section and shows it on the frontier, where no edge tests it yet.
  s.graph.add_node(NodeKind::Hypothesis, "h");
  // The item has an empty reason, but the blank before the reason is still printed, so its line
  // ends in a blank.
  EXPECT_EQ(s.digest(2),
            "GOAL: find the leak\n"
            "FINDINGS:\n"
            "  - (fact) one [a, b]\n"
            "  - (inference) two\n"
            "INTERESTING:\n"
            "  - url=http://x \n"
            "OPEN QUESTIONS:\n"
            "  \u2026 (+1 earlier)\n"
            "  - q2\n"
            "  - q3\n"
            "NEXT ACTIONS:\n"
            "  - Read the config\n"
            "UNCERTAINTY FRONTIER:\n"
            "  - (hypothesis) h \u2014 no experiment yet\n");
  s.graph.add_node(NodeKind::Question, "x");
  s.graph.add_node(NodeKind::Question, "y");
  // With a limit of 0 the interesting items vanish without a note, while questions and the
  // frontier still report how many were held back, three each.
  const std::string zero = s.digest(0);
  EXPECT_NE(zero.find("INTERESTING:\nOPEN QUESTIONS:\n  \u2026 (+3 earlier)\n"), std::string::npos);
  EXPECT_NE(zero.find("UNCERTAINTY FRONTIER:\n  \u2026 (+3 more)\n"), std::string::npos);
}

TEST(ResearchState, TouchSetsUpdatedAtToNowInUtc) {
  ResearchState s;
  const auto before = time::DateTime::now();
  s.touch();
  ASSERT_TRUE(s.updated_at.has_value());
  // There is just a lower bound here: the time set must not lie before the clock reading taken
  // ahead of the call.
  EXPECT_GE(s.updated_at->unix_ms(), before.unix_ms());
  EXPECT_EQ(s.updated_at->offset_seconds, 0);
}

}  // namespace
}  // namespace vok_core::research
