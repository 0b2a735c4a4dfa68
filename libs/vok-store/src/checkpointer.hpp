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
//   busy means try later): under writes that never pause it takes the write lock between two
//   commits, so the log starts over from its beginning; a writer may then wait for that one
//   checkpoint.
// - Durability is SQLite's: the connection syncs at the level of the attached one, and a
//   kill or a power loss in the middle of a checkpoint loses nothing committed.
// - Stopping (the destructor) wakes and joins the thread, which makes a last passive
//   checkpoint and closes its connection; when that is the last connection on the file,
//   SQLite's close checkpoints and removes the log as before. The attached connections must
//   be closed first (the hook points here).
//
// Thread safety: `attach` belongs to the connection's owner; every other member may be called
// from any thread. Lock order: the hook takes this object's mutex under the store
// connection's lock; the thread never takes the store connection's lock.
#pragma once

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
    int fallback_factor = 4;  // past this many thresholds a TRUNCATE is attempted
  };

  // What the thread has done, for tests and logs.
  struct Counts {
    std::uint64_t reported = 0;   // commits that reported the log at or past the threshold
    std::uint64_t seen = 0;       // of those, the ones before the last round began
    std::uint64_t runs = 0;       // checkpoint rounds made
    std::uint64_t complete = 0;   // rounds that left every page of the log copied
    std::uint64_t truncates = 0;  // TRUNCATE attempts
    int log_pages = 0;            // the log's pages at the last round's end
    int copied_pages = 0;         // of those, copied into the database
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
    bool truncated = false;
  };

  explicit Checkpointer(Settings settings, sqlite::Database db);
  static StoreResult<std::shared_ptr<Checkpointer>> start(Settings settings);
  static int on_commit(void* self, struct sqlite3* db, const char* name, int pages);
  void run();
  Round round();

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
  Counts counts_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace vok_store
