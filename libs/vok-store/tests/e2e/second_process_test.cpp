// The store against a second, real process: the single-writer lock, the workspace fence,
// a database write lock held elsewhere, and recovery after a writer was killed.
#include <fstream>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_store;
using namespace vok_test;
namespace fs = std::filesystem;

TEST(SecondProcess, GetsBusyWithTheHoldersPidUntilTheLockIsReleased) {
  TempDir dir;
  {
    Store a = open_store(dir.path());
    Store b = open_store(dir.path());
    auto child = store_child({"open", dir.path().string()});
    EXPECT_EQ(child.line(), "error: another VOK runtime (pid " + std::to_string(::getpid()) +
                                ") is using the store at " + fs::canonical(dir.path()).string() +
                                "; stop the other writer before opening it");
    child.finish();
    { Store dropped = std::move(a); }
    auto still = store_child({"open", dir.path().string()});
    EXPECT_NE(still.line(), "ready");  // b still holds the lock
  }
  auto after = store_child({"open", dir.path().string()});
  EXPECT_EQ(after.line(), "ready");
  const std::string pid = read_file(dir.path() / "runtime.lock");
  EXPECT_NE(pid, std::to_string(::getpid()));
  auto here = Store::open(dir.path());
  ASSERT_FALSE(here);
  EXPECT_EQ(here.error().get<StoreError::Busy>()->pid, static_cast<std::uint32_t>(std::stoul(pid)));
}

TEST(SecondProcess, BusyWithoutPidWhenTheLockFileHoldsLetters) {
  TempDir dir;
  auto holder = store_child({"flock", (dir.path() / "runtime.lock").string()});
  ASSERT_EQ(holder.line(), "ready");
  std::ofstream(dir.path() / "runtime.lock") << "abc";
  auto r = Store::open(dir.path());
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<StoreError::Busy>());
  EXPECT_FALSE(r.error().get<StoreError::Busy>()->pid);
}

TEST(SecondProcess, AFenceHeldElsewhereMakesAMoveBusy) {
  TempDir dir;
  Store s = open_store(dir.path());
  vok_core::Project p = vok_core::Project::create("P", "t");
  ASSERT_TRUE(s.projects().put(p));
  ASSERT_TRUE(s.try_workspace_fence());  // created private, released again
  auto holder = store_child({"flock", (dir.path() / "workspace.fence").string()});
  ASSERT_EQ(holder.line(), "ready");
  p.workspace = "/elsewhere";
  auto r = s.projects().put(p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StoreError::ProjectBusy>());
  p.workspace.reset();
  p.name = "Renamed";
  EXPECT_TRUE(s.projects().put(p));  // a rename takes no fence
}

TEST(SecondProcess, ATransactionFailsBusyWhileAnotherConnectionWrites) {
  TempDir dir;
  Store s = open_store(dir.path());
  auto writer = store_child({"write-lock", (dir.path() / "meta.db").string()});
  ASSERT_EQ(writer.line(), "ready");
  bool ran = false;
  auto r = s.records().transact("p", [&](records::RecordTransaction&) -> StoreResult<int> {
    ran = true;
    return 1;
  });
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<StoreError::Sqlite>());
  EXPECT_EQ(r.error().get<StoreError::Sqlite>()->error.primary(), 5);  // SQLITE_BUSY
  EXPECT_FALSE(ran);
}

TEST(SecondProcess, RunningCallsOfAKilledWriterAreFoundAndFailed) {
  TempDir dir;
  {
    auto writer = store_child({"running", dir.path().string(), "proj", "call-1"});
    ASSERT_EQ(writer.line(), "ready");
    writer.kill();
  }
  Store s = open_store(dir.path());
  auto running = s.invocations().list_running_for_recovery();
  ASSERT_TRUE(running);
  ASSERT_EQ(running->readable.size(), 1u);
  EXPECT_TRUE(running->unreadable.empty());
  EXPECT_EQ(running->readable[0].project_id, "proj");
  EXPECT_TRUE(*s.invocations().interrupt_if_unchanged(running->readable[0],
                                                      vok_core::invocation::kInterrupted));
  EXPECT_EQ((*s.invocations().get("proj", "call-1"))->status, vok_core::InvocationStatus::Failed);
  EXPECT_TRUE(s.invocations().list_running_for_recovery()->readable.empty());
}

// Killed while it commits, with a checkpoint of the log running every few commits: every
// commit it was told of is in the store, and the database is whole.
TEST(SecondProcess, AWriterKilledAmidItsCheckpointsLosesNoCommittedRow) {
  TempDir dir;
  int told = -1;
  {
    auto writer = store_child({"commits", dir.path().string()});
    for (int i = 0; i < 400; ++i) {
      const std::string line = writer.line();
      ASSERT_EQ(line, std::to_string(i));
      told = i;
    }
    writer.kill();
  }
  EXPECT_EQ(query(dir.path() / "meta.db", "PRAGMA integrity_check"),
            std::vector<std::string>{"ok"});
  Store s = open_store(dir.path());
  for (int i = 0; i <= told; ++i)
    ASSERT_TRUE(*s.records().exists("note", "c-" + std::to_string(i))) << i;
}

}  // namespace
