// The one SQLite connection of a store handle, behind its mutual-exclusion lock. Every
// store operation that touches the database holds the lock for its whole duration, so the
// operations of one handle never interleave on the connection; the lock is not re-entrant,
// so an operation never calls another locking Store operation while it holds it.
//
//   auto held = connection.lock();          // the guard gives the database
//   auto st = VOK_TRY(sqlite::Statement::prepare(held.db(), "SELECT ..."));
//
// The connection's commits never checkpoint the write-ahead log themselves: the checkpointer
// of its database (checkpointer.hpp), which the connection holds a share of and which outlives
// it, does it on its own thread and connection.
//
// A commit may also leave its sync for after the lock (`unsynced` of a transaction, at a
// level of FULL or above): the connection's log sync (log_sync.hpp) then makes it durable, one
// sync for every such commit made before it began, without holding the lock.
//
// `immediate` runs a body inside "BEGIN IMMEDIATE" on an already locked database: commit
// when the body gives a value, roll back when it gives an error (or when the commit fails).
// `immediate_if` is the same for a conditional write whose body says whether it applied
// anything: true commits, false rolls back and answers false.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "checkpointer.hpp"
#include "log_sync.hpp"
#include "sqlite/database.hpp"
#include "vok_core/result.hpp"
#include "vok_store/error.hpp"

namespace vok_store {

class Connection {
 public:
  // `checkpointer` is attached to `db` already; `database` is its file, `synchronous` its
  // `PRAGMA synchronous` level.
  Connection(sqlite::Database db, std::shared_ptr<Checkpointer> checkpointer,
             const std::filesystem::path& database, int synchronous)
      : checkpointer_(std::move(checkpointer)),
        log_sync_(database),
        synchronous_(synchronous),
        db_(std::move(db)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  class Held {
   public:
    explicit Held(Connection& c) : lock_(c.mutex_), db_(&c.db_) {}
    sqlite::Database& db() const { return *db_; }

   private:
    std::unique_lock<std::mutex> lock_;
    sqlite::Database* db_;
  };

  // Waits for and takes the connection lock.
  Held lock() { return Held(*this); }

  // The checkpointer of this connection's database.
  Checkpointer& checkpointer() const { return *checkpointer_; }
  // The sync of the commits that left theirs for after the lock.
  LogSync& log_sync() { return log_sync_; }
  // The connection's `PRAGMA synchronous` level: a commit syncs the log when it is FULL (2)
  // or above.
  int synchronous() const { return synchronous_; }

 private:
  // Before the database: the connection closes first, then its share of the checkpointer
  // goes (its commit hook points to it); the last share stops it, and the checkpointer's close
  // is then the last one on the file.
  std::shared_ptr<Checkpointer> checkpointer_;
  LogSync log_sync_;
  const int synchronous_;
  std::mutex mutex_;
  sqlite::Database db_;
};

// The part of a transaction already open on the connection that a nested body writes in:
// released into it on success, rolled back to where it began otherwise. Parts nest: each
// statement acts on the innermost part still open.
class Savepoint {
 public:
  static StoreResult<Savepoint> begin(sqlite::Database& db) {
    VOK_TRY(open(db));
    return Savepoint(db);
  }
  Savepoint(Savepoint&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint() {
    if (db_) (void)undo(*db_);
  }
  StoreResult<void> release() { return close(*std::exchange(db_, nullptr)); }

  // The statements themselves, for a part begun and ended by different calls
  // (`RecordTransaction::part`): the part opened; released into the transaction; rolled back
  // to where it began and released, with the error when its writes could not be undone.
  static StoreResult<void> open(sqlite::Database& db) {
    VOK_TRY(db.exec("SAVEPOINT vok_part"));
    return {};
  }
  static StoreResult<void> close(sqlite::Database& db) {
    VOK_TRY(db.exec("RELEASE vok_part"));
    return {};
  }
  static StoreResult<void> undo(sqlite::Database& db) {
    VOK_TRY(db.exec("ROLLBACK TO vok_part; RELEASE vok_part"));
    return {};
  }

 private:
  explicit Savepoint(sqlite::Database& db) : db_(&db) {}
  sqlite::Database* db_;
};

// Runs body() inside an immediate transaction on `db` (whose lock the caller holds).
// body gives a StoreResult<T>; the transaction commits on a value and rolls back otherwise.
// Inside a transaction already open (the store's opening steps, made as one), body runs in
// a savepoint of it instead: its writes join that transaction, or are undone alone.
template <class Body>
auto immediate(sqlite::Database& db, Body&& body) -> std::invoke_result_t<Body&> {
  if (db.in_transaction()) {
    auto part = VOK_TRY(Savepoint::begin(db));
    auto result = body();
    if (!result) return result;  // rolled back to the savepoint as it ends
    VOK_TRY(part.release());
    return result;
  }
  auto tx = VOK_TRY(sqlite::Transaction::immediate(db));
  auto result = body();
  if (!result) return result;  // the transaction rolls back as it ends
  VOK_TRY(tx.commit());
  return result;
}

// Runs body() inside an immediate transaction on `db` (whose lock the caller holds). body
// gives a StoreResult<bool>: true when it applied its writes (the transaction commits),
// false when a condition did not hold (the transaction rolls back and the answer is
// false). An error rolls back too.
template <class Body>
StoreResult<bool> immediate_if(sqlite::Database& db, Body&& body) {
  auto tx = VOK_TRY(sqlite::Transaction::immediate(db));
  if (!VOK_TRY(body())) return false;  // the transaction rolls back as it ends
  VOK_TRY(tx.commit());
  return true;
}

}  // namespace vok_store
