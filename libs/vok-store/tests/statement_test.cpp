// Statements are prepared for each use and finalized on release: nothing of one use (its
// bindings, an unfinished read, a plan from before a schema change) reaches the next, and a
// connection keeps no compiled statement between uses.
#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

#include "sqlite/database.hpp"

namespace vok_store::sqlite {
namespace {

Database memory_db() {
  auto db = Database::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db.has_value());
  EXPECT_TRUE(
      db->exec("CREATE TABLE t(k TEXT PRIMARY KEY, v INTEGER);"
               "INSERT INTO t VALUES('a',1),('b',2),('c',3)"));
  return std::move(*db);
}

constexpr const char* kByKey = "SELECT v FROM t WHERE k=?1";

// How many compiled statements the connection holds now.
int compiled_statements(const Database& db) {
  int n = 0;
  for (sqlite3_stmt* st = sqlite3_next_stmt(db.handle(), nullptr); st != nullptr;
       st = sqlite3_next_stmt(db.handle(), st))
    ++n;
  return n;
}

TEST(Statements, ANewUseStartsWithoutTheLastBindings) {
  Database db = memory_db();
  {
    auto st = Statement::prepare(db, kByKey);
    ASSERT_TRUE(st);
    st->bind(1, "b");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->int64(0), 2);
  }
  {
    auto st = Statement::prepare(db, kByKey);
    ASSERT_TRUE(st);
    // Nothing bound: ?1 is NULL again, so no row matches.
    EXPECT_FALSE(*st->step());
  }
}

TEST(Statements, AReleasedStatementLeavesNoCompiledStatementOnTheConnection) {
  Database db = memory_db();
  {
    auto st = Statement::prepare(db, kByKey);
    ASSERT_TRUE(st);
    EXPECT_EQ(compiled_statements(db), 1);
    st->bind(1, "a");
    ASSERT_TRUE(*st->step());
  }
  EXPECT_EQ(compiled_statements(db), 0);
  for (int i = 0; i < 3; ++i) {
    auto st = Statement::prepare(db, "SELECT " + std::to_string(i));
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->int64(0), i);
  }
  EXPECT_EQ(compiled_statements(db), 0);
}

TEST(Statements, NestedUsesOfOneTextDoNotShareAStatement) {
  Database db = memory_db();
  auto outer = Statement::prepare(db, "SELECT k FROM t ORDER BY k");
  ASSERT_TRUE(outer);
  std::string seen;
  while (*outer->step()) {
    const std::string k(outer->text(0));
    auto inner = Statement::prepare(db, "SELECT k FROM t ORDER BY k");
    ASSERT_TRUE(inner);
    ASSERT_TRUE(*inner->step());
    seen += k + std::string(inner->text(0));
  }
  EXPECT_EQ(seen, "aabaca");
}

TEST(Statements, ReleasingAnUnfinishedQueryEndsItsRead) {
  Database db = memory_db();
  {
    auto st = Statement::prepare(db, "SELECT k FROM t");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());  // stopped after the first row
  }
  // A statement still reading would leave the table locked against dropping.
  EXPECT_TRUE(db.exec("DROP TABLE t"));
}

TEST(Statements, AStatementPreparedAgainFollowsSchemaChanges) {
  Database db = memory_db();
  { ASSERT_EQ(Statement::prepare(db, "SELECT * FROM t")->column_count(), 2); }
  ASSERT_TRUE(db.exec("ALTER TABLE t ADD COLUMN w TEXT"));
  auto st = Statement::prepare(db, "SELECT * FROM t");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_count(), 3);
}

TEST(Statements, AFailedPrepareLeavesNothingCompiled) {
  Database db = memory_db();
  auto bad = Statement::prepare(db, "SELECT nope FROM missing");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("no such table"), std::string::npos);
  EXPECT_EQ(compiled_statements(db), 0);
}

}  // namespace
}  // namespace vok_store::sqlite
