// The RAII layer over the SQLite C API (see database.hpp).
#include "sqlite/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "sqlite/functions.hpp"

namespace vok_store::sqlite {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// SQLite's busy handler over `busy_wait_us`.
int wait_while_busy(void* /*unused*/, int count) {
  const std::uint32_t us = busy_wait_us(count);
  if (us == 0) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(us));
  return 1;
}

SqliteError error_of(sqlite3* db, int rc) {
  // There is no handle to ask when SQLite could not allocate one, so the text comes from the code
  // alone.
  if (db == nullptr) return SqliteError{rc, sqlite3_errstr(rc)};
  int code = sqlite3_extended_errcode(db);
  // The low byte of an extended code is its primary code. With rc 5 (SQLITE_BUSY) and a connection
  // code of 517, 517 & 0xff is 5, so the more precise 517 is kept. A differing low byte means the
  // connection's code belongs to another call, and rc stands.
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  const char* msg = sqlite3_errmsg(db);
  return SqliteError{code, msg ? msg : sqlite3_errstr(rc)};
}

}  // namespace

std::uint32_t busy_wait_us(int count) {
  constexpr std::uint32_t kFirstUs = 100;
  constexpr std::uint32_t kLongestUs = 5000;
  constexpr int kDoublings = 6;  // 100 us doubled six times passes the longest wait
  constexpr std::uint64_t kLimitUs = std::uint64_t{kBusyTimeoutMs} * 1000;
  if (count < 0) return 0;
  // What the waits before this one came to: the doublings, then the longest wait repeated.
  std::uint64_t waited = 0;
  // The first six waits (100 to 3200 us) sum to 6300 us, and each later one adds 5000. Count 8 has
  // therefore waited 6300 + 2 * 5000 = 16300 us.
  const int doubled = std::min(count, kDoublings);
  for (int i = 0; i < doubled; ++i) waited += std::min(kFirstUs << i, kLongestUs);
  waited += std::uint64_t(count - doubled) * kLongestUs;
  if (waited >= kLimitUs) return 0;
  const std::uint32_t next =
      count < kDoublings ? std::min(kFirstUs << count, kLongestUs) : kLongestUs;
  // The last wait is cut to what remains: at count 1004 the sum is 4996300 us, so 3700 is returned
  // instead of 5000. Count 1005 finds the limit passed and gets 0.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(next, kLimitUs - waited));
}

Database::Database() = default;

Database::Database(sqlite3* db) : db_(db) {}

// Both members are exchanged, not just copied: the source must not close the handle too, and a
// plainly moved optional would still hold its cookie.
Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      watch_schema_cookie_(std::exchange(other.watch_schema_cookie_, std::nullopt)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    watch_schema_cookie_ = std::exchange(other.watch_schema_cookie_, std::nullopt);
  }
  return *this;
}

Database::~Database() {
  close();
}

void Database::close() {
  // The handle is cleared as it is closed, so closing again does nothing. The cookie goes with it
  // because it describes that one connection.
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
  watch_schema_cookie_.reset();
}

Result<Database> Database::open(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db(raw);  // closes the handle on every failure path below
  // The error copies its message out of the handle before `db` closes it on return.
  if (rc != SQLITE_OK) return std::unexpected(error_of(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  if (rc = sqlite3_busy_handler(raw, wait_while_busy, nullptr); rc != SQLITE_OK)
    return std::unexpected(error_of(raw, rc));
  if (rc = register_functions(raw); rc != SQLITE_OK) return std::unexpected(error_of(raw, rc));
  return db;
}

SqliteError Database::error() const {
  return error_of(db_, sqlite3_errcode(db_));
}

Result<void> Database::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  std::string text(sql);
  char* msg = nullptr;
  // Execution stops at the first failing statement. Outside a transaction, the statements before
  // it keep their effect.
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    SqliteError e = error_of(db_, rc);
    if (msg) {
      e.message = msg;
      sqlite3_free(msg);
    }
    return std::unexpected(std::move(e));
  }
  return {};
}

bool Database::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

std::int64_t Database::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

std::int64_t Database::changes() const {
  // Rows changed by triggers or foreign key actions are not counted.
  return sqlite3_changes64(db_);
}

void Database::rollback_quietly() {
  if (db_ && in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Statement::~Statement() {
  if (st_) sqlite3_finalize(st_);
}

Result<Statement> Statement::prepare(const Database& db, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // The length is passed, so `sql` needs no terminator. Only its first statement is compiled, and
  // any text after that is ignored.
  int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    if (st) sqlite3_finalize(st);
    return std::unexpected(error_of(db.handle(), rc));
  }
  return Statement(db.handle(), st);
}

void Statement::note_bind(int rc) {
  // Binders chain, so the first failure is kept and later ones do not replace it. It is not
  // cleared, so step() keeps refusing to run with a parameter left unbound.
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
}

Statement& Statement::bind(int index, std::string_view text) {
  // A null data pointer would bind SQL NULL; an empty text is still a text.
  const char* data = text.data() ? text.data() : "";
  note_bind(sqlite3_bind_text64(st_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_held(int index, std::string_view text) {
  const char* data = text.data() ? text.data() : "";
  // SQLITE_STATIC makes SQLite keep the pointer without copying the text.
  note_bind(sqlite3_bind_text64(st_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(st_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  note_bind(sqlite3_bind_null(st_, index));
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  // An empty view may carry a null pointer, which would bind SQL NULL; a zero-length zeroblob
  // stays a blob.
  if (bytes.empty()) {
    note_bind(sqlite3_bind_zeroblob(st_, index, 0));
    return *this;
  }
  note_bind(sqlite3_bind_blob64(st_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

Result<bool> Statement::step() {
  if (bind_error_ != 0) return std::unexpected(error_of(db_, bind_error_));
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, rc));
}

Result<void> Statement::run() {
  // Stopping at the first row would leave the statement unfinished, so rows are stepped over until
  // SQLITE_DONE.
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(std::move(r).error());
    if (!*r) return {};
  }
}

bool Statement::is_null(int column) const {
  // Ask this before reading the column in another type: SQLite leaves the reported type undefined
  // after a conversion.
  return sqlite3_column_type(st_, column) == SQLITE_NULL;
}

std::int64_t Statement::int64(int column) const {
  return sqlite3_column_int64(st_, column);
}

std::string_view Statement::text(int column) const {
  // The text is fetched before its byte count, since this call may convert the value and so change
  // its length.
  const unsigned char* p = sqlite3_column_text(st_, column);
  if (!p) return {};
  return {reinterpret_cast<const char*>(p),
          static_cast<std::size_t>(sqlite3_column_bytes(st_, column))};
}

std::string_view Statement::blob(int column) const {
  const void* p = sqlite3_column_blob(st_, column);
  // SQLite gives a null pointer for a zero-length blob as well as for NULL, so only is_null()
  // tells them apart.
  if (!p) return {};
  return {static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st_, column))};
}

int Statement::column_count() const {
  return sqlite3_column_count(st_);
}

Transaction::~Transaction() {
  rollback();
}

Result<Transaction> Transaction::immediate(Database& db) {
  // BEGIN inside an open transaction fails, and no Transaction is made, so the outer one is not
  // rolled back from here. The result points at `db`, which must stay in place until it ends.
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(std::move(r).error());
  return Transaction(&db);
}

Result<Transaction> Transaction::deferred(Database& db) {
  if (auto r = db.exec("BEGIN DEFERRED"); !r) return std::unexpected(std::move(r).error());
  return Transaction(&db);
}

Result<void> Transaction::commit() {
  // Cleared first, so the destructor has nothing to undo and a second commit() returns success
  // without running anything.
  Database* db = std::exchange(db_, nullptr);
  if (!db) return {};
  auto r = db->exec("COMMIT");
  // A COMMIT refused as busy leaves the transaction open. `r` already holds its error, which the
  // rollback cannot overwrite.
  if (!r) db->rollback_quietly();
  return r;
}

void Transaction::rollback() {
  if (Database* db = std::exchange(db_, nullptr)) db->rollback_quietly();
}

}  // namespace vok_store::sqlite
