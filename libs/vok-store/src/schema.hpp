// The database schema of a store folder and its migrations, run by the primary open.
//
// The main schema runs at every primary open: write-ahead logging and foreign keys, then, in
// one transaction (so a fresh store waits for the disk once, not once per statement),
// seventeen tables and their indexes, each created only when missing. The migrations that
// follow bring older databases forward: research state kept per conversation, the stored
// lengths `output_len` / `text_len` and the flag `has_effect` with its partial index (added as
// integer columns and backfilled once), the conversations' `turn_count` and the mark of an
// automation run's conversations `run_item` (filled from the work items), and the tables of
// immutable and watched records (record_guard_migrations). Before the main schema, the field
// indexes of an older store, whose condition has changed since, are dropped, so that the main
// schema makes them again.
#pragma once

#include <string_view>
#include <vector>

#include "connection.hpp"
#include "sqlite/database.hpp"
#include "vok_store/error.hpp"

namespace vok_store {

// The connection's settings, run before the schema (outside any transaction: the journal
// mode cannot change inside one).
const std::vector<std::string_view>& schema_pragmas();

// The tables and indexes of the main schema, in order.
const std::vector<std::string_view>& main_schema();

// The kinds whose records are texts, never looked up by a field: the design records (the
// base64 of digest-proved bytes, a journal over a megabyte). The indexes on the records'
// fields leave them out by their kind, before any JSON is parsed, so writing or removing one
// costs no parse of its text per index.
inline constexpr std::string_view kTextKinds = "design.";

// Whether the field indexes hold the records of `kind`.
constexpr bool field_indexed(std::string_view kind) {
  return !kind.starts_with(kTextKinds);
}

// The condition of the field indexes (the rows the lookups by field, the pages by a time and
// `records_waiting` read): not a text kind, and valid JSON, in that order (SQLite evaluates
// the terms left to right and stops at the first false one). A query names it word for word
// to be read through the indexes.
inline constexpr std::string_view kFieldRows = "kind NOT GLOB 'design.*' AND json_valid(json)";

// The condition of the records that may wait for someone (`records().waiting`) and of their
// partial index `records_waiting`: a query names it word for word to be read through the
// index. Only the field indexes' rows are held, and only those with a question or a schedule,
// a failure, or a chat to report to, so the index stays as small as what waits.
inline constexpr std::string_view kWaitingRows =
    "kind NOT GLOB 'design.*' AND json_valid(json) AND (json_type(json,'$.question') NOT IN "
    "('null') OR json_type(json,'$.schedule') NOT IN ('null') OR "
    "json_extract(json,'$.state')='failed' OR json_type(json,'$.report_to') NOT IN ('null'))";
static_assert(kWaitingRows.starts_with(kFieldRows));

// Drops the field indexes of an older store, whose condition was valid JSON alone, and its
// lookup indexes that hold the rows without their field, so that the main schema makes them
// again with `kFieldRows` and the field's condition. Run before the main schema, in its
// transaction.
StoreResult<void> drop_older_field_indexes(sqlite::Database& db);

// Moves a `research_state` table keyed by project alone to the per-conversation form; old
// rows land under the conversation "#legacy". One immediate transaction.
StoreResult<void> migrate_research_state(sqlite::Database& db);

// Adds the integer column `column` to `table` when missing and fills existing rows with
// `backfill`, both in one immediate transaction.
StoreResult<void> add_column(sqlite::Database& db, std::string_view table, std::string_view column,
                             std::string_view backfill);

// The four column migrations, in order, stopping at the first failure; the word index, the
// conversations' `turn_count` and `run_item` columns with the indexes of the person's chats;
// then the index of invocations with an effect.
StoreResult<void> migrate(sqlite::Database& db);

// The migrations of the immutable-record and watched-record tables, in the order the
// primary open runs them (after the research-state migration, before `migrate`).
using Migration = StoreResult<void> (*)(sqlite::Database& db);
const std::vector<Migration>& record_guard_migrations();

}  // namespace vok_store
