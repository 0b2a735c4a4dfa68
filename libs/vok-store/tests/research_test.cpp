// Research state per conversation and evidence cards.
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_store;
using namespace vok_test;
namespace fs = std::filesystem;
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
  Store s = open_store(dir.path());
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

TEST(Research, ARewrittenStateTakesTheTimeOfTheRewrite) {
  TempDir dir;
  auto now = std::make_shared<vok_core::time::DateTime>(vok_core::time::DateTime{1700000000, 0, 0});
  auto opened = Store::open(dir.path(), {.clock = [now] { return *now; }});
  ASSERT_TRUE(opened) << opened.error().message();
  Store& s = *opened;
  const fs::path db = dir.path() / "meta.db";
  const std::string row = "SELECT updated_at FROM research_state WHERE session_id='c'";
  ResearchState state;
  state.goal = "first";
  ASSERT_TRUE(s.put_research_state("p", "c", state));
  EXPECT_EQ(query(db, row), std::vector<std::string>{"2023-11-14T22:13:20Z"});
  *now = vok_core::time::DateTime{1700000001, 500000000, 3600};  // any offset is written as UTC
  state.goal = "second";
  ASSERT_TRUE(s.put_research_state("p", "c", state));
  EXPECT_EQ(query(db, row), std::vector<std::string>{"2023-11-14T22:13:21.5Z"});
  EXPECT_EQ((*s.get_research_state("p", "c"))->goal, "second");
}

TEST(Research, CardsAreFoundByDigestNewestFirst) {
  TempDir dir;
  Store s = open_store(dir.path());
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
