// The store's own checkpointer: commits never copy the write-ahead log back themselves, the
// handle's thread does; the log stays small over many commits, stays under its limit under
// commits that never pause, is emptied once they pause, a reader's snapshot delays only the
// copy of what it may still read, and a close stops the thread with every row kept.
//
// The tests never wait for a time to pass: they wait (with a generous limit) for the
// checkpointer's own counts to show the round they need, and read the files' sizes.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "checkpointer.hpp"
#include "store_access.hpp"
#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_store;
using namespace vok_test;
namespace fs = std::filesystem;
using Counts = Checkpointer::Counts;

constexpr auto kLimit = std::chrono::seconds(60);
constexpr std::uintmax_t kFrameBytes = 4096 + 24;  // a page and its frame header

Checkpointer& checkpointer(const Store& s) {
  return StoreAccess::connection(s).checkpointer();
}

std::uintmax_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// Records n-<from> .. n-<from + count - 1>, one commit each, of some 3 KB.
void write_records(const Store& s, int from, int count) {
  for (int i = from; i < from + count; ++i) {
    const std::string id = "n-" + std::to_string(i);
    ASSERT_TRUE(s.records().put("note", id, "p",
                                Value{{"id", id}, {"text", std::string(3000, 'a' + i % 26)}}));
  }
}

// Waits for a round that began after every report made so far and left nothing behind.
bool caught_up(const Checkpointer& c) {
  const std::uint64_t reported = c.counts().reported;
  return c.wait_until(
      [&](const Counts& n) { return n.seen >= reported && n.log_pages == n.copied_pages; }, kLimit);
}

TEST(Checkpointer, ManyCommitsKeepTheLogAsSmallAsOneBatch) {
  TempDir dir;
  Store s = open_store(dir.path(), {.checkpoint_pages = 32});
  Checkpointer& c = checkpointer(s);
  // One batch with the thread held: the log's file is then as large as one batch makes it.
  c.hold();
  write_records(s, 0, 20);
  const std::uintmax_t one_batch = size_of(dir.path() / "meta.db-wal");
  ASSERT_GE(one_batch, 32 * kFrameBytes);
  c.release();
  ASSERT_TRUE(caught_up(c));
  // Each later batch starts on a log copied whole, so its first commit writes from the log's
  // start again: 20 batches written, the file holds about one.
  for (int batch = 1; batch < 20; ++batch) {
    const std::uint64_t reported = c.counts().reported;
    write_records(s, batch * 20, 20);
    ASSERT_GT(c.counts().reported, reported) << "batch " << batch << " passed the threshold";
    ASSERT_TRUE(caught_up(c)) << "batch " << batch;
  }
  EXPECT_LE(size_of(dir.path() / "meta.db-wal"), 2 * one_batch);
  EXPECT_GE(c.counts().complete, 20u);
  EXPECT_GE(size_of(dir.path() / "meta.db"), 400u * 3000u);  // the rows are in the database
}

TEST(Checkpointer, ACommitPastTheThresholdLeavesTheCopyToTheThread) {
  TempDir dir;
  Store s = open_store(dir.path(), {.checkpoint_pages = 64});
  Checkpointer& c = checkpointer(s);
  c.hold();
  const Counts before = c.counts();
  const std::uintmax_t database = size_of(dir.path() / "meta.db");
  write_records(s, 0, 600);
  // Past SQLite's own automatic checkpoint (1,000 pages) and the store's threshold, every
  // commit succeeded and none copied a page into the database.
  ASSERT_GT(size_of(dir.path() / "meta.db-wal"), 1000 * kFrameBytes);
  EXPECT_EQ(size_of(dir.path() / "meta.db"), database);
  EXPECT_GT(c.counts().reported, before.reported);
  EXPECT_EQ(c.counts().runs, before.runs);
  c.release();
  ASSERT_TRUE(caught_up(c));
  EXPECT_GE(size_of(dir.path() / "meta.db"), database + 600u * 3000u);
  EXPECT_EQ(query(dir.path() / "meta.db", "SELECT count(*) FROM records WHERE kind='note'"),
            std::vector<std::string>{"600"});
}

TEST(Checkpointer, CloseStopsTheThreadAndKeepsEveryRow) {
  struct Case {
    const char* name;
    bool held;  // the thread is held at the close (no round may start), or free to run
  };
  for (const Case& k : {Case{"held", true}, Case{"running", false}}) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    {
      Store s = open_store(dir.path(), {.checkpoint_pages = 32});
      if (k.held) checkpointer(s).hold();
      write_records(s, 0, 300);
      // Running, the thread may have just emptied the log (at its limit, or in a pause):
      // then the close has the pages of the last commit to copy.
      if (!k.held && size_of(dir.path() / "meta.db-wal") == 0) write_records(s, 300, 1);
      ASSERT_GT(size_of(dir.path() / "meta.db-wal"), k.held ? 32 * kFrameBytes : 0);
    }
    // The last connection's close copied the log and removed it: no connection is left open.
    EXPECT_FALSE(fs::exists(dir.path() / "meta.db-wal"));
    Store reopened = open_store(dir.path());
    for (int i = 0; i < 300; ++i) {
      auto got = reopened.records().get("note", "n-" + std::to_string(i));
      ASSERT_TRUE(got && *got) << i;
      EXPECT_EQ((**got)["text"], std::string(3000, 'a' + i % 26)) << i;
    }
  }
}

TEST(Checkpointer, TheHandlesOfOneProcessShareTheirDatabasesCheckpointer) {
  TempDir dir;
  Store primary = open_store(dir.path(), {.checkpoint_pages = 32});
  const Checkpointer& c = checkpointer(primary);
  {
    auto guarded = Store::open_guarded(dir.path());
    ASSERT_TRUE(guarded) << guarded.error().message();
    EXPECT_EQ(&checkpointer(*guarded), &c);
    // The guarded handle's commits report to it too, and are copied by it.
    const std::uint64_t reported = c.counts().reported;
    write_records(*guarded, 0, 40);
    EXPECT_GT(c.counts().reported, reported);
    ASSERT_TRUE(caught_up(c));
  }
  // The guarded handle's close left it running for the primary handle.
  const std::uint64_t reported = c.counts().reported;
  write_records(primary, 40, 40);
  EXPECT_GT(c.counts().reported, reported);
  ASSERT_TRUE(caught_up(c));
  // Another folder has its own.
  TempDir other;
  Store elsewhere = open_store(other.path());
  EXPECT_NE(&checkpointer(elsewhere), &c);
}

// A reader on a connection of its own, holding the snapshot of its first read.
struct Reader {
  explicit Reader(const fs::path& db) {
    EXPECT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(handle, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~Reader() { sqlite3_close(handle); }
  std::int64_t notes() const {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(handle, "SELECT count(*) FROM records WHERE kind='note'", -1, &st, nullptr);
    const std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  }
  void let_go() const {
    EXPECT_EQ(sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  sqlite3* handle = nullptr;
};

TEST(Checkpointer, AReaderDelaysOnlyTheCopyOfWhatItMayStillRead) {
  TempDir dir;
  Store s = open_store(dir.path(), {.checkpoint_pages = 32});
  const Checkpointer& c = checkpointer(s);
  write_records(s, 0, 10);
  Reader reader(dir.path() / "meta.db");
  ASSERT_EQ(reader.notes(), 10);
  // Far past the threshold (and its fallback): the writer is never blocked, and every round
  // leaves the pages written after the reader's snapshot in the log.
  write_records(s, 10, 300);
  const std::uint64_t reported = c.counts().reported;
  ASSERT_TRUE(c.wait_until([&](const Counts& n) { return n.seen >= reported; }, kLimit));
  const Counts held = c.counts();
  EXPECT_LT(held.copied_pages, held.log_pages);
  EXPECT_GE(held.truncates, 1u);  // tried, gave way to the reader at once
  EXPECT_EQ(reader.notes(), 10);  // the snapshot is intact
  const std::uintmax_t database = size_of(dir.path() / "meta.db");
  // Let go with nothing more committed: the thread's next try copies the rest.
  reader.let_go();
  ASSERT_TRUE(c.wait_until(
      [&](const Counts& n) { return n.runs > held.runs && n.log_pages == n.copied_pages; },
      kLimit));
  EXPECT_GE(size_of(dir.path() / "meta.db"), database + 300u * 3000u);
  EXPECT_EQ(reader.notes(), 310);
}

TEST(Checkpointer, CommitsThatNeverPauseKeepTheLogUnderItsLimit) {
  TempDir dir;
  Store s = open_store(dir.path(), {.checkpoint_pages = 32});
  const Checkpointer& c = checkpointer(s);
  // Beside the writes, a reader on a connection of its own reads again and again, each read a
  // short transaction of its own.
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    Reader r(dir.path() / "meta.db");
    r.let_go();
    while (!stop.load()) {
      EXPECT_EQ(sqlite3_exec(r.handle, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
      EXPECT_GE(r.notes(), 0);
      r.let_go();
      reads.fetch_add(1);
    }
  });
  // The limit is two thresholds (64 pages); a commit may pass it by its own pages (a few).
  // A wait at the limit whose TRUNCATE found the reader in a read all the same (the reader's
  // thread held there past the wait, as a loaded machine may) lets the log grow to twice its
  // size before the next wait: each such one doubles the bound.
  const auto bound_after = [](std::uint64_t gave_way) -> std::uintmax_t {
    return 32 +
           (std::uintmax_t{2 * 32 + 16} << std::min<std::uint64_t>(gave_way, 16)) * kFrameBytes;
  };
  std::uintmax_t largest = 0;
  for (int i = 0; i < 800; ++i) {
    write_records(s, i, 1);
    largest = std::max(largest, size_of(dir.path() / "meta.db-wal"));
  }
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  const Counts made = c.counts();
  EXPECT_LE(largest, bound_after(made.gave_way)) << made.gave_way << " waits gave way";
  EXPECT_GE(made.limited, 1u);
  // Some wait at the limit emptied the log: the reader's reads are short.
  EXPECT_LT(made.gave_way, made.limited);
  EXPECT_EQ(query(dir.path() / "meta.db", "SELECT count(*) FROM records WHERE kind='note'"),
            std::vector<std::string>{"800"});
}

// The files of the store's database as a kill leaves them (the log and the database; the log's
// shared index beside them is made again from the log), copied to `to`: what a start after the
// kill reads.
void copy_as_killed(const fs::path& from, const fs::path& to) {
  for (const char* name : {"meta.db", "meta.db-wal"})
    fs::copy_file(from / name, to / name, fs::copy_options::overwrite_existing);
}

// The frames a start recovers from the log of the database at `db` (its first connection
// reads the log into its index) and how many of them it copies back.
std::pair<int, int> recovered_frames(const fs::path& db) {
  sqlite3* h = nullptr;
  EXPECT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(h, "PRAGMA schema_version", nullptr, nullptr, nullptr), SQLITE_OK);
  int log = -1;
  int copied = -1;
  EXPECT_EQ(sqlite3_wal_checkpoint_v2(h, "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied),
            SQLITE_OK);
  sqlite3_close(h);
  return {log, copied};
}

// A round past the threshold that copied the whole log begins it again itself, as a pause
// does: the next commit then appends to a log whose new header is synced already, instead of
// starting the log over and syncing that header inside its own commit, under the store's lock.
TEST(Checkpointer, ARoundThatCopiedTheWholeLogBeginsItAgain) {
  TempDir dir;
  Store s = open_store(dir.path(), {.checkpoint_pages = 32});
  Checkpointer& c = checkpointer(s);
  c.hold();
  const Counts before = c.counts();
  write_records(s, 0, 20);
  ASSERT_GT(c.counts().reported, before.reported);
  // No commit comes during the round the reports asked for: it copies the whole log.
  c.release();
  ASSERT_TRUE(c.wait_until([&](const Counts& n) { return n.runs > before.runs; }, kLimit));
  c.hold();
  const Counts after = c.counts();
  EXPECT_GE(after.complete, before.complete + 1);
  // Every round once the commits paused begins the log again too (its one frame is copied):
  // the round past the threshold is one more than those.
  EXPECT_GT(after.begun_again - before.begun_again, after.idle - before.idle);
  // A kill now leaves the one frame of the log begun again, and every row in the database.
  TempDir killed;
  copy_as_killed(dir.path(), killed.path());
  c.release();
  EXPECT_EQ(recovered_frames(killed.path() / "meta.db").first, 1);
  EXPECT_EQ(query(killed.path() / "meta.db", "SELECT count(*) FROM records WHERE kind='note'"),
            std::vector<std::string>{"20"});
  // The next commits append after that frame, and a kill after them keeps every one.
  c.hold();
  write_records(s, 20, 5);
  TempDir later;
  copy_as_killed(dir.path(), later.path());
  c.release();
  EXPECT_GT(recovered_frames(later.path() / "meta.db").first, 5);
  EXPECT_EQ(query(later.path() / "meta.db", "SELECT count(*) FROM records WHERE kind='note'"),
            std::vector<std::string>{"25"});
}

TEST(Checkpointer, OnceTheCommitsPauseTheLogIsEmptiedWhereItLies) {
  TempDir dir;
  Store s = open_store(dir.path(), {.checkpoint_pages = 1000});
  Checkpointer& c = checkpointer(s);
  const fs::path wal = dir.path() / "meta.db-wal";
  // Below the threshold: no round is due for the commits themselves.
  const Counts before = c.counts();
  write_records(s, 0, 30);
  const std::uintmax_t written = size_of(wal);
  ASSERT_GT(written, 30 * kFrameBytes);
  ASSERT_TRUE(c.wait_until([&](const Counts& n) { return n.emptied > before.emptied; }, kLimit));
  EXPECT_GE(c.counts().idle, 1u);
  // Begun again in the file's own blocks: nothing given back to the file system for the next
  // commits to take again.
  EXPECT_GT(c.counts().begun_again, before.begun_again);
  EXPECT_EQ(size_of(wal), written);
  // A kill now leaves a start one frame of log to read (the database's header, unchanged), and
  // every row in the database file.
  // (No round runs while the files are copied.)
  TempDir killed;
  c.hold();
  copy_as_killed(dir.path(), killed.path());
  c.release();
  EXPECT_EQ(recovered_frames(killed.path() / "meta.db").first, 1);
  EXPECT_EQ(query(killed.path() / "meta.db", "SELECT count(*) FROM records WHERE kind='note'"),
            std::vector<std::string>{"30"});
  // The next commits write over the old frames, and a kill after them keeps them: the log
  // begun again holds them after its first frame.
  write_records(s, 30, 5);
  EXPECT_EQ(size_of(wal), written);
  TempDir after;
  c.hold();
  copy_as_killed(dir.path(), after.path());
  c.release();
  EXPECT_GT(recovered_frames(after.path() / "meta.db").first, 5);
  EXPECT_EQ(query(after.path() / "meta.db", "SELECT count(*) FROM records WHERE kind='note'"),
            std::vector<std::string>{"35"});
  ASSERT_TRUE(
      c.wait_until([&](const Counts& n) { return n.emptied > before.emptied + 1; }, kLimit));
  EXPECT_EQ(size_of(wal), written);
}

TEST(Checkpointer, AReaderOfTheOldFramesHasTheIdleLogEmptiedLater) {
  TempDir dir;
  Store s = open_store(dir.path(), {.checkpoint_pages = 1000});
  const Checkpointer& c = checkpointer(s);
  write_records(s, 0, 10);
  // The reader's snapshot reads the log's frames: the log cannot begin again under it.
  Reader reader(dir.path() / "meta.db");
  ASSERT_EQ(reader.notes(), 10);
  const Counts before = c.counts();
  ASSERT_TRUE(c.wait_until([&](const Counts& n) { return n.idle >= before.idle + 2; }, kLimit));
  EXPECT_EQ(c.counts().emptied, before.emptied);
  // Nothing was lost meanwhile, and once the reader lets go the next pause empties the log.
  EXPECT_EQ(reader.notes(), 10);
  reader.let_go();
  ASSERT_TRUE(c.wait_until([&](const Counts& n) { return n.emptied > before.emptied; }, kLimit));
  TempDir killed;
  copy_as_killed(dir.path(), killed.path());
  EXPECT_LE(recovered_frames(killed.path() / "meta.db").first, 1);
  EXPECT_EQ(query(killed.path() / "meta.db", "SELECT count(*) FROM records WHERE kind='note'"),
            std::vector<std::string>{"10"});
}

}  // namespace
