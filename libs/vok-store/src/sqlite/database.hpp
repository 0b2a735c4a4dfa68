// A thin RAII layer over the SQLite C API: one owned connection (Database), one prepared
// statement (Statement) and one transaction (Transaction). Nothing here retries. Failures
// are SqliteError values carrying the extended result code and SQLite's own message.
//
// Every use of a statement prepares it anew and finalizes it on release: a connection keeps
// no compiled statement between uses, so nothing of one use (its bindings, an unfinished
// read, a plan made before a schema change) can reach the next.
//
// Invariants: a Database closes its connection exactly once; every Statement is released
// before its Database ends (statements live
// inside the connection lock's scope); a Transaction that was neither committed nor rolled
// back rolls back when it ends, but only when the connection is still inside a transaction
// (a failed COMMIT may already have ended it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vok_core/result.hpp"
#include "vok_store/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vok_store::sqlite {

template <class T>
using Result = vok_core::Expected<T, SqliteError>;

// How long a connection waits, in microseconds, before it tries again a lock another
// connection holds, after `count` waits; 0: it gives up (the busy time-out has passed). The
// first waits are short (another connection's write holds the lock for about one sync of the
// log, a fraction of a millisecond on an idle disk), doubling to 5 ms, for 5000 ms in all.
std::uint32_t busy_wait_us(int count);

class Database {
 public:
  Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // sqlite3_open_v2 with `flags`; then extended result codes on, a busy time-out of 5000 ms
  // (waited in the steps of `busy_wait_us`) and the application functions the store's SQL
  // relies on (see functions.hpp).
  static Result<Database> open(const std::string& path, int flags);

  sqlite3* handle() const { return db_; }
  // The connection's last error as a value.
  SqliteError error() const;
  // Runs a batch of statements separated by ";" (sqlite3_exec); rows are discarded.
  Result<void> exec(std::string_view sql);
  // Whether the connection is inside a transaction (autocommit is off).
  bool in_transaction() const;
  std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // ROLLBACK when inside a transaction; the outcome is ignored.
  void rollback_quietly();
  // The schema cookie (`PRAGMA schema_version`) at which the record-watch schema was last
  // found complete on this connection. Every change of a table or trigger, by any connection,
  // moves the cookie, so a later check that reads the same cookie need not read the schema.
  std::optional<std::int64_t> watch_schema_cookie() const { return watch_schema_cookie_; }
  void remember_watch_schema_cookie(std::optional<std::int64_t> cookie) const {
    watch_schema_cookie_ = cookie;
  }

 private:
  friend class Statement;
  explicit Database(sqlite3* db);
  void close();
  sqlite3* db_ = nullptr;
  mutable std::optional<std::int64_t> watch_schema_cookie_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept
      : db_(other.db_), st_(std::exchange(other.st_, nullptr)), bind_error_(other.bind_error_) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // `sql` compiled now on the connection; finalized when the Statement is released.
  static Result<Statement> prepare(const Database& db, std::string_view sql);

  // Binders by 1-based position. Texts and blobs are copied by SQLite. A failed bind is
  // remembered and reported by the next step().
  Statement& bind(int index, std::string_view text);
  // A text bound where it lies, for a record's whole value: it must stay as it is until the
  // statement is released, which finalizes it.
  Statement& bind_held(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, std::uint32_t value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  Statement& bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  Statement& bind(int index, std::nullopt_t);
  Statement& bind(int index, const std::optional<std::string>& text) {
    return text ? bind(index, std::string_view(*text)) : bind(index, std::nullopt);
  }
  Statement& bind(int index, const std::optional<std::string_view>& text) {
    return text ? bind(index, *text) : bind(index, std::nullopt);
  }
  Statement& bind_blob(int index, std::string_view bytes);

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done, ignoring rows.
  Result<void> run();

  // Column readers of the current row (0-based).
  bool is_null(int column) const;
  std::int64_t int64(int column) const;
  // The column as text; empty for NULL. Valid until the next step.
  std::string_view text(int column) const;
  std::string_view blob(int column) const;
  int column_count() const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  void note_bind(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  int bind_error_ = 0;
};

// One transaction on a connection the caller holds exclusively. begin() runs the given
// BEGIN statement; commit() runs COMMIT and, when that fails, rolls back; ending without a
// commit rolls back.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // "BEGIN IMMEDIATE": SQLite's write lock is taken now, waiting up to the busy time-out.
  static Result<Transaction> immediate(Database& db);
  // "BEGIN DEFERRED": the write lock is taken by the first write.
  static Result<Transaction> deferred(Database& db);

  Result<void> commit();
  // Ends the transaction now (a no-op when it already ended).
  void rollback();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace vok_store::sqlite
