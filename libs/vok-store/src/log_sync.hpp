// The group sync of a connection's write-ahead log: commits made without their sync (under
// the connection lock, `PRAGMA synchronous=NORMAL` for that one commit) are made durable by
// one fdatasync of the log after the lock is let go, shared by every such commit made before
// it began.
//
//   const std::uint64_t ticket = sync.committed();   // right after COMMIT, lock still held
//   ...                                              // lock let go
//   VOK_TRY(sync.wait(ticket));                      // durable now
//
// A commit's frames are in the log file (written, not synced) when COMMIT returns, and a log
// is only ever appended to, started over (its new header synced by SQLite before its first
// frame) or cut back after a checkpoint copied and synced it into the database, so a sync of
// the log file that begins after a commit returned makes that commit durable: on a power cut
// the log is replayed up to it, or its pages are in the database already.
//
// Invariants: tickets grow by one per commit, under the connection lock, so they follow the
// commits' order; `wait(t)` returns a value only after a sync that began once commit t was
// written ended without error. The first waiter with nothing running makes the sync (on its
// own thread, holding no lock of the store); the others wait for it, and those whose commit
// came after it began make the next one. A failed sync fails the waiters it would have served
// (it says nothing of what reached the disk); each tries a sync of its own again before it
// fails. The first sync also syncs the store's folder, which holds the log's name.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "vok_store/error.hpp"

namespace vok_store {

class LogSync {
 public:
  // `database`: the database file; its log is `<database>-wal`, in the same folder.
  explicit LogSync(std::filesystem::path database);
  LogSync(const LogSync&) = delete;
  LogSync& operator=(const LogSync&) = delete;

  // Notes a commit made without its sync; its ticket.
  std::uint64_t committed();
  // Returns once commit `ticket` is durable (0: a commit that synced itself).
  StoreResult<void> wait(std::uint64_t ticket);
  // The syncs made so far (for tests).
  std::uint64_t syncs() const;

 private:
  StoreResult<void> sync_files(bool folder) const;

  const std::filesystem::path log_;
  const std::filesystem::path folder_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;  // a sync ended
  std::uint64_t committed_ = 0;    // the last ticket given
  std::uint64_t synced_ = 0;       // every ticket up to this one is durable
  bool syncing_ = false;
  bool folder_synced_ = false;
  std::uint64_t syncs_ = 0;
};

}  // namespace vok_store
