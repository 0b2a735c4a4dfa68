// The research state as the model reads it (sections, limits, notes, the frontier of the
// investigation graph) and its compaction (repeats, rejected hypotheses, kept questions).
#include <gtest/gtest.h>

#include "vok_core/research.hpp"

namespace vok_core::research {
namespace {

// Checks the two text operations on a research state: the digest, which prints the filled sections
// under a per-section limit, and compaction, which deletes entries and returns how many went. Both
// lean on small text helpers, one that flattens and cuts a line and one that normalises text for
// comparison, so these are pinned first. The states are filled by hand, graph nodes and edges
// included, which lets a case hold ids and edges of its own choosing.
Claim claim(std::string text, ClaimType type = ClaimType::Fact,
            std::vector<std::string> cites = {}) {
  return Claim{.text = std::move(text), .claim_type = type, .cites = std::move(cites)};
}

// Counts from 1, so numbered("q", 3) gives q1, q2, q3 and the last entries are the newest.
std::vector<std::string> numbered(std::string_view stem, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(std::string(stem) + std::to_string(i));
  return out;
}

TEST(ResearchDigest, OneLineAndNorm) {
  // Just the line feed turns into a blank. The carriage return, the tab and the trailing blanks
  // stay, unlike in norm, which trims the ends and folds each run of white space into one blank.
  EXPECT_EQ(one_line("a\nb\r\tc  ", 20), "a b\r\tc  ");
  EXPECT_EQ(one_line("éééé", 4), "éééé");
  // The limit counts characters, not bytes, and the ellipsis comes on top of it: five letters with
  // a limit of 4 give four letters and the mark.
  EXPECT_EQ(one_line("ééééé", 4), "éééé…");
  EXPECT_EQ(norm("  The API\nis  DOWN "), "the api is down");
  EXPECT_EQ(norm("ÉTÉ"), "été");
}

TEST(ResearchDigest, EmptyAndGoalOnly) {
  ResearchState s;
  EXPECT_EQ(s.digest(6), "");
  // One character over the goal's limit of 300, which does not depend on the argument 6.
  s.goal = std::string(301, 'g');
  EXPECT_EQ(s.digest(6), "GOAL: " + std::string(300, 'g') + "…\n");
}

TEST(ResearchDigest, SectionsInOrderWithTheirNotes) {
  ResearchState s;
  s.goal = "find the leak";
  s.findings = {claim("f1"), claim("f2", ClaimType::Inference, {"a", "b"})};
  s.hypotheses = {claim("h1", ClaimType::Hypothesis), claim("h2", ClaimType::Hypothesis),
                  claim("h3", ClaimType::Unknown)};
  // With a limit of 2 the first item, u1, is dropped, and this section prints no note about it.
  s.interesting = {Interesting{.kind = "url", .value = "u1", .why = ""},
                   Interesting{.kind = "url", .value = "u2", .why = "seen"},
                   Interesting{.kind = "path", .value = "p3", .why = "x"}};
  s.questions = numbered("q", 3);
  s.rejected = {"r1"};
  s.next_actions = numbered("n", 2);
  s.graph.nodes = {GraphNode{.id = "h1", .kind = NodeKind::Hypothesis, .label = "leaks\nhere"},
                   GraphNode{.id = "q2", .kind = NodeKind::Question, .label = "why"},
                   GraphNode{.id = "e3", .kind = NodeKind::Experiment, .label = "run valgrind"},
                   GraphNode{.id = "h4", .kind = NodeKind::Hypothesis, .label = "settled"},
                   GraphNode{.id = "q5", .kind = NodeKind::Question, .label = "third"}};
  // h1 is tested by a known node, so the frontier shows that node's label. No node has the id zz,
  // so the id itself is printed. h4 has a test as well, but the contradicting edge settles it and
  // keeps it off the frontier.
  s.graph.edges = {GraphEdge{.from = "e3", .to = "h1", .rel = Relation::TestedBy},
                   GraphEdge{.from = "zz", .to = "q2", .rel = Relation::TestedBy},
                   GraphEdge{.from = "e3", .to = "h4", .rel = Relation::TestedBy},
                   GraphEdge{.from = "e9", .to = "h4", .rel = Relation::Contradicts}};
  // The list sections keep their last two entries and count the earlier ones, while the frontier
  // keeps its first two and counts the rest: h1, q2 and q5 are open, so q5 becomes "+1 more".
  EXPECT_EQ(s.digest(2),
            "GOAL: find the leak\n"
            "FINDINGS:\n"
            "  - (fact) f1\n"
            "  - (inference) f2 [a, b]\n"
            "OPEN HYPOTHESES:\n"
            "  … (+1 earlier)\n"
            "  - (hypothesis) h2\n"
            "  - (unknown) h3\n"
            "INTERESTING:\n"
            "  - url=u2 seen\n"
            "  - path=p3 x\n"
            "OPEN QUESTIONS:\n"
            "  … (+1 earlier)\n"
            "  - q2\n"
            "  - q3\n"
            "REJECTED:\n"
            "  - r1\n"
            "NEXT ACTIONS:\n"
            "  - n1\n"
            "  - n2\n"
            "UNCERTAINTY FRONTIER:\n"
            "  - (hypothesis) leaks here — test via: run valgrind\n"
            "  - (question) why — test via: zz\n"
            "  … (+1 more)\n");
  // With a limit of 0 the sections keep their headings and notes only.
  const std::string none = s.digest(0);
  EXPECT_NE(none.find("INTERESTING:\nOPEN QUESTIONS:\n  … (+3 earlier)\nREJECTED:"),
            std::string::npos)
      << none;
}

TEST(ResearchCompact, NothingToRemoveLeavesTheStateAlone) {
  ResearchState s;
  s.findings = {claim("a"), claim("b")};
  s.questions = numbered("q", 6);
  // Six questions with a limit of 6 is the boundary case: nothing is over the limit, so the count
  // is 0 and the state equals its copy.
  const ResearchState before = s;
  EXPECT_EQ(s.compact(6), 0u);
  EXPECT_EQ(s, before);
}

TEST(ResearchCompact, RemovesRepeatsRejectedHypothesesAndOldQuestions) {
  ResearchState s;
  // The two texts are equal after norm. The earlier entry wins, so the claim type that survives is
  // Fact, although the types differ.
  s.findings = {claim("Port 8080 is closed", ClaimType::Fact),
                claim("port  8080 IS closed", ClaimType::Inference)};
  s.rejected = {"It is DNS", "it is  dns"};
  // A hypothesis goes when its whole normalised text equals a rejected one. "it is dns or not"
  // merely begins with it and stays.
  s.hypotheses = {claim("it is dns"), claim("it is dns or not"), claim("It is DNS")};
  // The kind is compared as written and the value by its normalised text, with why ignored: URL/A
  // is a separate item, but url/a repeats url/A.
  s.interesting = {Interesting{.kind = "url", .value = "A", .why = "1"},
                   Interesting{.kind = "URL", .value = "A", .why = "2"},
                   Interesting{.kind = "url", .value = "a", .why = "3"}};
  s.questions = numbered("q", 10);
  s.next_actions = {"x", "X", "y"};
  // 1 finding, 1 rejected, 1 repeated and 1 rejected hypothesis, 4 questions, 1 action,
  // 1 interesting item.
  EXPECT_EQ(s.compact(6), 10u);
  ASSERT_EQ(s.findings.size(), 1u);
  EXPECT_EQ(s.findings[0].claim_type, ClaimType::Fact);
  EXPECT_EQ(s.rejected, (std::vector<std::string>{"It is DNS"}));
  ASSERT_EQ(s.hypotheses.size(), 1u);
  EXPECT_EQ(s.hypotheses[0].text, "it is dns or not");
  // The limit keeps the newest questions: of ten, the first four go.
  EXPECT_EQ(s.questions, (std::vector<std::string>{"q5", "q6", "q7", "q8", "q9", "q10"}));
  EXPECT_EQ(s.next_actions, (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(s.interesting.size(), 2u);
  EXPECT_EQ(s.interesting[1].kind, "URL");
  EXPECT_TRUE(s.updated_at);
  ResearchState none;
  none.questions = {"a"};
  // A limit of 0 removes every question, and each still counts in the result.
  EXPECT_EQ(none.compact(0), 1u);
  EXPECT_TRUE(none.questions.empty());
}

}  // namespace
}  // namespace vok_core::research
