// Typed records of higher layers and the event log.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "vok_core/json/codec.hpp"
#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_store;
using namespace vok_test;
namespace fs = std::filesystem;

class TypedRecords : public ::testing::Test {
 protected:
  TempDir dir;
  Store s = open_store(dir.path());
};

TEST_F(TypedRecords, KindAndIdNameOneRecordWhateverItsScope) {
  ASSERT_TRUE(s.records().put("task", "t1", "p1", Value{{"v", 1}}));
  ASSERT_TRUE(s.records().put("task", "t1", "p2", Value{{"v", 2}}));
  EXPECT_TRUE(s.records().list("task", "p1")->empty());
  EXPECT_EQ(*s.records().list("task", "p2"), (std::vector<Value>{Value{{"v", 2}}}));
  EXPECT_TRUE(*s.records().exists("task", "t1"));
  EXPECT_TRUE(*s.records().remove("task", "t1"));
  EXPECT_FALSE(*s.records().remove("task", "t1"));
  EXPECT_FALSE(*s.records().exists("task", "t1"));
  EXPECT_FALSE(*s.records().get("task", "t1"));
}

TEST_F(TypedRecords, ListingsFollowTheLastWrite) {
  ASSERT_TRUE(s.records().put("k", "a", "p", Value("a")));
  ASSERT_TRUE(s.records().put("k", "b", "p", Value("b")));
  ASSERT_TRUE(s.records().put("k", "a", "p", Value("a2")));
  EXPECT_EQ(*s.records().list("k", std::nullopt), (std::vector<Value>{Value("b"), Value("a2")}));
}

TEST(TypedRecordsBatch, PutRecordsIsAllOrNothingWithOneTime) {
  TempDir dir;
  // A clock one second further on every reading: a batch that read it per record would
  // give its records different times.
  auto ticks = std::make_shared<std::int64_t>(0);
  auto opened = Store::open(dir.path(), {.clock = [ticks] {
                              return vok_core::time::DateTime{1700000000 + (*ticks)++, 0, 0};
                            }});
  ASSERT_TRUE(opened) << opened.error().message();
  Store& s = *opened;
  ASSERT_TRUE(s.records().put_all({{"k", "1", "p", Value(1)}, {"k", "2", "p", Value(2)}}));
  EXPECT_EQ(query(dir.path() / "meta.db", "SELECT updated_at FROM records ORDER BY id"),
            (std::vector<std::string>{"2023-11-14T22:13:20.000000000Z",
                                      "2023-11-14T22:13:20.000000000Z"}));
  // A trigger made for the test refuses the third insert of the next batch.
  ASSERT_EQ(run_sql(dir.path() / "meta.db",
                    "CREATE TRIGGER refuse_bad BEFORE INSERT ON records WHEN NEW.id='bad' BEGIN "
                    "SELECT RAISE(ABORT, 'refused'); END"),
            "");
  auto failed = s.records().put_all(
      {{"k", "3", "p", Value(3)}, {"k", "4", "p", Value(4)}, {"k", "bad", "p", Value(5)}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "sqlite: refused");
  EXPECT_FALSE(*s.records().exists("k", "3"));
  EXPECT_TRUE(s.records().put_all({}));
}

TEST_F(TypedRecords, EveryWayOfWritingARecordScrubsItsTexts) {
  const Value held{{"error", "key sk-ant-api03-abcdefgh failed"},
                   {"steps", {"ftp://bob:123456@host"}}};
  const Value stored{{"error", "key [redacted] failed"}, {"steps", {"ftp://bob:[redacted]@host"}}};
  ASSERT_TRUE(s.records().put("task", "one", "p", held));
  ASSERT_TRUE(s.records().put_all({{"task", "batch", "p", held}}));
  EXPECT_EQ(**s.records().get("task", "one"), stored);
  EXPECT_EQ(**s.records().get("task", "batch"), stored);
}

TEST_F(TypedRecords, RecordsInStatesFiltersByStateAndTime) {
  ASSERT_TRUE(s.records().put("run", "b", "p", Value{{"phase", "waiting"}, {"updated_ms", 2000}}));
  ASSERT_TRUE(s.records().put("run", "a", "q", Value{{"phase", "failed"}, {"updated_ms", 1000}}));
  ASSERT_TRUE(s.records().put("run", "c", "p", Value{{"phase", "done"}, {"updated_ms", 5000}}));
  ASSERT_TRUE(s.records().put("run", "d", "p", Value{{"phase", "waiting"}}));
  ASSERT_TRUE(s.records().put("run", "e", "p", Value{{"phase", "waiting"}, {"updated_ms", 999}}));
  auto got = *s.records().in_states("run", "phase", {"waiting", "failed"}, "updated_ms", 1000);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["updated_ms"], 2000);
  EXPECT_EQ(got[1]["updated_ms"], 1000);
  EXPECT_TRUE(
      s.records().in_states("run", "phase", {"waiting"}, "updated_ms", UINT64_MAX)->empty());
}

TEST_F(TypedRecords, PresentOrSinceKeepsMembersNotNullAndRecentTimes) {
  struct Case {
    std::string id;
    Value value;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"question", Value{{"question", {{"id", "q"}}}}, true},
      {"schedule", Value{{"schedule", "s-1"}}, true},
      {"zero", Value{{"schedule", 0}}, true},
      {"nulls", Value{{"question", nullptr}, {"schedule", nullptr}, {"finished_ms", nullptr}},
       false},
      {"edge", Value{{"finished_ms", 1000}}, true},
      {"old", Value{{"finished_ms", 999}}, false},
      {"future", Value{{"finished_ms", 99999}}, true},
      {"text-time", Value{{"finished_ms", "5000"}}, false},
      {"none", Value{{"other", 1}}, false},
      {"scalar", Value(7), false},
  };
  for (const Case& c : cases) ASSERT_TRUE(s.records().put("task", c.id, "p", c.value));
  ASSERT_TRUE(s.records().put("other", "x", "p", Value{{"question", 1}}));
  std::vector<std::string> kept;
  for (const Case& c : cases)
    if (c.kept) kept.push_back(c.id);
  const auto listed =
      s.records().present_or_since("task", "question", "schedule", "finished_ms", 1000);
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> got;
  for (const Value& v : *listed)
    for (const Case& c : cases)
      if (c.value == v) got.push_back(c.id);
  EXPECT_EQ(got, kept) << listed->size();
}

TEST_F(TypedRecords, WaitingKeepsQuestionsSchedulesAndRecentFailuresOrReports) {
  struct Case {
    std::string id;
    Value value;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"question", Value{{"question", {{"id", "q"}}}, {"state", "done"}}, true},
      {"schedule", Value{{"schedule", "s-1"}, {"finished_ms", 1}}, true},
      {"failed", Value{{"state", "failed"}, {"finished_ms", 1000}}, true},
      {"reported", Value{{"state", "done"}, {"report_to", "c-1"}, {"finished_ms", 5000}}, true},
      {"done", Value{{"state", "done"}, {"finished_ms", 5000}}, false},
      {"old-failed", Value{{"state", "failed"}, {"finished_ms", 999}}, false},
      {"old-reported", Value{{"state", "done"}, {"report_to", "c-1"}, {"finished_ms", 999}}, false},
      {"failed-text-time", Value{{"state", "failed"}, {"finished_ms", "5000"}}, false},
      {"failed-unfinished", Value{{"state", "failed"}}, false},
      {"nulls",
       Value{{"question", nullptr},
             {"schedule", nullptr},
             {"report_to", nullptr},
             {"state", "done"},
             {"finished_ms", 5000}},
       false},
      {"scalar", Value(7), false},
  };
  for (const Case& c : cases) ASSERT_TRUE(s.records().put("task", c.id, "p", c.value));
  ASSERT_TRUE(s.records().put("other", "x", "p", Value{{"question", 1}}));
  // A row that is not JSON is passed over, not a failure of the listing.
  ASSERT_EQ(run_sql(dir.path() / "meta.db",
                    "INSERT INTO records(kind,id,scope,updated_at,json) "
                    "VALUES('task','torn','p','2020-01-01T00:00:00Z','{\"question\":')"),
            "");
  std::vector<std::string> kept;
  for (const Case& c : cases)
    if (c.kept) kept.push_back(c.id);
  const auto listed = s.records().waiting("task", 1000);
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> got;
  for (const Value& v : *listed)
    for (const Case& c : cases)
      if (c.value == v) got.push_back(c.id);
  EXPECT_EQ(got, kept);
  // A later write moves a record to the end of the listing, and a record that stops waiting
  // leaves it.
  ASSERT_TRUE(s.records().put("task", "question", "p", Value{{"question", {{"id", "q"}}}}));
  ASSERT_TRUE(s.records().put("task", "failed", "p", Value{{"state", "done"}, {"finished_ms", 1}}));
  const auto again = s.records().waiting("task", 1000);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 3u);
  EXPECT_EQ(again->back(), (Value{{"question", {{"id", "q"}}}}));
}

TEST_F(TypedRecords, EventsAreNumberedAcrossStreams) {
  EXPECT_EQ(*s.records().append_event("A", Value("a1")), 1);
  EXPECT_EQ(*s.records().append_event("B", Value("b1")), 2);
  EXPECT_EQ(*s.records().append_event("A", Value("a2")), 3);
  auto after0 = *s.records().list_events("A", 0, 10);
  ASSERT_EQ(after0.size(), 2u);
  EXPECT_EQ(after0[1].first, 3);
  EXPECT_EQ(after0[1].second, Value("a2"));
  EXPECT_EQ(s.records().list_events("A", 1, 10)->size(), 1u);
  EXPECT_EQ(s.records().list_events("A", 0, 1)->front().first, 1);
  EXPECT_EQ(*s.records().last_event("A"), 3);
  EXPECT_EQ(*s.records().last_event("never"), 0);
}

// The rows as stored text: the compact text the store wrote (credentials scrubbed), in the
// same window and order as the values.
TEST_F(TypedRecords, EventTextsAreTheStoredCompactTextOfTheSameRows) {
  const Value first{{"z", 1},
                    {"a", Value::array({0.5, "\u00e9\n"})},
                    {"note", "token sk-abcdefghijklmnopqrstuvwxyz012345"}};
  ASSERT_TRUE(s.records().append_event("A", first));
  ASSERT_TRUE(s.records().append_event("B", Value("b1")));
  ASSERT_TRUE(s.records().append_event("A", Value::object()));
  ASSERT_TRUE(s.records().append_event("A", Value(3)));
  const auto values = *s.records().list_events("A", 0, 10);
  const auto texts = *s.record_texts().list_events("A", 0, 10);
  ASSERT_EQ(texts.size(), values.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i].first, values[i].first);
    EXPECT_EQ(texts[i].second, vok_core::json::dump(values[i].second));
  }
  EXPECT_EQ(texts[1].second, "{}");
  EXPECT_NE(texts[0].second.find(R"("note":"token [redacted]")"), std::string::npos)
      << texts[0].second;
  const auto window = *s.record_texts().list_events("A", texts[0].first, 1);
  ASSERT_EQ(window.size(), 1u);
  EXPECT_EQ(window[0].first, texts[1].first);
  EXPECT_TRUE(s.record_texts().list_events("never", 0, 10)->empty());
}

// The store reads its database through a map of the file. Rows that another connection
// rewrites and appends while the store is open, moved from its log into the file under the
// map, are read as they are now: also the pages the store had read before, of a stream whose
// rows lie between another's over many pages.
TEST_F(TypedRecords, EventTextsFollowAnotherConnectionsWritesIntoTheMappedFile) {
  const std::string pad(300, 'x');
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(s.records().append_event("A", Value{{"i", i}, {"pad", pad}}));
    ASSERT_TRUE(s.records().append_event("B", Value{{"i", i}, {"pad", pad}}));
  }
  const auto read = *s.record_texts().list_events("A", 0, 5000);
  ASSERT_EQ(read.size(), 2000u);
  ASSERT_EQ(read[7].second, R"({"i":7,"pad":")" + pad + R"("})");
  const fs::path db = dir.path() / "meta.db";
  ASSERT_EQ(run_sql(db,
                    "UPDATE events SET json = '\"rewritten ' || seq || '\"' WHERE stream = 'A'; "
                    "INSERT INTO events(stream, at, json) SELECT 'A', at, '\"added\"' FROM events "
                    "WHERE stream = 'B'; PRAGMA wal_checkpoint(TRUNCATE)"),
            "");
  ASSERT_EQ(query(db, "PRAGMA wal_checkpoint(TRUNCATE)"),
            (std::vector<std::string>{"0", "0", "0"}));
  const auto now = *s.record_texts().list_events("A", 0, 5000);
  ASSERT_EQ(now.size(), 4000u);
  for (std::size_t i = 0; i < 2000; ++i) {
    EXPECT_EQ(now[i].first, read[i].first);
    EXPECT_EQ(now[i].second, "\"rewritten " + std::to_string(read[i].first) + "\"") << i;
  }
  for (std::size_t i = 2000; i < now.size(); ++i) EXPECT_EQ(now[i].second, "\"added\"") << i;
}

TEST(TypedRecordEvents, TrimKeepsTheNewestAndTheYoungEventsOfOneStream) {
  TempDir dir;
  // A clock moved by hand: event i is appended at second i.
  auto second = std::make_shared<std::int64_t>(0);
  Store s = open_store(dir.path(), OpenOptions{.clock = [second] {
                         return vok_core::time::DateTime::from_unix_nanos(*second * 1'000'000'000);
                       }});
  for (int i = 1; i <= 6; ++i) {
    *second = i;
    ASSERT_TRUE(s.records().append_event("A", Value(i)));
    ASSERT_TRUE(s.records().append_event("B", Value(i)));
  }
  auto values = [&](std::string_view stream) {
    std::vector<Value> out;
    const auto rows = *s.records().list_events(stream, 0, 100);
    for (const auto& [seq, v] : rows) out.push_back(v);
    return out;
  };
  EXPECT_EQ(*s.records().trim_events("A", 4, std::nullopt), 2u);
  EXPECT_EQ(values("A"), (std::vector<Value>{3, 4, 5, 6}));
  EXPECT_EQ(values("B").size(), 6u);  // other streams keep theirs
  // Older than second 5 goes too, however many are kept.
  EXPECT_EQ(
      *s.records().trim_events("A", 10, vok_core::time::DateTime::from_unix_nanos(5'000'000'000)),
      2u);
  EXPECT_EQ(values("A"), (std::vector<Value>{5, 6}));
  EXPECT_EQ(*s.records().trim_events("A", 2, std::nullopt), 0u);
  EXPECT_EQ(*s.records().trim_events("B", 0, std::nullopt), 6u);
  EXPECT_TRUE(values("B").empty());
  EXPECT_EQ(*s.records().trim_events("never", 0, std::nullopt), 0u);
}

TEST_F(TypedRecords, AListingLeavesABadRowOutAndAReadOfItFails) {
  ASSERT_TRUE(s.records().put("k", "a", "p", Value(1)));
  ASSERT_EQ(run_sql(dir.path() / "meta.db", "INSERT INTO records VALUES('k','b','p','z','{bad')"),
            "");
  auto r = s.records().list("k", "p");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<Value>{Value(1)});
  auto one = s.records().get("k", "b");
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().is<StoreError::Json>());
}

// The ids of a kind come from the key alone: a row whose text is not JSON is listed too, and
// a removal of many takes exactly the named records of that kind, or none of them.
TEST_F(TypedRecords, IdsAreReadFromTheKeyAndManyAreRemovedAtOnce) {
  ASSERT_TRUE(s.records().put("k", "b", "p", Value(2)));
  ASSERT_TRUE(s.records().put("k", "a", "q", Value(1)));
  ASSERT_TRUE(s.records().put("other", "a", "p", Value(3)));
  ASSERT_EQ(run_sql(dir.path() / "meta.db", "INSERT INTO records VALUES('k','c','p','z','{bad')"),
            "");
  EXPECT_EQ(*s.records().ids("k"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(*s.records().ids("none"), std::vector<std::string>{});
  EXPECT_EQ(*s.records().remove_all("k", {"a", "c", "missing"}), 2U);
  EXPECT_EQ(*s.records().ids("k"), std::vector<std::string>{"b"});
  EXPECT_TRUE(*s.records().exists("other", "a"));
  // A trigger made for the test refuses the second removal: the first one stays.
  ASSERT_EQ(run_sql(dir.path() / "meta.db",
                    "CREATE TRIGGER refuse BEFORE DELETE ON records WHEN old.id='z' "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            "");
  ASSERT_TRUE(s.records().put("k", "z", "p", Value(4)));
  EXPECT_FALSE(s.records().remove_all("k", {"b", "z"}));
  EXPECT_EQ(*s.records().ids("k"), (std::vector<std::string>{"b", "z"}));
}

}  // namespace
