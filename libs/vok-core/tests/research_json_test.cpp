// The stored JSON forms of the research records: the research state with its calendar-parts
// time, claims, interesting items, the investigation graph and evidence cards, read from
// objects and arrays and written in declared order.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/research.hpp"
#include "vok_core/time/ordinal.hpp"

namespace vok_core::research {
namespace {

// Pins the stored JSON of the research records by writing values, comparing the text exactly, and
// reading it back. Reading is more forgiving than writing: some members may be absent and take
// defaults, whereas the writer puts out the full set in a fixed order. The text constant is the
// whole empty state, used as both the expected output and an input. Refusals are compared by
// message through a template helper, except where a case just needs the read to fail.
constexpr std::string_view kEmpty =
    R"({"goal":"","hypotheses":[],"findings":[],"rejected":[],"interesting":[],"questions":[],)"
    R"("next_actions":[],"graph":{"nodes":[],"edges":[],"seq":0},"updated_at":null})";

// Gives a marker instead of an empty string when the read succeeds, so an unexpected success shows
// up plainly in a failed comparison.
template <class T>
std::string error_of(std::string_view text) {
  const auto read = json::from_text<T>(text);
  return read ? std::string("(read)") : read.error().message();
}

TEST(ResearchJson, TheEmptyStateIsWrittenWholeAndReadBack) {
  EXPECT_EQ(*json::to_text(ResearchState{}), kEmpty);
  EXPECT_EQ(*json::from_text<ResearchState>(kEmpty), ResearchState{});
  // Every member of the state has a default, so an object or an array with nothing in it reads as
  // the empty state.
  EXPECT_EQ(*json::from_text<ResearchState>("{}"), ResearchState{});
  EXPECT_EQ(*json::from_text<ResearchState>("[]"), ResearchState{});
  // The unknown member colour is skipped, and it does not disturb the defaults of the absent ones.
  const auto goal = *json::from_text<ResearchState>(R"({"goal":"g","colour":"blue"})");
  EXPECT_EQ(goal.goal, "g");
  EXPECT_TRUE(goal.findings.empty());
}

TEST(ResearchJson, UpdatedAtIsNineCalendarIntegers) {
  ResearchState s;
  // Day 43 of the year is 12 February: 31 days of January and 12 more. The nanosecond count
  // 123000000 is the .123 in the text form.
  s.updated_at = time::from_ordinal(time::OrdinalParts{
      .year = 2025, .ordinal = 43, .hour = 9, .minute = 5, .second = 7, .nanosecond = 123000000});
  ASSERT_TRUE(s.updated_at);
  EXPECT_EQ(*time::format_rfc3339(*s.updated_at), "2025-02-12T09:05:07.123Z");
  const std::string text = *json::to_text(s);
  // The last three integers are the offset's hours, minutes and seconds, all zero for UTC.
  EXPECT_TRUE(text.ends_with(R"("updated_at":[2025,43,9,5,7,123000000,0,0,0]})")) << text;
  EXPECT_EQ(*json::from_text<ResearchState>(text), s);

  // An offset read is written back as it came, its parts of one sign.
  const std::string west = R"({"updated_at":[2024,1,0,30,0,0,-5,-30,0]})";
  const auto read = *json::from_text<ResearchState>(west);
  EXPECT_EQ(*time::format_rfc3339(*read.updated_at), "2024-01-01T00:30:00-05:30");
  EXPECT_TRUE(json::to_text(read)->ends_with(R"("updated_at":[2024,1,0,30,0,0,-5,-30,0]})"));

  EXPECT_TRUE(json::from_text<ResearchState>(
      R"({"updated_at":[2024,366,23,59,59,999999999,0,0,0]})"));  // 2024 is a leap year
  // One rule is broken per text: day 366 in a common year, eight integers instead of nine, hour
  // 24, a nanosecond count of a full second, offset parts of opposite signs, and a string in place
  // of the array.
  for (const char* bad : {
           R"({"updated_at":[2025,366,23,59,59,999999999,0,0,0]})",
           R"({"updated_at":[2025,43,9,5,7,123000000,0,0]})",
           R"({"updated_at":[2025,43,24,5,7,0,0,0,0]})",
           R"({"updated_at":[2025,43,9,5,7,1000000000,0,0,0]})",
           R"({"updated_at":[2025,43,9,5,7,0,1,-30,0]})",
           R"({"updated_at":"2025-02-12T09:05:07Z"})",
       })
    EXPECT_FALSE(json::from_text<ResearchState>(bad)) << bad;
}

TEST(ResearchJson, ClaimsAndInterestingItems) {
  const auto claim = *json::from_text<Claim>(R"({"text":"t","claim_type":"fact"})");
  EXPECT_TRUE(claim.cites.empty());
  EXPECT_EQ(*json::to_text(claim), R"({"text":"t","claim_type":"fact","cites":[]})");
  // The array may stop before cites, which has a default. Stopping before claim_type is refused in
  // the table below.
  EXPECT_EQ(json::from_text<Claim>(R"(["t","hypothesis"])")->claim_type, ClaimType::Hypothesis);
  EXPECT_EQ(json::from_text<Interesting>(R"({"kind":"url","value":"v"})")->why, "");

  // One table serves two record types, and the claim flag picks which reader the text goes to. The
  // messages name the expected struct, so the wrong flag would fail the comparison.
  const struct {
    std::string_view text;
    std::string message;
    bool claim;
  } errors[] = {
      {R"({"text":"t"})", "missing field `claim_type`", true},
      {R"({"claim_type":"fact"})", "missing field `text`", true},
      {R"(["t"])", "invalid length 1, expected struct Claim with 3 elements", true},
      {R"({"text":"t","claim_type":"Fact"})",
       "unknown variant `Fact`, expected one of `fact`, `inference`, `hypothesis`, `unknown`",
       true},
      {R"({"text":"t","text":"u","claim_type":"fact"})", "duplicate field `text`", true},
      {R"({"text":"t","claim_type":5})", "invalid type: integer `5`, expected variant identifier",
       true},
      {R"({"text":"t","claim_type":{"fact":null}})",
       "invalid type: map, expected variant identifier", true},
      {R"({"text":"t","claim_type":null})", "invalid type: null, expected variant identifier",
       true},
      {R"(["t",false])", "invalid type: boolean `false`, expected variant identifier", true},
      {R"("t")", "invalid type: string \"t\", expected struct Claim", true},
      {R"({"kind":"url"})", "missing field `value`", false},
      {R"(5)", "invalid type: integer `5`, expected struct Interesting", false},
  };
  for (const auto& e : errors) {
    const std::string got = e.claim ? error_of<Claim>(e.text) : error_of<Interesting>(e.text);
    EXPECT_EQ(got, e.message) << e.text;
  }
  EXPECT_EQ(error_of<ResearchState>("true"),
            "invalid type: boolean `true`, expected struct ResearchState");
  // Ten elements for nine members. Short arrays are filled with defaults, but an extra element is
  // refused.
  EXPECT_FALSE(
      json::from_text<ResearchState>(std::string("[") + "\"g\",[],[],[],[],[],[],{},null,1]"));
}

TEST(ResearchJson, GraphNodesKindsAndRelations) {
  const auto graph = *json::from_text<InvestigationGraph>(
      R"({"nodes":[{"id":"h1","kind":"hypothesis","label":"x"}]})");
  EXPECT_EQ(graph.nodes.size(), 1U);
  EXPECT_TRUE(graph.edges.empty());
  EXPECT_EQ(graph.seq, 0U);
  // The counter is 32-bit: a larger stored value does not read.
  EXPECT_EQ(json::from_text<InvestigationGraph>(R"({"seq":4294967295})")->seq, 4294967295U);
  EXPECT_FALSE(json::from_text<InvestigationGraph>(R"({"seq":4294967296})"));
  EXPECT_EQ(error_of<GraphNode>(R"({"id":"h1","kind":"hypothesis"})"), "missing field `label`");
  EXPECT_EQ(error_of<GraphNode>(R"({"id":"h1","kind":"Hypothesis","label":"x"})"),
            "unknown variant `Hypothesis`, expected one of `objective`, `hypothesis`, "
            "`question`, `experiment`, `evidence`, `finding`");
  // Stored relation names use hyphens and are matched exactly. The underscore spelling is accepted
  // by relation_from_str_lenient, not by this reader.
  EXPECT_EQ(error_of<GraphEdge>(R"({"from":"a","to":"b","rel":"tested_by"})"),
            "unknown variant `tested_by`, expected one of `supports`, `contradicts`, "
            "`derived-from`, `tested-by`, `unresolved`");
  InvestigationGraph g;
  // An empty far end makes the edge point back at its own start. One node is therefore created, a
  // question because the relation is Unresolved, and the counter stops at 1.
  g.link("log", "", Relation::Unresolved);
  EXPECT_EQ(*json::to_text(g), R"({"nodes":[{"id":"q1","kind":"question","label":"log"}],)"
                               R"("edges":[{"from":"q1","to":"q1","rel":"unresolved"}],"seq":1})");
}

TEST(ResearchJson, EvidenceCardsRoundTrip) {
  auto card = EvidenceCard::create(InvocationId("0123456789abcdef"), "web.fetch", true, "a\nb");
  // Replaces the current time set by create with a fixed one, so that the whole text can be
  // compared.
  card.created_at = time::DateTime{1700000000, 0, 0};
  const std::string text = *json::to_text(card);
  EXPECT_EQ(text,
            R"({"invocation":"0123456789abcdef","action":"web.fetch","ok":true,"summary":"a\nb",)"
            R"("identifiers":[],"produced":[],"confidence":1.0,"call_digest":"",)"
            R"("created_at":"2023-11-14T22:13:20Z"})");
  EXPECT_EQ(*json::from_text<EvidenceCard>(text), card);
  // 0.3 has no exact binary form. The text must be the short decimal of the float, not the longer
  // digits that would appear if it were widened to double first.
  card.confidence = 0.3F;
  EXPECT_NE(json::to_text(card)->find(R"("confidence":0.3,)"), std::string::npos);

  // The two lists are left out and default to empty. The confidence and the digest have no
  // default, so they have to be in this text for it to read.
  const std::string bare =
      R"({"invocation":"i","action":"a","ok":false,"summary":"s","confidence":1.0,)"
      R"("call_digest":"d","created_at":"2023-11-14T22:13:20+02:00"})";
  const auto read = *json::from_text<EvidenceCard>(bare);
  EXPECT_TRUE(read.identifiers.empty());
  EXPECT_TRUE(read.produced.empty());
  // Two hours east is 7200 seconds, and the offset is kept instead of being folded into UTC.
  EXPECT_EQ(read.created_at.offset_seconds, 7200);
  std::string no_confidence = bare;
  // 17 is the length of the searched member with its comma, so the text stays valid JSON and the
  // missing field is the one error left. The digest below takes 18 in the same way.
  no_confidence.erase(no_confidence.find(R"("confidence":1.0,)"), 17);
  EXPECT_EQ(error_of<EvidenceCard>(no_confidence), "missing field `confidence`");
  std::string no_digest = bare;
  no_digest.erase(no_digest.find(R"("call_digest":"d",)"), 18);
  EXPECT_EQ(error_of<EvidenceCard>(no_digest), "missing field `call_digest`");
  // Unlike the research state, a card has required members, so an empty array fails at its first
  // element.
  EXPECT_EQ(error_of<EvidenceCard>("[]"),
            "invalid length 0, expected struct EvidenceCard with 9 elements");
}

}  // namespace
}  // namespace vok_core::research
