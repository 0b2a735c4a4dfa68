// Working-state updates of `record_state`, the working-state message and the name readers
// of the meta-tools.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vok_core/json/value.hpp"
#include "vok_runtime/harness/working_state.hpp"

namespace vok_runtime::harness {
namespace {

namespace research = vok_core::research;
using research::ClaimType;
using research::GraphEdge;
using research::GraphNode;
using research::NodeKind;
using research::Relation;
using research::ResearchState;
using vok_core::json::Value;

// Kind and text come from the reader, but the raw input is handed on as well, since fields such as
// cites, claim_type and tests are taken from it. The state is passed by value, so the caller's own
// stays unchanged.
ResearchState updated(ResearchState state, const Value& input) {
  const StateUpdate update = read_state_update(input);
  apply_state_update(state, update.kind, update.text, input);
  return state;
}

TEST(StateUpdate, KindAndTextReadLeniently) {
  // A kind that isn't a string reads as empty without spoiling the text, and the text of an input
  // that isn't an object reads as empty too.
  const StateUpdate u = read_state_update(Value::parse(R"({"kind":3,"text":"x"})"));
  EXPECT_EQ(u.kind, "");
  EXPECT_EQ(u.text, "x");
  EXPECT_EQ(read_state_update(Value::parse("[1]")).text, "");
}

TEST(StateUpdate, FindingCitesEvidenceNodesThatSupportIt) {
  const ResearchState s = updated(
      {},
      Value::parse(
          R"({"kind":"finding","text":"disk full","cites":["inv:1a2b3c4d",7,"inv:9f8e7d6c"]})"));
  ASSERT_EQ(s.findings.size(), 1U);
  // The number among the cites is skipped, and without a claim_type the finding counts as an
  // inference.
  EXPECT_EQ(s.findings[0],
            (research::Claim{"disk full", ClaimType::Inference, {"inv:1a2b3c4d", "inv:9f8e7d6c"}}));
  // A node id is a letter for its kind and a number that runs across all kinds, so the first
  // evidence node here is e2, not e1.
  EXPECT_EQ(s.graph.nodes, (std::vector<GraphNode>{{"f1", NodeKind::Finding, "disk full"},
                                                   {"e2", NodeKind::Evidence, "inv:1a2b3c4d"},
                                                   {"e3", NodeKind::Evidence, "inv:9f8e7d6c"}}));
  EXPECT_EQ(s.graph.edges, (std::vector<GraphEdge>{{"e2", "f1", Relation::Supports},
                                                   {"e3", "f1", Relation::Supports}}));
  EXPECT_TRUE(s.updated_at.has_value());
}

// The claim type is trimmed and read without regard to case. An unfamiliar word gives Unknown,
// while a value that isn't a string counts as left out and gives Inference.
TEST(StateUpdate, ClaimTypeOfAFinding) {
  const struct {
    const char* input;
    ClaimType type;
  } cases[] = {
      {R"({"kind":"finding","text":"t","claim_type":"  FACT "})", ClaimType::Fact},
      {R"({"kind":"finding","text":"t","claim_type":"likely"})", ClaimType::Unknown},
      {R"({"kind":"finding","text":"t","claim_type":5})", ClaimType::Inference},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updated({}, Value::parse(c.input)).findings.at(0).claim_type, c.type) << c.input;
  }
}

// The list takes both entries, while the graph reuses the node that already has this text.
TEST(StateUpdate, RepeatedQuestionsAddEntriesButOneNode) {
  ResearchState s;
  s = updated(s, Value::parse(R"({"kind":"question","text":"why?"})"));
  s = updated(s, Value::parse(R"({"kind":"question","text":"why?"})"));
  EXPECT_EQ(s.questions, (std::vector<std::string>{"why?", "why?"}));
  EXPECT_EQ(s.graph.nodes.size(), 1U);
}

TEST(StateUpdate, RejectRemovesExactHypothesesAndContradictsTheNodeWithoutCase) {
  ResearchState s;
  s = updated(s, Value::parse(R"({"kind":"hypothesis","text":"DNS is down","cites":["x"]})"));
  // This differs from the first text in case alone, so it adds a list entry but shares node h1.
  // That's why the evidence made by the rejection below is numbered e2.
  s = updated(s, Value::parse(R"({"kind":"hypothesis","text":"dns is down"})"));
  s = updated(s, Value::parse(R"({"kind":"hypothesis","text":"DNS is down"})"));
  // The cites given with a hypothesis are not kept, and no evidence node is made for them either.
  EXPECT_EQ(s.hypotheses.at(0).cites, std::vector<std::string>{});
  s = updated(s, Value::parse(R"({"kind":"reject","text":"DNS is down"})"));
  // Removal compares the text exactly: both entries with capitals go and the lower-case one stays.
  ASSERT_EQ(s.hypotheses.size(), 1U);
  EXPECT_EQ(s.hypotheses[0].text, "dns is down");
  EXPECT_EQ(s.rejected, std::vector<std::string>{"DNS is down"});
  EXPECT_EQ(s.graph.nodes.back(), (GraphNode{"e2", NodeKind::Evidence, "rejected"}));
  EXPECT_EQ(s.graph.edges, (std::vector<GraphEdge>{{"e2", "h1", Relation::Contradicts}}));

  // With no hypothesis node to contradict, a rejection adds nothing to the graph.
  const ResearchState none = updated({}, Value::parse(R"({"kind":"reject","text":"nothing"})"));
  EXPECT_TRUE(none.graph.nodes.empty());
}

TEST(StateUpdate, InterestingKindExperimentLinkAndOtherKinds) {
  // The entry's kind is read from claim_type: left out it becomes item, but an empty string is
  // kept as given.
  EXPECT_EQ(updated({}, Value::parse(R"({"kind":"interesting","text":"v"})")).interesting.at(0),
            (research::Interesting{"item", "v", ""}));
  EXPECT_EQ(updated({}, Value::parse(R"({"kind":"interesting","text":"v","claim_type":""})"))
                .interesting.at(0)
                .kind,
            "");

  const ResearchState exp = updated(
      {},
      Value::parse(
          R"({"kind":"experiment","text":"flush cache","tests":"stale cache","cites":["inv:1"]})"));
  EXPECT_EQ(exp.graph.nodes, (std::vector<GraphNode>{{"e1", NodeKind::Experiment, "flush cache"},
                                                     {"h2", NodeKind::Hypothesis, "stale cache"},
                                                     {"e3", NodeKind::Evidence, "inv:1"}}));
  // The edge to the cited evidence starts at the experiment, the reverse of a finding, where the
  // evidence points at the claim.
  EXPECT_EQ(exp.graph.edges, (std::vector<GraphEdge>{{"e1", "h2", Relation::TestedBy},
                                                     {"e1", "e3", Relation::DerivedFrom}}));
  const ResearchState bare =
      updated({}, Value::parse(R"({"kind":"experiment","text":"x","tests":""})"));
  EXPECT_TRUE(bare.graph.edges.empty());

  // With no from or to, the text serves as both ends, which makes a question that points at itself
  // as unresolved.
  const ResearchState self = updated({}, Value::parse(R"({"kind":"link","text":"open item"})"));
  EXPECT_EQ(self.graph.nodes, (std::vector<GraphNode>{{"q1", NodeKind::Question, "open item"}}));
  EXPECT_EQ(self.graph.edges, (std::vector<GraphEdge>{{"q1", "q1", Relation::Unresolved}}));
  const ResearchState linked = updated(
      {},
      Value::parse(R"({"kind":"link","text":"t","from":"log","to":"slow disk","rel":"Supports"})"));
  // Given both ends, the edge joins from and to, and the relation is read without regard to case.
  EXPECT_EQ(linked.graph.edges, (std::vector<GraphEdge>{{"e1", "h2", Relation::Supports}}));

  const ResearchState next = updated({}, Value::parse(R"({"kind":"next_action","text":"run"})"));
  EXPECT_EQ(next.next_actions, std::vector<std::string>{"run"});
  EXPECT_EQ(next.graph.nodes.at(0).kind, NodeKind::Experiment);

  // The text of this kind ends up in the questions list, without a graph node. The time is copied
  // from the result because it differs from run to run, so the comparison covers everything else.
  const ResearchState goal = updated({}, Value::parse(R"({"kind":"goal","text":"g"})"));
  ResearchState expected;
  expected.questions = {"g"};
  expected.updated_at = goal.updated_at;
  EXPECT_EQ(goal, expected);
}

TEST(StateMessage, HeadingDigestAndLateInputs) {
  const vok_model::Message plain = state_message("GOAL: x\n");
  EXPECT_EQ(plain.role, vok_model::Role::User);
  EXPECT_EQ(plain.content, "== WORKING STATE ==\nGOAL: x\n");
  EXPECT_TRUE(plain.tool_calls.empty());
  EXPECT_FALSE(plain.name.has_value());
  EXPECT_EQ(state_message_with("D", {}).content, "== WORKING STATE ==\nD");

  const std::vector<std::string> six = {"one", "two", "  three\n\tlines  ", "four", "five", "six"};
  // The five newest are listed, the oldest of them first, and the one before them becomes a count.
  // Line breaks and tabs inside an input shrink to single spaces. With exactly five, as below,
  // there is no count line.
  EXPECT_EQ(state_message_with("D", six).content,
            "== WORKING STATE ==\nD\nThe person also said while you worked (newest last):"
            "\n  (+1 earlier)\n  - two\n  - three lines\n  - four\n  - five\n  - six");
  const std::vector<std::string> five(six.begin() + 1, six.end());
  EXPECT_EQ(state_message_with("D", five).content.find("earlier"), std::string::npos);

  // An input of 300 characters passes uncut; in the longer one the 301st gives way to an ellipsis.
  const std::vector<std::string> long_ones = {std::string(300, 'a'), std::string(301, 'b')};
  EXPECT_EQ(state_message_with("", long_ones).content,
            "== WORKING STATE ==\n\nThe person also said while you worked (newest last):\n  - " +
                std::string(300, 'a') + "\n  - " + std::string(300, 'b') + "\u2026");
}

TEST(NameReaders, NoteKindsAndActionNames) {
  using vok_core::project::NoteKind;
  // Names must match exactly, unlike claim_type: Fact with a capital falls back to Note, as do
  // evidence and the empty text.
  const struct {
    const char* text;
    NoteKind kind;
  } kinds[] = {{"hypothesis", NoteKind::Hypothesis},
               {"assumption", NoteKind::Assumption},
               {"fact", NoteKind::Fact},
               {"finding", NoteKind::Finding},
               {"contradiction", NoteKind::Contradiction},
               {"next_step", NoteKind::NextStep},
               {"question", NoteKind::Question},
               {"evidence", NoteKind::Note},
               {"Fact", NoteKind::Note},
               {"", NoteKind::Note}};
  for (const auto& c : kinds) EXPECT_EQ(note_kind_from_str(c.text), c.kind) << c.text;

  EXPECT_EQ(normalize_action_name("  files__read "), "files.read");
  // A name that already has a dot keeps its double underscore; in files__read, which has none, it
  // is turned into the dot.
  EXPECT_EQ(normalize_action_name(" files.read__all"), "files.read__all");
  EXPECT_EQ(normalize_action_name("shell"), "shell");
}

}  // namespace
}  // namespace vok_runtime::harness
