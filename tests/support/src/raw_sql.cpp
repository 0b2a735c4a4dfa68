// SQL run beside the store on a connection of its own (see raw_sql.hpp).
#include "vok_test/raw_sql.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

namespace vok_test {

namespace {

// Runs SQL on a database file over a connection opened and closed within each call. run_sql gives
// the error text back, empty on success, so a test can expect a failure; query reports failures to
// the running test and returns the rows it gathered.
constexpr int kBusyTimeoutMs = 5000;

// An open connection that closes itself; `error` holds why the open failed.
struct Connection {
  explicit Connection(const std::filesystem::path& db) {
    // A failed open usually still leaves a handle, which holds the message and has to be closed
    // like any other.
    if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK)
      error = handle ? sqlite3_errmsg(handle) : "out of memory";
    else
      sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  }
  ~Connection() { sqlite3_close(handle); }
  sqlite3* handle = nullptr;
  std::string error;
};

}  // namespace

std::string run_sql(const std::filesystem::path& db, const std::string& sql) {
  Connection c(db);
  if (!c.error.empty()) return c.error;
  char* message = nullptr;
  if (sqlite3_exec(c.handle, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
  std::string text = message ? message : sqlite3_errmsg(c.handle);
  sqlite3_free(message);
  return text;
}

std::vector<std::string> query(const std::filesystem::path& db, const std::string& sql) {
  std::vector<std::string> out;
  Connection c(db);
  if (!c.error.empty()) {
    ADD_FAILURE() << "cannot open " << db << ": " << c.error;
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c.handle, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(c.handle);
    return out;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    // Rows run together in one list: two rows of (1, NULL) give "1", "NULL", "1", "NULL". The size
    // is asked for after the text, since the conversion to text can change it.
    for (int col = 0; col < sqlite3_column_count(st); ++col) {
      const unsigned char* text = sqlite3_column_text(st, col);
      out.emplace_back(text ? std::string(reinterpret_cast<const char*>(text),
                                          static_cast<std::size_t>(sqlite3_column_bytes(st, col)))
                            : std::string("NULL"));
    }
  }
  if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(c.handle);
  sqlite3_finalize(st);
  return out;
}

}  // namespace vok_test
