// Records found by a field through the store's indexes: the query the planner runs for the
// indexed fields, matches by nested fields, a damaged row that matches nothing and fails no
// write, the design kinds the indexes leave out, and an older store's indexes made again.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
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

// The condition of the field indexes, as the store's queries write it (src/schema.hpp): the
// design kinds, whose records are texts, are left out before any JSON is parsed.
constexpr std::string_view kFieldRows = "kind NOT GLOB 'design.*' AND json_valid(json)";

// The field indexes on the records, by name.
const std::vector<std::string> kFieldIndexes = {
    "records_by_work",    "records_by_board",   "records_by_owner",    "records_by_item",
    "records_by_parent",  "records_by_run",     "records_by_endpoint", "records_by_schedule",
    "records_by_updated", "records_by_created", "records_waiting"};

// The definition of a field index in a store's database.
std::string index_sql(const std::filesystem::path& db, const std::string& name) {
  const auto rows =
      query(db, "SELECT sql FROM sqlite_master WHERE type='index' AND name='" + name + "'");
  return rows.empty() ? std::string() : rows.front();
}

TEST(RecordsIndex, IndexedFieldsAreSearchedThroughTheirIndex) {
  TempDir dir;
  Store s = open_store(dir.path());
  const auto plan = [&](const std::string& path) {
    const auto rows = query(dir.path() / "meta.db",
                            "EXPLAIN QUERY PLAN SELECT json FROM records WHERE kind='k' AND "
                            "scope='p' AND " +
                                std::string(kFieldRows) + " AND json_extract(json,'" + path +
                                "')='x' ORDER BY id");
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
        "AND " +
            std::string(kFieldRows) + " AND json_extract(json,'" + path +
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
    const auto rows =
        query(dir.path() / "meta.db",
              "EXPLAIN QUERY PLAN SELECT json FROM records WHERE kind='k' AND "
              "scope='p' AND " +
                  std::string(kFieldRows) + " AND " + filter + "(NULL IS NULL OR " + order +
                  "<0 OR (" + order + "=0 AND id>NULL)) ORDER BY " + order + " DESC,id LIMIT 51");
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
      return tx.queries().page("w", "updated_ms", cursor, 2);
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
      return tx.queries().matching("sub", "receipt.work", "w-1");
    });
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, (std::vector<Value>{Value{{"receipt", {{"work", "w-1"}}}},
                                          Value{{"receipt", {{"work", "w-1"}}}}}));
    auto other = s.records().transact("p", [&](records::RecordTransaction& tx) {
      return tx.queries().matching("sub", "receipt.work", "w-2");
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

// The design kinds hold texts (the base64 of a design's bytes): no field index holds their
// rows, and yet a lookup by a field and a page of such a kind answer what they answered when
// the indexes held every row of valid JSON.
TEST(RecordsIndex, DesignKindsAreLeftOutOfTheFieldIndexesAndStillAnswered) {
  TempDir dir;
  Store s = open_store(dir.path());
  const std::filesystem::path db = dir.path() / "meta.db";
  for (const std::string& name : kFieldIndexes)
    EXPECT_NE(index_sql(db, name).find(std::string(kFieldRows)), std::string::npos)
        << index_sql(db, name);
  ASSERT_TRUE(s.records().put("design.journal", "j", "p", Value("ZGVzaWdu")));
  ASSERT_TRUE(s.records().put("design.note", "a", "p", Value{{"board", "b"}, {"updated_ms", 3}}));
  ASSERT_TRUE(s.records().put("design.note", "c", "p", Value{{"board", "b"}, {"updated_ms", 5}}));
  ASSERT_TRUE(s.records().put("design.note", "d", "p", Value("a text")));
  ASSERT_TRUE(s.records().put("note", "a", "p", Value{{"board", "b"}, {"updated_ms", 4}}));
  EXPECT_EQ(query(db, "SELECT count(*) FROM records INDEXED BY records_by_board WHERE " +
                          std::string(kFieldRows) + " AND json_extract(json,'$.board')='b'"),
            std::vector<std::string>{"1"});
  auto found = s.records().transact("p", [&](records::RecordTransaction& tx) {
    return tx.queries().matching("design.note", "board", "b");
  });
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->size(), 2u);
  auto page = s.records().transact("p", [&](records::RecordTransaction& tx) {
    return tx.queries().page("design.note", "updated_ms", std::nullopt, 10);
  });
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(*page, (std::vector<Value>{Value{{"board", "b"}, {"updated_ms", 5}},
                                       Value{{"board", "b"}, {"updated_ms", 3}}, Value("a text")}));
  auto journal = s.records().get("design.journal", "j");
  ASSERT_TRUE(journal && *journal);
  EXPECT_EQ(**journal, Value("ZGVzaWdu"));
}

// A store written before the design kinds were left out has its field indexes under the
// condition of valid JSON alone: the next opening makes them again with the new condition,
// keeps every record, and the lookups read through them.
TEST(RecordsIndex, AnOlderStoresFieldIndexesAreMadeAgain) {
  TempDir dir;
  const std::filesystem::path db = dir.path() / "meta.db";
  {
    Store s = open_store(dir.path());
    ASSERT_TRUE(s.records().put("item", "i1", "p", Value{{"board", "b"}, {"updated_ms", 2}}));
    ASSERT_TRUE(s.records().put("item", "i2", "p", Value{{"board", "c"}, {"updated_ms", 1}}));
    ASSERT_TRUE(s.records().put("task", "t1", "p", Value{{"question", "why?"}}));
    ASSERT_TRUE(s.records().put("design.journal", "j", "p", Value("ZGVzaWdu")));
  }
  // The older schema's definitions, word for word.
  std::string older;
  for (const auto& [name, fields] : std::vector<std::pair<std::string, std::string>>{
           {"work", "json_extract(json,'$.receipt.work')"},
           {"board", "json_extract(json,'$.board')"},
           {"owner", "json_extract(json,'$.owner')"},
           {"item", "json_extract(json,'$.item')"},
           {"parent", "json_extract(json,'$.parent')"},
           {"run", "json_extract(json,'$.run')"},
           {"endpoint", "json_extract(json,'$.origin.endpoint'), json_extract(json,'$.phase')"},
           {"schedule", "json_extract(json,'$.origin.schedule'), json_extract(json,'$.phase')"},
           {"updated", "COALESCE(json_extract(json,'$.updated_ms'),0) DESC"},
           {"created", "COALESCE(json_extract(json,'$.created_ms'),0) DESC"}})
    older += "DROP INDEX records_by_" + name + "; CREATE INDEX records_by_" + name +
             " ON records(kind, scope, " + fields + ", id) WHERE json_valid(json);";
  older +=
      "DROP INDEX records_waiting; CREATE INDEX records_waiting ON records(kind, updated_at) "
      "WHERE json_valid(json) AND (json_type(json,'$.question') NOT IN ('null') OR "
      "json_type(json,'$.schedule') NOT IN ('null') OR json_extract(json,'$.state')='failed' OR "
      "json_type(json,'$.report_to') NOT IN ('null'));";
  ASSERT_EQ(run_sql(db, older), "");
  for (const std::string& name : kFieldIndexes)
    ASSERT_EQ(index_sql(db, name).find("GLOB"), std::string::npos) << index_sql(db, name);
  const auto index_count = query(db, "SELECT count(*) FROM sqlite_master WHERE type='index'");

  {
    Store again = open_store(dir.path());
    for (const std::string& name : kFieldIndexes)
      EXPECT_NE(index_sql(db, name).find(std::string(kFieldRows)), std::string::npos)
          << index_sql(db, name);
    EXPECT_EQ(query(db, "SELECT count(*) FROM sqlite_master WHERE type='index'"), index_count);
    std::string plan;
    for (const auto& r :
         query(db,
               "EXPLAIN QUERY PLAN SELECT json FROM records WHERE kind='item' "
               "AND scope='p' AND " +
                   std::string(kFieldRows) + " AND json_extract(json,'$.board')='b' ORDER BY id"))
      plan += r + "\n";
    EXPECT_NE(plan.find("USING INDEX records_by_board"), std::string::npos) << plan;
    auto found = again.records().transact("p", [&](records::RecordTransaction& tx) {
      return tx.queries().matching("item", "board", "b");
    });
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, (std::vector<Value>{Value{{"board", "b"}, {"updated_ms", 2}}}));
    auto page = again.records().transact("p", [&](records::RecordTransaction& tx) {
      return tx.queries().page("item", "updated_ms", std::nullopt, 10);
    });
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->size(), 2u);
    auto waiting = again.records().waiting("task", 0);
    ASSERT_TRUE(waiting) << waiting.error().message();
    EXPECT_EQ(waiting->size(), 1u);
    auto journal = again.records().get("design.journal", "j");
    ASSERT_TRUE(journal && *journal);
    EXPECT_EQ(**journal, Value("ZGVzaWdu"));
  }
  // Opened once more, nothing is made again: no index of the records' JSON is left without
  // the new condition, so the next opening finds none to drop, and each keeps its row of the
  // schema (one made again would have a new one).
  const auto rows_of = [&] {
    return query(db,
                 "SELECT group_concat(rowid) FROM (SELECT rowid FROM sqlite_master WHERE "
                 "name LIKE 'records_%' ORDER BY name)");
  };
  const auto rows_before = rows_of();
  Store third = open_store(dir.path());
  EXPECT_EQ(rows_of(), rows_before);
  std::string quoted;  // the condition as an SQL text
  for (const char c : kFieldRows) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  EXPECT_EQ(query(db,
                  "SELECT count(*) FROM sqlite_master WHERE type='index' AND tbl_name='records' "
                  "AND instr(sql, 'json_valid(json)') > 0 AND instr(sql, '" +
                      quoted + "') = 0"),
            std::vector<std::string>{"0"});
}

// The lookup indexes, each with the path of its field and what the store's lookup asks for.
struct Lookup {
  std::string index;
  std::string field;  // the field as the store's queries name it
  Value record;       // a record that has only this field
};
const std::vector<Lookup>& lookups() {
  static const std::vector<Lookup> list = {
      {"records_by_work", "receipt.work", Value{{"receipt", {{"work", "x"}}}}},
      {"records_by_board", "board", Value{{"board", "x"}}},
      {"records_by_owner", "owner", Value{{"owner", "x"}}},
      {"records_by_item", "item", Value{{"item", "x"}}},
      {"records_by_parent", "parent", Value{{"parent", "x"}}},
      {"records_by_run", "run", Value{{"run", "x"}}},
      {"records_by_endpoint", "origin.endpoint",
       Value{{"origin", {{"endpoint", "x"}}}, {"phase", "pending"}}},
      {"records_by_schedule", "origin.schedule",
       Value{{"origin", {{"schedule", "x"}}}, {"phase", "pending"}}}};
  return list;
}

// The number of rows each index holds, as ANALYZE counts them.
std::map<std::string, std::string> index_rows(const std::filesystem::path& db) {
  EXPECT_EQ(run_sql(db, "ANALYZE"), "");
  std::map<std::string, std::string> out;
  for (const std::string& row : query(db, "SELECT idx || ' ' || stat FROM sqlite_stat1")) {
    const auto space = row.find(' ');
    out[row.substr(0, space)] = row.substr(space + 1, row.find(' ', space + 1) - space - 1);
  }
  return out;
}

// A lookup index holds only the records that have its field (a record written without it
// costs that index nothing), and still answers every lookup by that field; the page indexes
// hold every record, a missing time counting 0.
TEST(RecordsIndex, ALookupIndexHoldsOnlyTheRecordsWithItsField) {
  TempDir dir;
  Store s = open_store(dir.path());
  const std::filesystem::path db = dir.path() / "meta.db";
  for (const Lookup& l : lookups()) ASSERT_TRUE(s.records().put("k", l.index, "p", l.record));
  ASSERT_TRUE(s.records().put("k", "none", "p", Value{{"name", "n"}}));
  ASSERT_TRUE(s.records().put("k", "list", "p", Value::array({1, 2})));
  const auto rows = index_rows(db);
  const std::string all = std::to_string(lookups().size() + 2);
  for (const Lookup& l : lookups()) {
    EXPECT_EQ(rows.count(l.index) ? rows.at(l.index) : "none", "1") << l.index;
    const auto found = s.records().transact("p", [&](records::RecordTransaction& tx) {
      return tx.queries().matching("k", l.field, "x");
    });
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, std::vector<Value>{l.record}) << l.index;
  }
  for (const auto& [field, index] : {std::pair{"origin.endpoint", "records_by_endpoint"},
                                     std::pair{"origin.schedule", "records_by_schedule"}}) {
    const auto open = s.records().transact("p", [&](records::RecordTransaction& tx) {
      return tx.queries().matching_states("k", field, "x", "phase", {"pending"}, 5);
    });
    ASSERT_TRUE(open) << open.error().message();
    EXPECT_EQ(open->size(), 1u) << index;
  }
  for (const char* page : {"records_by_updated", "records_by_created"})
    EXPECT_EQ(rows.count(page) ? rows.at(page) : "none", all) << page;
}

// A store whose lookup indexes hold every record (as an earlier version made them) has them
// made again at its next opening, each holding only the records with its field, with every
// record kept and found; the opening after that makes nothing again.
TEST(RecordsIndex, LookupIndexesOfEveryRecordAreMadeAgainWithTheirField) {
  TempDir dir;
  const std::filesystem::path db = dir.path() / "meta.db";
  {
    Store s = open_store(dir.path());
    for (const Lookup& l : lookups()) ASSERT_TRUE(s.records().put("k", l.index, "p", l.record));
    ASSERT_TRUE(s.records().put("k", "none", "p", Value{{"name", "n"}}));
  }
  std::string earlier;
  for (const Lookup& l : lookups()) {
    std::string sql = index_sql(db, l.index);
    const auto holding = sql.find(" AND json_extract(json,'$." + l.field + "') IS NOT NULL");
    ASSERT_NE(holding, std::string::npos) << sql;
    sql.erase(holding);
    earlier += "DROP INDEX " + l.index + "; " + sql + ";";
  }
  ASSERT_EQ(run_sql(db, earlier), "");
  // As that version made them, each lookup index held every record.
  for (const auto& [index, held] : index_rows(db)) {
    const bool lookup = std::any_of(lookups().begin(), lookups().end(),
                                    [&](const Lookup& l) { return l.index == index; });
    if (lookup) {
      EXPECT_EQ(held, std::to_string(lookups().size() + 1)) << index;
    }
  }
  const auto index_count = query(db, "SELECT count(*) FROM sqlite_master WHERE type='index'");
  {
    Store again = open_store(dir.path());
    EXPECT_EQ(query(db, "SELECT count(*) FROM sqlite_master WHERE type='index'"), index_count);
    const auto rows = index_rows(db);
    for (const Lookup& l : lookups()) {
      EXPECT_NE(index_sql(db, l.index)
                    .find(std::string(kFieldRows) + " AND json_extract(json,'$." + l.field +
                          "') IS NOT NULL"),
                std::string::npos)
          << index_sql(db, l.index);
      EXPECT_EQ(rows.count(l.index) ? rows.at(l.index) : "none", "1") << l.index;
      const auto found = again.records().transact("p", [&](records::RecordTransaction& tx) {
        return tx.queries().matching("k", l.field, "x");
      });
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(*found, std::vector<Value>{l.record}) << l.index;
    }
  }
  const auto rows_of = [&] {
    return query(db,
                 "SELECT group_concat(rowid) FROM (SELECT rowid FROM sqlite_master WHERE "
                 "name LIKE 'records_%' ORDER BY name)");
  };
  const auto before = rows_of();
  Store third = open_store(dir.path());
  EXPECT_EQ(rows_of(), before);
}

}  // namespace
