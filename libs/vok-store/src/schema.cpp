// The store's schema as SQL and the migrations of older databases (see schema.hpp).
#include "schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "guarded/record_guard_schema.hpp"
#include "row.hpp"

namespace vok_store {

const std::vector<std::string_view>& schema_pragmas() {
  static const std::vector<std::string_view> statements = {
      "PRAGMA journal_mode=WAL",
      "PRAGMA foreign_keys=ON",
      // The database is read through a map of its first 256 MiB instead of a copy of each
      // page: a long listing (a task's trace of ten thousand events, whose rows lie between
      // the project stream's) touches more pages than the page cache keeps, and every call
      // read each of them again with its own system call.
      "PRAGMA mmap_size=268435456",
      // A statement that writes a row of `records` (a dozen indexes, some unique) keeps the
      // pages it changes in a statement journal, to undo itself alone if a later index
      // refuses it. Past 64 KiB SQLite spilled that journal into a temporary file, one write a
      // page: a webhook delivery's admission (its run, item and log) wrote about fifty pages
      // there beside the fifty of its commit, on the way to its answer. Kept in memory, it is
      // freed as the statement ends. The store's sorts follow an index or keep one page of
      // rows (LIMIT), and it never vacuums, so no other temporary storage grows with the store.
      "PRAGMA temp_store=MEMORY",
  };
  return statements;
}

namespace {

// One index on the records' fields: its name after "records_by_", its columns after the kind
// and scope, and what its rows hold beside `kFieldRows` (empty: every such row). A lookup
// index holds only the rows that have its field: a lookup compares the field with a value,
// which no row without it matches, so the index serves the lookup all the same (the
// comparison implies the field is there), and a row written without the field costs that
// index nothing. A page index holds every row (a missing time counts 0).
struct FieldIndex {
  std::string_view name;
  std::string_view fields;
  std::string_view holding;
};

const std::vector<FieldIndex>& field_index_list() {
  static const std::vector<FieldIndex> list = {
      {"work", "json_extract(json,'$.receipt.work')",
       " AND json_extract(json,'$.receipt.work') IS NOT NULL"},
      {"board", "json_extract(json,'$.board')", " AND json_extract(json,'$.board') IS NOT NULL"},
      {"owner", "json_extract(json,'$.owner')", " AND json_extract(json,'$.owner') IS NOT NULL"},
      {"item", "json_extract(json,'$.item')", " AND json_extract(json,'$.item') IS NOT NULL"},
      {"parent", "json_extract(json,'$.parent')", " AND json_extract(json,'$.parent') IS NOT NULL"},
      {"run", "json_extract(json,'$.run')", " AND json_extract(json,'$.run') IS NOT NULL"},
      {"endpoint", "json_extract(json,'$.origin.endpoint'), json_extract(json,'$.phase')",
       " AND json_extract(json,'$.origin.endpoint') IS NOT NULL"},
      {"schedule", "json_extract(json,'$.origin.schedule'), json_extract(json,'$.phase')",
       " AND json_extract(json,'$.origin.schedule') IS NOT NULL"},
      {"updated", "COALESCE(json_extract(json,'$.updated_ms'),0) DESC", ""},
      {"created", "COALESCE(json_extract(json,'$.created_ms'),0) DESC", ""}};
  return list;
}

}  // namespace

const std::vector<std::string_view>& main_schema() {
  static const std::string waiting_index = fmt::format(
      "CREATE INDEX IF NOT EXISTS records_waiting ON records(kind, updated_at) WHERE {}",
      kWaitingRows);
  // The fields records are looked up by (records_matching): a submission's work item, an
  // item's board, a task's or item's owner, a task's item and parent, an effect's run; an
  // endpoint's and a schedule's runs by their phase (records_matching_states: the open ones are
  // counted by every admission of a webhook delivery or an occurrence, however many runs there
  // were); the newest first by a time (records_page: a page of the work list, the automations
  // or a listing of runs reads its own rows instead of sorting all of the kind's). Only the
  // rows of `kFieldRows` are indexed: a damaged row must neither fail its write nor the
  // opening of the store, and a design record's text is never parsed.
  static const std::vector<std::string> field_indexes = [] {
    std::vector<std::string> out;
    for (const FieldIndex& index : field_index_list())
      out.push_back(fmt::format(
          "CREATE INDEX IF NOT EXISTS records_by_{} ON records(kind, scope, {}, id) WHERE {}{}",
          index.name, index.fields, kFieldRows, index.holding));
    return out;
  }();
  static const std::vector<std::string_view> statements = {
      "CREATE TABLE IF NOT EXISTS projects (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, "
      "json TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS artifacts (project_id TEXT NOT NULL, id TEXT NOT NULL, "
      "kind TEXT NOT NULL, name TEXT NOT NULL, created_at TEXT NOT NULL, json TEXT NOT NULL, "
      "PRIMARY KEY (project_id, id))",
      "CREATE TABLE IF NOT EXISTS invocations (project_id TEXT NOT NULL, id TEXT NOT NULL, "
      "action TEXT NOT NULL, status TEXT NOT NULL, created_at TEXT NOT NULL, "
      "json TEXT NOT NULL, PRIMARY KEY (project_id, id))",
      "CREATE TABLE IF NOT EXISTS invocation_outputs (project_id TEXT NOT NULL, "
      "invocation_id TEXT NOT NULL, ordinal INTEGER NOT NULL, json TEXT NOT NULL, "
      "PRIMARY KEY (project_id, invocation_id, ordinal))",
      "CREATE TABLE IF NOT EXISTS invocation_publications (project_id TEXT NOT NULL, "
      "invocation_id TEXT NOT NULL, json TEXT NOT NULL, PRIMARY KEY (project_id, invocation_id))",
      "CREATE TABLE IF NOT EXISTS notes (project_id TEXT NOT NULL, id TEXT NOT NULL, "
      "kind TEXT NOT NULL, created_at TEXT NOT NULL, json TEXT NOT NULL, "
      "PRIMARY KEY (project_id, id))",
      "CREATE TABLE IF NOT EXISTS research_state (project_id TEXT NOT NULL, "
      "session_id TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL, json TEXT NOT NULL, "
      "PRIMARY KEY (project_id, session_id))",
      "CREATE TABLE IF NOT EXISTS evidence_cards (project_id TEXT NOT NULL, "
      "invocation_id TEXT NOT NULL, action TEXT NOT NULL, call_digest TEXT NOT NULL, "
      "created_at TEXT NOT NULL, json TEXT NOT NULL, PRIMARY KEY (project_id, invocation_id))",
      "CREATE TABLE IF NOT EXISTS checkpoints (project_id TEXT PRIMARY KEY, "
      "updated_at TEXT NOT NULL, json TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, "
      "updated_at TEXT NOT NULL, json TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS session_turns (session_id TEXT NOT NULL, "
      "idx INTEGER NOT NULL, json TEXT NOT NULL, PRIMARY KEY (session_id, idx))",
      "CREATE TABLE IF NOT EXISTS turn_traces (session_id TEXT NOT NULL, idx INTEGER NOT NULL, "
      "json TEXT NOT NULL, PRIMARY KEY (session_id, idx))",
      // A running turn's trace, part by part (SessionRecords::put_trace_part): a narrow row per
      // save and no index but its key, so that a save writes what the turn added since the
      // last one and no more.
      "CREATE TABLE IF NOT EXISTS turn_trace_parts (session_id TEXT NOT NULL, "
      "idx INTEGER NOT NULL, part INTEGER NOT NULL, json TEXT NOT NULL, "
      "PRIMARY KEY (session_id, idx, part)) WITHOUT ROWID",
      "CREATE TABLE IF NOT EXISTS records (kind TEXT NOT NULL, id TEXT NOT NULL, "
      "scope TEXT NOT NULL, updated_at TEXT NOT NULL, json TEXT NOT NULL, "
      "PRIMARY KEY (kind, id))",
      "CREATE TABLE IF NOT EXISTS quota_windows (quota_key TEXT NOT NULL, "
      "window_start INTEGER NOT NULL, used INTEGER NOT NULL, "
      "PRIMARY KEY (quota_key, window_start))",
      "CREATE TABLE IF NOT EXISTS events (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
      "stream TEXT NOT NULL, at TEXT NOT NULL, json TEXT NOT NULL)",
      // The bounded logs (RecordTransaction::Logs): one narrow row per entry and no index but
      // its key, so that an append and the removal of the oldest touch a page or two where a
      // row of `records` touches one of each of its indexes.
      "CREATE TABLE IF NOT EXISTS record_logs (kind TEXT NOT NULL, log TEXT NOT NULL, "
      "seq INTEGER NOT NULL, scope TEXT NOT NULL, json TEXT NOT NULL, "
      "PRIMARY KEY (kind, log, seq)) WITHOUT ROWID",
      "CREATE INDEX IF NOT EXISTS cards_by_digest ON evidence_cards(project_id, call_digest, "
      "created_at)",
      "CREATE INDEX IF NOT EXISTS cards_by_time ON evidence_cards(project_id, created_at)",
      "CREATE INDEX IF NOT EXISTS invocations_by_time ON invocations(project_id, created_at)",
      "CREATE INDEX IF NOT EXISTS invocations_by_status ON invocations(status)",
      "CREATE INDEX IF NOT EXISTS artifacts_by_time ON artifacts(project_id, created_at)",
      "CREATE INDEX IF NOT EXISTS sessions_by_project ON sessions(project_id, updated_at)",
      "CREATE INDEX IF NOT EXISTS sessions_by_time ON sessions(updated_at)",
      "CREATE INDEX IF NOT EXISTS notes_by_time ON notes(project_id, created_at)",
      "CREATE INDEX IF NOT EXISTS records_by_scope ON records(kind, scope, updated_at)",
      "CREATE INDEX IF NOT EXISTS records_by_scope_id ON records(kind, scope, id)",
      field_indexes[0],
      field_indexes[1],
      field_indexes[2],
      field_indexes[3],
      field_indexes[4],
      field_indexes[5],
      field_indexes[6],
      field_indexes[7],
      field_indexes[8],
      field_indexes[9],
      // The records that may wait for someone (see schema.hpp).
      waiting_index,
      "CREATE INDEX IF NOT EXISTS events_by_stream ON events(stream, seq)",
  };
  return statements;
}

StoreResult<void> drop_older_field_indexes(sqlite::Database& db) {
  std::vector<std::string> older;
  {
    // The indexes of the records' JSON made before `kFieldRows`: their condition names
    // json_valid but not the text kinds.
    auto st = VOK_TRY(prepare(db,
                              "SELECT name FROM sqlite_master WHERE type='index' AND "
                              "tbl_name='records' AND instr(sql, 'json_valid(json)') > 0 AND "
                              "instr(sql, ?1) = 0"));
    st.bind(1, kFieldRows);
    while (VOK_TRY(step(st))) older.emplace_back(st.text(0));
  }
  // A lookup index made before it held only the rows with its field.
  for (const FieldIndex& index : field_index_list()) {
    if (index.holding.empty()) continue;
    auto st = VOK_TRY(prepare(db,
                              "SELECT name FROM sqlite_master WHERE type='index' AND "
                              "tbl_name='records' AND name=?1 AND instr(sql, ?2) = 0"));
    st.bind(1, fmt::format("records_by_{}", index.name)).bind(2, index.holding.substr(5));
    while (VOK_TRY(step(st)))
      if (std::string name(st.text(0)); std::find(older.begin(), older.end(), name) == older.end())
        older.push_back(std::move(name));
  }
  for (const std::string& name : older) VOK_TRY(db.exec(fmt::format("DROP INDEX \"{}\"", name)));
  return {};
}

StoreResult<void> migrate_research_state(sqlite::Database& db) {
  {
    auto st = VOK_TRY(prepare(db,
                              "SELECT 1 FROM pragma_table_info('research_state') "
                              "WHERE name='session_id'"));
    if (VOK_TRY(step(st))) return {};
  }
  return immediate(db, [&]() -> StoreResult<void> {
    VOK_TRY(db.exec(
        "ALTER TABLE research_state RENAME TO research_state_by_project;"
        "CREATE TABLE research_state (project_id TEXT NOT NULL, "
        "session_id TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL, json TEXT NOT NULL, "
        "PRIMARY KEY (project_id, session_id));"
        "INSERT INTO research_state(project_id, session_id, updated_at, json) "
        "SELECT project_id, '#legacy', updated_at, json FROM research_state_by_project;"
        "DROP TABLE research_state_by_project;"));
    return {};
  });
}

// The column (`declaration` is its type and constraints) and its backfill commit together: a
// failure or a kill between the two leaves the table as it was, so the next open sees no
// column and runs both again (a column left without its backfill would keep its default for
// good).
StoreResult<void> add_column(sqlite::Database& db, std::string_view table, std::string_view column,
                             std::string_view declaration, std::string_view backfill) {
  return immediate(db, [&]() -> StoreResult<void> {
    {
      auto st = VOK_TRY(
          prepare(db, fmt::format("SELECT 1 FROM pragma_table_info('{}') WHERE name=?1", table)));
      st.bind(1, column);
      if (VOK_TRY(step(st))) return {};
    }
    VOK_TRY(db.exec(
        fmt::format("ALTER TABLE {} ADD COLUMN {} {}; {};", table, column, declaration, backfill)));
    return {};
  });
}

StoreResult<void> migrate(sqlite::Database& db) {
  constexpr std::string_view kLength = "INTEGER NOT NULL DEFAULT 0";
  VOK_TRY(add_column(db, "invocations", "output_len", kLength,
                     "UPDATE invocations SET output_len = "
                     "COALESCE(LENGTH(json_extract(json, '$.output')), 0)"));
  VOK_TRY(add_column(db, "evidence_cards", "text_len", kLength,
                     "UPDATE evidence_cards SET text_len = "
                     "COALESCE(LENGTH(json_extract(json, '$.summary')), 0) + "
                     "COALESCE(LENGTH(json_extract(json, '$.identifiers')), 0)"));
  VOK_TRY(add_column(db, "session_turns", "text_len", kLength,
                     "UPDATE session_turns SET text_len = "
                     "COALESCE(LENGTH(json_extract(json, '$.input')), 0) + "
                     "COALESCE(LENGTH(json_extract(json, '$.answer')), 0)"));
  VOK_TRY(add_column(db, "invocations", "has_effect", kLength,
                     "UPDATE invocations SET has_effect = "
                     "(json_extract(json, '$.effect') IS NOT NULL)"));
  // A word index of the conversations' texts an earlier build kept: nothing reads it.
  VOK_TRY(db.exec("DROP TABLE IF EXISTS turn_words;"));
  // A conversation's `turn_count` as a column of its own (null when the record has no integer
  // there), so that the queries over every conversation compare an integer instead of
  // reading each record's JSON.
  VOK_TRY(add_column(db, "sessions", "turn_count", "INTEGER",
                     "UPDATE sessions SET turn_count = json_extract(json, '$.turn_count') WHERE "
                     "json_valid(json) AND json_type(json, '$.turn_count') = 'integer'"));
  // The mark of an automation run's conversations (`run_item`, see rows.hpp), filled for the
  // conversations of an older store from what it holds: a record bound by `work_item` to a
  // work item (kind `orch_work`) that names a run. An item keeps its run for good, so no such
  // conversation is the person's chat, whatever else it holds.
  VOK_TRY(add_column(db, "sessions", "run_item", "TEXT",
                     "UPDATE sessions SET run_item = json_extract(json, '$.work_item') WHERE "
                     "json_valid(json) AND json_type(json, '$.work_item') = 'text' AND EXISTS ("
                     "SELECT 1 FROM records w WHERE w.kind = 'orch_work' AND "
                     "w.id = json_extract(sessions.json, '$.work_item') AND json_valid(w.json) AND "
                     "json_type(w.json, '$.run') = 'text')"));
  // The person's chats newest first (`chats_page`), past any number of newer conversations
  // of automation runs: the runs' rows are not in these indexes at all.
  VOK_TRY(
      db.exec("CREATE INDEX IF NOT EXISTS sessions_chats_by_time ON sessions(updated_at) "
              "WHERE run_item IS NULL;"
              "CREATE INDEX IF NOT EXISTS sessions_chats_by_project ON "
              "sessions(project_id, updated_at) WHERE run_item IS NULL"));
  // Made after its column; the queries for effects name it (INDEXED BY), so it must exist.
  VOK_TRY(
      db.exec("CREATE INDEX IF NOT EXISTS invocations_with_effect ON "
              "invocations(project_id, id) WHERE has_effect=1"));
  // A project's figures (`ProjectRecords::stats`, read on every command) are counted and
  // summed from these alone, never from the rows with their texts: at 20,000 calls of a
  // project that read took 21 ms, 1.7 ms from the index.
  VOK_TRY(db.exec(
      "CREATE INDEX IF NOT EXISTS invocations_output ON invocations(project_id, output_len);"
      "CREATE INDEX IF NOT EXISTS cards_text ON evidence_cards(project_id, text_len)"));
  return {};
}

const std::vector<Migration>& record_guard_migrations() {
  // The immutable-record migration, then the watched-record migration.
  static const std::vector<Migration> migrations = {migrate_immutable, migrate_record_watches};
  return migrations;
}

}  // namespace vok_store
