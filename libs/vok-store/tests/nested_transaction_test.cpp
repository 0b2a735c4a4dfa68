// A body run by `immediate` inside a transaction already open (the store's opening steps)
// writes in a savepoint of it: its writes join that transaction on success and are undone
// alone on failure, and nothing is stored before the outer transaction commits.
#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

#include "connection.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_store {
namespace {

std::int64_t rows(sqlite::Database& db) {
  auto st = sqlite::Statement::prepare(db, "SELECT count(*) FROM t");
  EXPECT_TRUE(st);
  EXPECT_TRUE(*st->step());
  return st->int64(0);
}

TEST(NestedImmediate, JoinsTheOpenTransactionOrUndoesOnlyItsOwnWrites) {
  vok_test::TempDir dir;
  const std::string path = (dir.path() / "t.db").string();
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  auto db = sqlite::Database::open(path, kFlags);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t(v INTEGER)"));
  auto outer = immediate(*db, [&]() -> StoreResult<void> {
    VOK_TRY(db->exec("INSERT INTO t VALUES(1)"));
    auto kept = immediate(*db, [&]() -> StoreResult<void> {
      VOK_TRY(db->exec("INSERT INTO t VALUES(2)"));
      return {};
    });
    EXPECT_TRUE(kept);
    auto undone = immediate(*db, [&]() -> StoreResult<void> {
      VOK_TRY(db->exec("INSERT INTO t VALUES(3)"));
      return std::unexpected(StoreError::io(vok_os::IoErrorKind::other, "fails"));
    });
    EXPECT_FALSE(undone);
    EXPECT_TRUE(db->in_transaction());
    EXPECT_EQ(rows(*db), 2);
    // Another connection sees nothing yet: the nested writes are the outer transaction's.
    auto other = sqlite::Database::open(path, kFlags);
    EXPECT_TRUE(other);
    EXPECT_EQ(rows(*other), 0);
    return {};
  });
  ASSERT_TRUE(outer);
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(rows(*db), 2);
  // A failed outer transaction undoes what its nested bodies wrote.
  auto failed = immediate(*db, [&]() -> StoreResult<void> {
    VOK_TRY(immediate(*db, [&]() -> StoreResult<void> {
      VOK_TRY(db->exec("INSERT INTO t VALUES(4)"));
      return {};
    }));
    return std::unexpected(StoreError::io(vok_os::IoErrorKind::other, "fails"));
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(rows(*db), 2);
}

}  // namespace
}  // namespace vok_store
