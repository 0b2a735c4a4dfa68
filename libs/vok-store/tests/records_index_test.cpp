// Records found by a field through the store's indexes: the query the planner runs for the
// indexed fields, matches by nested fields, and a damaged row that matches nothing and fails
// no write.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_store;
using namespace vok_test;

TEST(RecordsIndex, IndexedFieldsAreSearchedThroughTheirIndex) {
  TempDir dir;
  Store s = open_store(dir.path());
  const auto plan = [&](const std::string& path) {
    const auto rows = query(dir.path() / "meta.db",
                            "EXPLAIN QUERY PLAN SELECT json FROM records WHERE kind='k' AND "
                            "scope='p' AND json_valid(json) AND json_extract(json,'" +
                                path + "')='x' ORDER BY id");
    std::string all;
    for (const auto& r : rows) all += r + "\n";
    return all;
  };
  EXPECT_NE(plan("$.receipt.work").find("USING INDEX records_by_work"), std::string::npos)
      << plan("$.receipt.work");
  EXPECT_NE(plan("$.board").find("USING INDEX records_by_board"), std::string::npos);
  EXPECT_NE(plan("$.owner").find("USING INDEX records_by_owner"), std::string::npos);
  EXPECT_NE(plan("$.item").find("USING INDEX records_by_item"), std::string::npos);
  EXPECT_NE(plan("$.parent").find("USING INDEX records_by_parent"), std::string::npos);
  EXPECT_NE(plan("$.run").find("USING INDEX records_by_run"), std::string::npos);
  // An endpoint's and a schedule's open runs, as records_matching_states asks for them.
  const auto open_runs = [&](const std::string& path) {
    const auto rows = query(
        dir.path() / "meta.db",
        "EXPLAIN QUERY PLAN SELECT json FROM records WHERE kind='automation_run' AND scope='p' "
        "AND json_valid(json) AND json_extract(json,'" +
            path +
            "')='e' AND json_extract(json,'$.phase') IN (SELECT value FROM "
            "json_each('[\"pending\"]')) ORDER BY +id LIMIT 21");
    std::string all;
    for (const auto& r : rows) all += r + "\n";
    return all;
  };
  EXPECT_NE(open_runs("$.origin.endpoint").find("USING INDEX records_by_endpoint"),
            std::string::npos)
      << open_runs("$.origin.endpoint");
  EXPECT_NE(open_runs("$.origin.schedule").find("USING INDEX records_by_schedule"),
            std::string::npos)
      << open_runs("$.origin.schedule");
  // A page by a time, newest first, as records_page asks for it: read in the index's order,
  // with no sort of the kind's rows.
  const auto page = [&](const std::string& field, const std::string& filter) {
    const std::string order = "COALESCE(json_extract(json,'$." + field + "'),0)";
    const auto rows = query(dir.path() / "meta.db",
                            "EXPLAIN QUERY PLAN SELECT json FROM records WHERE kind='k' AND "
                            "scope='p' AND json_valid(json) AND " +
                                filter + "(NULL IS NULL OR " + order + "<0 OR (" + order +
                                "=0 AND id>NULL)) ORDER BY " + order + " DESC,id LIMIT 51");
    std::string all;
    for (const auto& r : rows) all += r + "\n";
    return all;
  };
  for (const auto& [field, index] : {std::pair{"updated_ms", "records_by_updated"},
                                     std::pair{"created_ms", "records_by_created"}}) {
    const std::string plan = page(field, "");
    EXPECT_NE(plan.find(std::string("USING INDEX ") + index), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
  const std::string filtered = page("created_ms", "json_extract(json,'$.automation')='a' AND ");
  EXPECT_EQ(filtered.find("TEMP B-TREE"), std::string::npos) << filtered;
}

// Pages by an indexed time, newest first, ties by id, a missing time as 0, page after page
// from the cursors; a damaged row is passed over, a row of another scope or kind is not shown.
TEST(RecordsIndex, APageByTimeFollowsTheTimeThenTheId) {
  TempDir dir;
  Store s = open_store(dir.path());
  for (const auto& [id, at] : std::vector<std::pair<std::string, int>>{
           {"a", 5}, {"b", 7}, {"c", 5}, {"d", -1}, {"e", 7}}) {
    Value v{{"name", id}};
    if (at >= 0) v["updated_ms"] = at;
    ASSERT_TRUE(s.records().put("w", id, "p", v));
  }
  ASSERT_TRUE(s.records().put("w", "g", "q", Value{{"name", "g"}, {"updated_ms", 9}}));
  ASSERT_TRUE(s.records().put("v", "h", "p", Value{{"name", "h"}, {"updated_ms", 9}}));
  ASSERT_EQ(run_sql(dir.path() / "meta.db", "INSERT INTO records VALUES('w','z','p','z','{bad')"),
            "");
  std::string seen;
  std::optional<std::string> cursor;
  for (int pages = 0; pages < 5; ++pages) {
    auto page = s.records().transact("p", [&](records::RecordTransaction& tx) {
      return tx.records_page("w", "updated_ms", cursor, 2);
    });
    ASSERT_TRUE(page) << page.error().message();
    for (const Value& v : *page) seen += v["name"].get<std::string>();
    seen += "|";
    if (page->size() < 2) break;
    const Value& last = page->back();
    cursor = Value::array({last.value("updated_ms", 0), last["name"]}).dump();
  }
  EXPECT_EQ(seen, "be|ac|d|");
}

TEST(RecordsIndex, MatchesByNestedFieldsAndPassesOverADamagedRow) {
  TempDir dir;
  {
    Store s = open_store(dir.path());
    ASSERT_TRUE(s.records().put("sub", "b", "p", Value{{"receipt", {{"work", "w-1"}}}}));
    ASSERT_TRUE(s.records().put("sub", "a", "p", Value{{"receipt", {{"work", "w-1"}}}}));
    ASSERT_TRUE(s.records().put("sub", "c", "p", Value{{"receipt", {{"work", "w-2"}}}}));
    ASSERT_TRUE(s.records().put("sub", "d", "q", Value{{"receipt", {{"work", "w-1"}}}}));
    // A damaged row neither fails its write nor the indexes, and matches nothing.
    ASSERT_EQ(
        run_sql(dir.path() / "meta.db", "INSERT INTO records VALUES('sub','e','p','z','{bad')"),
        "");
    auto found = s.records().transact("p", [&](records::RecordTransaction& tx) {
      return tx.records_matching("sub", "receipt.work", "w-1");
    });
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, (std::vector<Value>{Value{{"receipt", {{"work", "w-1"}}}},
                                          Value{{"receipt", {{"work", "w-1"}}}}}));
    auto other = s.records().transact("p", [&](records::RecordTransaction& tx) {
      return tx.records_matching("sub", "receipt.work", "w-2");
    });
    ASSERT_TRUE(other);
    EXPECT_EQ(other->size(), 1u);
  }
  // A store of an older version had no such indexes: they are made at the next opening, over
  // the damaged row.
  ASSERT_EQ(
      run_sql(
          dir.path() / "meta.db",
          "DROP INDEX records_by_work; DROP INDEX records_by_board; "
          "DROP INDEX records_by_owner; DROP INDEX records_by_item; DROP INDEX records_by_parent;"),
      "");
  Store again = open_store(dir.path());
  EXPECT_EQ(query(dir.path() / "meta.db",
                  "SELECT count(*) FROM sqlite_master WHERE name='records_by_work'"),
            std::vector<std::string>{"1"});
  EXPECT_TRUE(again.records().get("sub", "a"));
}

}  // namespace
