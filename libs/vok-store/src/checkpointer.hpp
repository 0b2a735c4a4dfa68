// The store's own write-ahead-log checkpointer: a thread with a connection of its own that
// copies the log's pages back into meta.db, so that no request's commit pays for it.
//
// SQLite's automatic checkpoint runs inside whichever commit brings the log past 1,000
// pages, in the committing thread, with the store's connection lock held: that commit then
// also syncs the log, writes every page back and syncs the database file (one webhook
// delivery spent 215 ms there). A handle's connection is instead `attach`ed here: its
// automatic checkpoint is off and each of its commits reports the log's size (the WAL hook,
// called after the commit is done and its write lock let go); a report at or past the
// threshold wakes the thread, which checkpoints on its own connection.
//
//   auto checkpointer = VOK_TRY(Checkpointer::shared({.database = path, .flags = flags,
//                                                     .synchronous = 2}));
//   checkpointer->attach(db);   // db's commits now only report
//
// One checkpointer serves every handle of the process on the same database file (the primary
// handle and the guarded ones opened beside it, a guarded one per design call): `shared`
// gives the running one, so that a handle's open and close start and stop no thread while
// another handle keeps it (its settings are those of the first).
//
// What it promises:
// - Its checkpoints are PASSIVE: they take neither the write lock nor wait for a reader, so
//   a writer or a reader never waits for them, and they copy what no reader still needs.
// - The log stays bounded. A checkpoint that could not copy everything (a reader held an
//   older snapshot, or writers kept appending), or during which a commit reported (that
//   commit appended instead of starting the log over), is tried again after 20 ms, doubling
//   to 1 s, until one completes with no commit meanwhile (reports do not hurry it), so the
//   log is copied once the reader lets go even when nothing more is committed, and it starts
//   over at the first commit after. Past `fallback_factor` times the threshold
//   a TRUNCATE is attempted after the passive one (on this thread, without waiting for any lock:
//   busy means try later).
// - The log has a limit: under commits that never pause, a passive copy is never complete
//   when the next commit begins, so the log would never start over and a kill would leave all
//   of it to be read again by the next start. The commit that reports the log at or past
//   `fallback_factor` thresholds waits (in the WAL hook, its own locks let go, the store's
//   connection lock still held, so no other commit of the handle comes in between) for a
//   TRUNCATE on this thread, which may wait up to 50 ms for another connection's reader or
//   writer. The passive rounds have copied most of the log by then, so that commit pays for
//   the last pages and the syncs. One that finds the log busy all the same (a reader keeps an
//   older snapshot) lets the log grow to twice its size before a commit waits again. The attached
//   connections also have `PRAGMA journal_size_limit` at the limit, so that the file of a log
//   started over keeps no more than that.
// - Idle, the log is emptied: once no commit came for 250 ms, a PASSIVE, so that a program
//   killed while it waits for work leaves no log for its next start to read. A log wholly
//   copied is then begun again where it lies: this connection commits the database's header
//   unchanged (its `user_version` written as it is), the first frame of a new log whose header
//   SQLite syncs before it. A start after a kill reads that one frame, and the next commits
//   overwrite the old frames in the file's blocks instead of growing an empty file: their
//   syncs need no journal commit of the file system's (which waits for whatever else the
//   machine has written), and the first of them writes no new header of its own, which SQLite
//   syncs inside the commit, under the store's connection lock. Only when a reader kept the old
//   frames in use (the commit was appended after them), or a page is left to copy, is a
//   TRUNCATE attempted (without waiting for any lock; busy means after the next pause). A
//   recovered log (the program before was killed) is emptied the same way once the start's
//   commits pause. A round past the threshold that copied the whole log begins it again the
//   same way (without waiting for the write lock: a commit under way means the next commit
//   starts the log over itself), so that between pauses too the commit after a whole copy,
//   often a request's, does not sync a new header as well as its own frames.
// - Durability is SQLite's: the connection syncs at the level of the attached one, and a
//   kill or a power loss in the middle of a checkpoint loses nothing committed.
// - Stopping (the destructor) wakes and joins the thread, which makes a last passive
//   checkpoint and closes its connection; when that is the last connection on the file,
//   SQLite's close checkpoints and removes the log as before. The attached connections must
//   be closed first (the hook points here).
//
// Thread safety: `attach` belongs to the connection's owner; every other member may be called
// from any thread. Lock order: the hook takes this object's mutex under the store
// connection's lock (and may wait for the thread there); the thread never takes the store
// connection's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sqlite/database.hpp"
#include "vok_store/error.hpp"

namespace vok_store {

class Checkpointer {
 public:
  struct Settings {
    std::string database;     // the database file
    int flags = 0;            // sqlite3_open_v2 flags of its own connection
    int synchronous = 2;      // PRAGMA synchronous of the attached connection
    int threshold = 1000;     // log pages at which a commit wakes the thread
    int fallback_factor = 2;  // past this many thresholds a TRUNCATE is attempted, and at it
                              // the reporting commit waits for one
    std::chrono::milliseconds idle{250};  // no commit for this long: the log is emptied
  };

  // What the thread has done, for tests and logs.
  struct Counts {
    std::uint64_t reported = 0;     // commits that reported the log at or past the threshold
    std::uint64_t seen = 0;         // of those, the ones before the last round began
    std::uint64_t runs = 0;         // checkpoint rounds made
    std::uint64_t complete = 0;     // rounds that left every page of the log copied
    std::uint64_t truncates = 0;    // TRUNCATE attempts
    std::uint64_t limited = 0;      // commits that waited for a TRUNCATE at the log's limit
    std::uint64_t gave_way = 0;     // of those, the ones whose TRUNCATE found the log busy
    std::uint64_t idle = 0;         // rounds made once the commits paused
    std::uint64_t emptied = 0;      // rounds that left the log empty (begun again, or cut)
    std::uint64_t begun_again = 0;  // of those, the ones that began it again where it lies
    int log_pages = 0;              // the log's pages at the last round's end
    int copied_pages = 0;           // of those, copied into the database
  };

  // The process's running checkpointer of `settings.database` (a canonical path), or a new
  // one: its connection opened, the database's header read (which opens its log), its
  // thread started.
  static StoreResult<std::shared_ptr<Checkpointer>> shared(Settings settings);
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Turns `db`'s automatic checkpoint off and has its commits report here.
  void attach(sqlite::Database& db);

  Counts counts() const;
  // Waits until `done` holds of the counts (checked after every round) or `limit` passed;
  // whether it holds.
  bool wait_until(const std::function<bool(const Counts&)>& done,
                  std::chrono::milliseconds limit) const;

  // For tests: no round starts between `hold` (which waits for a running one to end) and
  // `release`; commits keep reporting meanwhile.
  void hold();
  void release();

 private:
  // What one round found: the log's pages and how many of them are in the database now.
  struct Round {
    int log_pages = 0;
    int copied_pages = 0;
    bool truncated = false;    // a TRUNCATE was attempted
    bool emptied = false;      // it, or a new beginning, left the log empty
    bool begun_again = false;  // the log was begun again where it lies (start_over)
  };
  // Why a round runs: commits reported the threshold, a commit waits at the limit, or the
  // commits paused.
  enum class Cause { reported, limit, idle };

  explicit Checkpointer(Settings settings, sqlite::Database db);
  static StoreResult<std::shared_ptr<Checkpointer>> start(Settings settings);
  static int on_commit(void* self, struct sqlite3* db, const char* name, int pages);
  // `PRAGMA journal_size_limit` of `db` at the log's limit.
  void limit_file(sqlite::Database& db) const;
  void run();
  Round round(Cause cause);
  // Idle, with every frame copied: a commit of this connection's that writes the database's
  // header unchanged, the first frame of a log begun again; whether the log began again.
  bool start_over();
  int limit_pages() const { return settings_.threshold * settings_.fallback_factor; }

  const Settings settings_;
  sqlite::Database db_;  // used by the thread alone once it runs
  int last_error_ = 0;   // the thread's: a failure is logged when it differs from the last
  mutable std::mutex mutex_;
  std::condition_variable wake_;          // the thread waits on it
  mutable std::condition_variable done_;  // a round ended, or `hold` may go on
  bool stop_ = false;
  bool pending_ = false;  // a commit reported the threshold since the last round began
  bool held_ = false;
  bool busy_ = false;                   // a round is running
  std::chrono::milliseconds retry_{0};  // the back-off after a round left pages; 0: none
  // The limit: commits that asked for a TRUNCATE and the last of them answered, and the log's
  // size below which no commit waits again (raised after a TRUNCATE found the log busy).
  std::uint64_t limit_asked_ = 0;
  std::uint64_t limit_answered_ = 0;
  int limit_floor_ = 0;
  // Idle: every commit counts, and the first commit after the log was emptied arms the wait
  // for a pause (the hook only notifies on that change).
  std::atomic<std::uint64_t> commits_{0};
  std::atomic<bool> armed_{true};  // a log recovered at the start is emptied too
  Counts counts_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace vok_store
