#include <chrono>
#include <thread>

#include "store_fixture.hpp"

namespace {

using namespace vok_store;
using namespace vok_store::testing;
using vok_core::research::EvidenceCard;
using vok_core::research::ResearchState;

EvidenceCard card(std::string inv, std::string digest, std::int64_t at) {
  EvidenceCard c;
  c.invocation = vok_core::InvocationId(std::move(inv));
  c.action = "web.fetch";
  c.summary = "ab";
  c.identifiers = {"x", "yz"};
  c.call_digest = std::move(digest);
  c.created_at = vok_core::time::DateTime{1700000000 + at, 0, 0};
  return c;
}

TEST(Research, StatesArePerConversationReplacedAndScrubbed) {
  TempDir dir;
  Store s = open_primary(dir.path());
  ResearchState a;
  a.goal = "token sk-abcdefghijklmnopqrstuvwxyz012345";
  ResearchState b;
  b.goal = "b";
  ASSERT_TRUE(s.put_research_state("p", "c1", a));
  ASSERT_TRUE(s.put_research_state("p", "c2", b));
  EXPECT_EQ((*s.get_research_state("p", "c1"))->goal, "token [redacted]");
  b.goal = "b2";
  ASSERT_TRUE(s.put_research_state("p", "c2", b));
  EXPECT_EQ((*s.get_research_state("p", "c2"))->goal, "b2");
  EXPECT_EQ((*s.get_research_state("p", "c1"))->goal, "token [redacted]");
}

TEST(Research, ARewrittenStateGetsANewerUpdateTime) {
  TempDir dir;
  Store s = open_primary(dir.path());
  const fs::path db = dir.path() / "meta.db";
  const std::string row =
      "SELECT updated_at, julianday(updated_at) FROM research_state WHERE session_id='c'";
  ResearchState state;
  state.goal = "first";
  ASSERT_TRUE(s.put_research_state("p", "c", state));
  const auto first = query(db, row);
  ASSERT_EQ(first.size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  state.goal = "second";
  ASSERT_TRUE(s.put_research_state("p", "c", state));
  const auto second = query(db, row);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_GT(std::stod(second[1]), std::stod(first[1])) << first[0] << " then " << second[0];
  EXPECT_EQ((*s.get_research_state("p", "c"))->goal, "second");
}

TEST(Research, CardsAreFoundByDigestNewestFirst) {
  TempDir dir;
  Store s = open_primary(dir.path());
  ASSERT_TRUE(s.put_evidence_card("p", card("i2", "d", 2)));
  ASSERT_TRUE(s.put_evidence_card("p", card("i1", "d", 1)));
  EXPECT_EQ((*s.find_card_by_digest("p", "d"))->invocation.str(), "i2");
  auto listed = *s.list_evidence_cards("p");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].invocation.str(), "i1");
  EXPECT_FALSE(*s.get_evidence_card("p", "none"));
  EXPECT_EQ(s.project_stats("p")->evidence_text, 10);  // 5 per card
}

}  // namespace
