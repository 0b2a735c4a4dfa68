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
  ASSERT_TRUE(s.research().put_state("p", "c1", a));
  ASSERT_TRUE(s.research().put_state("p", "c2", b));
  EXPECT_EQ((*s.research().get_state("p", "c1"))->goal, "token [redacted]");
  b.goal = "b2";
  ASSERT_TRUE(s.research().put_state("p", "c2", b));
  EXPECT_EQ((*s.research().get_state("p", "c2"))->goal, "b2");
  EXPECT_EQ((*s.research().get_state("p", "c1"))->goal, "token [redacted]");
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
  ASSERT_TRUE(s.research().put_state("p", "c", state));
  EXPECT_EQ(query(db, row), std::vector<std::string>{"2023-11-14T22:13:20.000000000Z"});
  *now = vok_core::time::DateTime{1700000001, 500000000, 3600};  // any offset is written as UTC
  state.goal = "second";
  ASSERT_TRUE(s.research().put_state("p", "c", state));
  EXPECT_EQ(query(db, row), std::vector<std::string>{"2023-11-14T22:13:21.500000000Z"});
  EXPECT_EQ((*s.research().get_state("p", "c"))->goal, "second");
}

TEST(Research, CardsAreFoundByDigestNewestFirst) {
  TempDir dir;
  Store s = open_store(dir.path());
  ASSERT_TRUE(s.research().put_card("p", card("i2", "d", 2)));
  ASSERT_TRUE(s.research().put_card("p", card("i1", "d", 1)));
  EXPECT_EQ((*s.research().find_card_by_digest("p", "d"))->invocation.str(), "i2");
  auto listed = *s.research().list_cards("p");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].invocation.str(), "i1");
  EXPECT_FALSE(*s.research().get_card("p", "none"));
  EXPECT_EQ(s.projects().stats("p")->evidence_text, 10);  // 5 per card
}

TEST(Research, CardsAreStoredScrubbedAndFoundByTheirOwnDigest) {
  TempDir dir;
  Store s = open_store(dir.path());
  const std::string key_a = "sk-abcdefghijklmnopqrstuvwxyz012345";
  const std::string key_b = "sk-zyxwvutsrqponmlkjihgfedcba543210";
  EvidenceCard a = card("ia", "web.fetch|{\"key\":\"" + key_a + "\"}", 1);
  a.summary = "fetched with " + key_a;
  a.identifiers = {"https://u:hunter2@example.com/x"};
  EvidenceCard b = card("ib", "web.fetch|{\"key\":\"" + key_b + "\"}", 2);
  ASSERT_TRUE(s.research().put_card("p", a));
  ASSERT_TRUE(s.research().put_cards("p", std::vector<EvidenceCard>{b}));

  const auto stored = **s.research().get_card("p", "ia");
  EXPECT_EQ(stored.summary, "fetched with [redacted]");
  EXPECT_EQ(stored.identifiers, std::vector<std::string>{"https://u:[redacted]@example.com/x"});
  EXPECT_EQ(stored.call_digest, "web.fetch|{\"key\":[redacted]}");
  // No credential is left in the table, and each digest still finds its own card.
  const fs::path db = dir.path() / "meta.db";
  for (const auto& row : query(db, "SELECT call_digest || json FROM evidence_cards")) {
    EXPECT_EQ(row.find(key_a), std::string::npos) << row;
    EXPECT_EQ(row.find("hunter2"), std::string::npos) << row;
  }
  EXPECT_EQ((*s.research().find_card_by_digest("p", a.call_digest))->invocation.str(), "ia");
  EXPECT_EQ((*s.research().find_card_by_digest("p", b.call_digest))->invocation.str(), "ib");
  EXPECT_FALSE(*s.research().find_card_by_digest("p", stored.call_digest));
}

TEST(Research, CardsAreOrderedByTheirInstantWhateverTheirOffset) {
  TempDir dir;
  Store s = open_store(dir.path());
  // 10:00 at +02:00 is 08:00 UTC, before 09:30 UTC; fractions of any length sort by value.
  EvidenceCard early = card("early", "d", 0);
  early.created_at = *vok_core::time::parse_rfc3339("2024-05-01T10:00:00+02:00");
  EvidenceCard late = card("late", "d", 0);
  late.created_at = *vok_core::time::parse_rfc3339("2024-05-01T09:30:00Z");
  EvidenceCard later = card("later", "d", 0);
  later.created_at = *vok_core::time::parse_rfc3339("2024-05-01T09:30:00.5Z");
  EvidenceCard tie = card("tie", "d", 0);
  tie.created_at = later.created_at;
  for (const auto* c : {&later, &early, &tie, &late}) ASSERT_TRUE(s.research().put_card("p", *c));
  std::vector<std::string> order;
  const auto listed = *s.research().list_cards("p");
  for (const auto& c : listed) order.push_back(c.invocation.str());
  EXPECT_EQ(order, (std::vector<std::string>{"early", "late", "later", "tie"}));
  // The newest by instant; of two at one instant, the one stored last.
  EXPECT_EQ((*s.research().find_card_by_digest("p", "d"))->invocation.str(), "tie");
}

}  // namespace
