// The schema of immutable records and record watches inside meta.db: six tables and 22
// triggers that enforce write-once records, monotonic epochs and the watched-record clock
// on every statement, whichever code runs it. The primary open runs `migrate_immutable`
// and then `migrate_record_watches`; every other operation checks with `ensure_*` that the
// schema is complete before relying on it. Also the shared checks of the texts these
// tables hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/database.hpp"
#include "vok_store/error.hpp"

namespace vok_store {

inline constexpr std::int64_t kMaxEpoch = 9223372036854775807;

StoreResult<void> migrate_immutable(sqlite::Database& db);
StoreResult<void> ensure_immutable_schema(const sqlite::Database& db);
StoreResult<void> migrate_record_watches(sqlite::Database& db);
StoreResult<void> ensure_record_watch_schema(const sqlite::Database& db);
// The same check for a transaction that changes no schema (a registration, a clock read, a
// guarded write): the tables and triggers are read again only when the schema cookie moved
// since this connection last found them complete.
StoreResult<void> ensure_known_record_watch_schema(const sqlite::Database& db);
// The schema cookie (`PRAGMA schema_version`): every change of a table or trigger, by any
// connection, moves it.
StoreResult<std::int64_t> schema_cookie(const sqlite::Database& db);

// The watched epoch of `scope` over `kinds`, read on a connection already inside a
// transaction.
StoreResult<std::uint64_t> watched_record_epoch_in(const sqlite::Database& db,
                                                   std::string_view scope,
                                                   const std::vector<std::string>& kinds);

// A key text of these tables: 1 to 256 bytes, no code point below 32 nor from 127 to 159.
bool valid_key_text(std::string_view text);

// A byte limit as an SQL integer: values above the largest signed 64-bit one become it.
inline std::int64_t sql_limit(std::uint64_t limit) {
  return limit > static_cast<std::uint64_t>(kMaxEpoch) ? kMaxEpoch
                                                       : static_cast<std::int64_t>(limit);
}

}  // namespace vok_store
