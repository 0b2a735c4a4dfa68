// The per-connection statement cache: reuse must be invisible to callers (no stale
// bindings, no read left open, no sharing between nested uses of one SQL text).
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

TEST(StatementCache, ReusedStatementStartsWithoutTheLastBindings) {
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
  EXPECT_EQ(db.cached_statements(), 1u);
}

TEST(StatementCache, NestedUsesOfOneTextDoNotShareAStatement) {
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
  EXPECT_EQ(db.cached_statements(), 1u);
}

TEST(StatementCache, ReleasingAnUnfinishedQueryEndsItsRead) {
  Database db = memory_db();
  {
    auto st = Statement::prepare(db, "SELECT k FROM t");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());  // stopped after the first row
  }
  // A statement still reading would leave the table locked against dropping.
  EXPECT_TRUE(db.exec("DROP TABLE t"));
}

TEST(StatementCache, CachedStatementFollowsSchemaChanges) {
  Database db = memory_db();
  { ASSERT_EQ(Statement::prepare(db, "SELECT * FROM t")->column_count(), 2); }
  ASSERT_TRUE(db.exec("ALTER TABLE t ADD COLUMN w TEXT"));
  auto st = Statement::prepare(db, "SELECT * FROM t");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_count(), 3);
}

TEST(StatementCache, StaysBoundedForTextsBuiltAtRunTime) {
  Database db = memory_db();
  for (int i = 0; i < 400; ++i) {
    auto st = Statement::prepare(db, "SELECT " + std::to_string(i));
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->int64(0), i);
  }
  EXPECT_LE(db.cached_statements(), 256u);
  // A text beyond the bound still works, compiled per use.
  auto st = Statement::prepare(db, "SELECT 399");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->int64(0), 399);
}

TEST(StatementCache, FailedPrepareIsNotCached) {
  Database db = memory_db();
  auto bad = Statement::prepare(db, "SELECT nope FROM missing");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("no such table"), std::string::npos);
  EXPECT_EQ(db.cached_statements(), 0u);
}

}  // namespace
}  // namespace vok_store::sqlite
