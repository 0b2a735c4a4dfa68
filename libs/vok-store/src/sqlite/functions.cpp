// Application SQL functions of every store connection (see functions.hpp).
#include "sqlite/functions.hpp"

#include <sqlite3.h>

namespace vok_store::sqlite {

namespace {

constexpr int kOctetLengthVersion = 3043000;

// octet_length(X): NULL for NULL; the byte count of a blob; for text and numbers the byte
// count of the value's UTF-8 text (sqlite3_value_bytes converts numbers to text first).
void octet_length(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  sqlite3_value* v = argv[0];
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL:
      sqlite3_result_null(ctx);
      return;
    case SQLITE_BLOB:
      sqlite3_result_int64(ctx, sqlite3_value_bytes(v));
      return;
    default:
      sqlite3_value_text(v);  // make sure the byte count is of the UTF-8 text form
      sqlite3_result_int64(ctx, sqlite3_value_bytes(v));
  }
}

}  // namespace

int register_functions(sqlite3* db) {
  if (sqlite3_libversion_number() < kOctetLengthVersion) {
    return sqlite3_create_function_v2(db, "octet_length", 1,
                                      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                      nullptr, octet_length, nullptr, nullptr, nullptr);
  }
  return SQLITE_OK;
}

}  // namespace vok_store::sqlite
