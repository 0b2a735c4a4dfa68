// Commits that leave their sync for after the connection lock (`records().transact_unsynced`
// and `records().sync`): no sync of the log under the lock, visible at once, durable once the
// sync answered, one sync for every commit made before it began, and the connection's level
// back for the commits after.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "connection.hpp"
#include "store_access.hpp"
#include "vok_store/store.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/sync_counter.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_store;
using namespace vok_test;
using records::CommitTicket;
using records::RecordTransaction;

LogSync& log_sync(const Store& s) {
  return StoreAccess::connection(s).log_sync();
}

StoreResult<void> put_note(RecordTransaction& tx, const std::string& id) {
  return tx.put_record("note", id, Value{{"id", id}, {"text", "kept"}});
}

CommitTicket unsynced_note(const Store& s, const std::string& id) {
  CommitTicket ticket;
  auto done = s.records().transact_unsynced(
      "p", ticket, [&](RecordTransaction& tx) { return put_note(tx, id); });
  EXPECT_TRUE(done) << done.error().message();
  return ticket;
}

TEST(UnsyncedCommit, LeavesTheSyncOfTheLogForAfterTheLock) {
  SyncCounter syncs;
  TempDir dir;
  Store s = open_store(dir.path());
  // The log's first commit also syncs the log's new header.
  ASSERT_TRUE(s.records().transact("p", [&](RecordTransaction& tx) { return put_note(tx, "w"); }));
  struct Case {
    const char* name;
    bool unsynced;
    std::uint64_t under_lock;  // log syncs SQLite makes in the commit
  };
  int n = 0;
  for (const Case& k : {Case{"synced", false, 1}, Case{"unsynced", true, 0},
                        Case{"synced after an unsynced one", false, 1}}) {
    SCOPED_TRACE(k.name);
    const std::string id = "n-" + std::to_string(n++);
    const std::uint64_t before = syncs.on_this_thread();
    const std::uint64_t made = log_sync(s).syncs();
    CommitTicket ticket;
    if (k.unsynced) {
      ticket = unsynced_note(s, id);
    } else {
      ASSERT_TRUE(
          s.records().transact("p", [&](RecordTransaction& tx) { return put_note(tx, id); }));
    }
    EXPECT_EQ(syncs.on_this_thread() - before, k.under_lock);
    EXPECT_EQ(ticket.commit != 0, k.unsynced);
    // Visible at once, before any sync.
    auto got = s.records().get("note", id);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(log_sync(s).syncs(), made);
    ASSERT_TRUE(s.records().sync(ticket));
    EXPECT_EQ(log_sync(s).syncs(), made + (k.unsynced ? 1 : 0));
  }
}

TEST(UnsyncedCommit, OneSyncServesEveryCommitMadeBeforeItBegan) {
  TempDir dir;
  Store s = open_store(dir.path());
  const CommitTicket first = unsynced_note(s, "a");
  const CommitTicket second = unsynced_note(s, "b");
  const CommitTicket third = unsynced_note(s, "c");
  EXPECT_LT(first.commit, second.commit);
  EXPECT_LT(second.commit, third.commit);
  ASSERT_TRUE(s.records().sync(third));
  ASSERT_TRUE(s.records().sync(first));
  ASSERT_TRUE(s.records().sync(second));
  EXPECT_EQ(log_sync(s).syncs(), 1u);
  // A commit after it needs a sync of its own.
  const CommitTicket fourth = unsynced_note(s, "d");
  ASSERT_TRUE(s.records().sync(fourth));
  EXPECT_EQ(log_sync(s).syncs(), 2u);
}

TEST(UnsyncedCommit, AFailedTransactionLeavesTheLevelAsItWas) {
  SyncCounter syncs;
  TempDir dir;
  Store s = open_store(dir.path());
  ASSERT_TRUE(s.records().transact("p", [&](RecordTransaction& tx) { return put_note(tx, "w"); }));
  CommitTicket ticket;
  auto failed = s.records().transact_unsynced("p", ticket, [&](RecordTransaction& tx) {
    EXPECT_TRUE(put_note(tx, "gone"));
    return StoreResult<void>(std::unexpected(StoreError::memory("refused")));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(ticket.commit, 0u);
  EXPECT_FALSE(*s.records().get("note", "gone"));
  const std::uint64_t before = syncs.on_this_thread();
  ASSERT_TRUE(s.records().transact("p", [&](RecordTransaction& tx) { return put_note(tx, "x"); }));
  EXPECT_EQ(syncs.on_this_thread() - before, 1u);
}

}  // namespace
