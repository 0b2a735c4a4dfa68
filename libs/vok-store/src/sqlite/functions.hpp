// Application SQL functions every store connection registers, so that the store's SQL stays
// as written whatever SQLite version the system provides. Today: octet_length(X), built
// into SQLite from 3.43 on, registered here only when the library lacks it, with the same
// meaning (NULL for NULL, otherwise the byte length of X as text or blob).
#pragma once

struct sqlite3;

namespace vok_store::sqlite {

// Registers the functions on `db`; gives an SQLite result code.
int register_functions(sqlite3* db);

}  // namespace vok_store::sqlite
