// Migrations and checks of the immutable-record and record-watch schema. An immutable
// trigger is dropped and made again at a primary open when its text is not the one below
// (an older store's), and left alone when it is: an open of an up-to-date store writes
// nothing, so it commits without a sync and keeps the schema (and every connection's
// prepared statements) as they were. The watch triggers are created only when missing, and a watch
// schema is accepted only when complete. Each migration is one immediate transaction: a failure
// rolls it back and fails the open.
#include "guarded/record_guard_schema.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "connection.hpp"
#include "row.hpp"

namespace vok_store {
namespace {

using vok_os::IoErrorKind;

// Created before the version is read, so the query on immutable_schema finds its table even in a
// new store. The primary key together with CHECK (id = 1) holds immutable_schema to a single row.
constexpr std::string_view kImmutableTables[] = {
    "CREATE TABLE IF NOT EXISTS immutable_records (kind TEXT NOT NULL, id TEXT NOT NULL, "
    "scope TEXT NOT NULL, bytes BLOB NOT NULL, PRIMARY KEY (kind, id))",
    "CREATE TABLE IF NOT EXISTS immutable_epochs (scope TEXT PRIMARY KEY, "
    "epoch INTEGER NOT NULL CHECK (epoch >= 0))",
    "CREATE TABLE IF NOT EXISTS immutable_schema (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "version INTEGER NOT NULL)",
};

struct Trigger {
  std::string_view name;
  std::string_view body;  // everything after "CREATE TRIGGER [IF NOT EXISTS] <name> "
};

// The BEFORE INSERT guards are needed besides the delete guards: INSERT OR REPLACE removes the old
// row without firing delete triggers unless recursive triggers are on. immutable_records_epoch
// passes the epoch guards by inserting 0 and then adding 1, so the first record of a scope leaves
// epoch 1 and the second leaves 2. It tests for the largest value before its UPDATE, so a full
// epoch aborts with its own message and not the monotonic trigger's.
constexpr Trigger kImmutableTriggers[] = {
    {"immutable_epochs_no_replace",
     "BEFORE INSERT ON immutable_epochs WHEN NEW.epoch != 0 OR EXISTS (SELECT 1 FROM "
     "immutable_epochs WHERE scope = NEW.scope) BEGIN SELECT RAISE(ABORT, 'invalid immutable "
     "epoch'); END"},
    {"immutable_epochs_monotonic",
     "BEFORE UPDATE ON immutable_epochs WHEN NEW.scope != OLD.scope OR OLD.epoch >= "
     "9223372036854775807 OR NEW.epoch != OLD.epoch + 1 BEGIN SELECT RAISE(ABORT, 'invalid "
     "immutable epoch'); END"},
    {"immutable_epochs_no_delete",
     "BEFORE DELETE ON immutable_epochs BEGIN SELECT RAISE(ABORT, 'immutable epoch'); END"},
    {"immutable_records_no_replace",
     "BEFORE INSERT ON immutable_records WHEN EXISTS (SELECT 1 FROM immutable_records WHERE "
     "kind = NEW.kind AND id = NEW.id) BEGIN SELECT RAISE(ABORT, 'immutable record'); END"},
    {"immutable_records_no_update",
     "BEFORE UPDATE ON immutable_records BEGIN SELECT RAISE(ABORT, 'immutable record'); END"},
    {"immutable_records_no_delete",
     "BEFORE DELETE ON immutable_records BEGIN SELECT RAISE(ABORT, 'immutable record'); END"},
    {"immutable_records_epoch",
     "AFTER INSERT ON immutable_records BEGIN "
     "INSERT INTO immutable_epochs (scope, epoch) SELECT NEW.scope, 0 WHERE NOT EXISTS "
     "(SELECT 1 FROM immutable_epochs WHERE scope = NEW.scope); "
     "SELECT CASE WHEN (SELECT epoch FROM immutable_epochs WHERE scope = NEW.scope) >= "
     "9223372036854775807 THEN RAISE(ABORT, 'immutable epoch exhausted') END; "
     "UPDATE immutable_epochs SET epoch = epoch + 1 WHERE scope = NEW.scope; END"},
};

// The typeof checks are needed because a column type in SQLite is an affinity: 'abc' would
// otherwise be stored as text in an INTEGER column. value and exhausted together form the clock of
// a scope, and a row in watched_record_kinds says that writes of that kind move it.
constexpr std::string_view kWatchTables[] = {
    "CREATE TABLE IF NOT EXISTS watched_record_schema (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "version INTEGER NOT NULL CHECK (typeof(version) = 'integer'))",
    "CREATE TABLE IF NOT EXISTS watched_record_epochs (scope TEXT NOT NULL PRIMARY KEY "
    "CHECK (typeof(scope) = 'text' AND length(scope) > 0), value INTEGER NOT NULL "
    "CHECK (typeof(value) = 'integer' AND value >= 0), exhausted INTEGER NOT NULL "
    "CHECK (typeof(exhausted) = 'integer' AND exhausted IN (0, 1)))",
    "CREATE TABLE IF NOT EXISTS watched_record_kinds (scope TEXT NOT NULL "
    "CHECK (typeof(scope) = 'text' AND length(scope) > 0), kind TEXT NOT NULL "
    "CHECK (typeof(kind) = 'text' AND length(kind) > 0), PRIMARY KEY (scope, kind))",
};

// Advancing the clock of scope S: the CASE reads the old value, so the step that reaches
// the largest value sets the flag, and an exhausted clock no longer moves.
std::string advance_clock(std::string_view scope, std::string_view extra = "") {
  // `scope` is an SQL expression such as NEW.scope, pasted in unquoted, and `extra` continues the
  // WHERE clause, so it must begin with AND. From 9223372036854775805 one step gives
  // 9223372036854775806 with flag 0, and the next gives 9223372036854775807 with flag 1. After
  // that the WHERE matches no row, so a record write still succeeds and does not run into the
  // abort of watched_epoch_monotonic.
  return fmt::format(
      "UPDATE watched_record_epochs SET value = value + 1, exhausted = CASE WHEN value = "
      "9223372036854775806 THEN 1 ELSE 0 END WHERE scope = {} AND exhausted = 0{};",
      scope, extra);
}

std::vector<std::pair<std::string, std::string>> watch_triggers() {
  // watched_epoch_monotonic allows exactly the step that advance_clock makes, flag included, so
  // the two must change together. watched_kind_advance makes a newly watched kind move the clock,
  // and it aborts when the scope has no epoch row, so that row has to be inserted before the first
  // kind.
  std::vector<std::pair<std::string, std::string>> t = {
      {"watched_epoch_no_replace",
       "BEFORE INSERT ON watched_record_epochs WHEN NEW.value != 0 OR NEW.exhausted != 0 OR "
       "EXISTS (SELECT 1 FROM watched_record_epochs WHERE scope = NEW.scope) BEGIN SELECT "
       "RAISE(ABORT, 'invalid watched epoch'); END"},
      {"watched_epoch_monotonic",
       "BEFORE UPDATE ON watched_record_epochs WHEN NEW.scope != OLD.scope OR OLD.exhausted != "
       "0 OR OLD.value >= 9223372036854775807 OR NEW.value != OLD.value + 1 OR NEW.exhausted != "
       "(CASE WHEN NEW.value = 9223372036854775807 THEN 1 ELSE 0 END) BEGIN SELECT "
       "RAISE(ABORT, 'invalid watched epoch'); END"},
      {"watched_epoch_no_delete",
       "BEFORE DELETE ON watched_record_epochs BEGIN SELECT RAISE(ABORT, 'watched epoch'); END"},
      {"watched_kind_no_replace",
       "BEFORE INSERT ON watched_record_kinds WHEN EXISTS (SELECT 1 FROM watched_record_kinds "
       "WHERE scope = NEW.scope AND kind = NEW.kind) BEGIN SELECT RAISE(ABORT, 'watched "
       "kind'); END"},
      {"watched_kind_no_update",
       "BEFORE UPDATE ON watched_record_kinds BEGIN SELECT RAISE(ABORT, 'watched kind'); END"},
      {"watched_kind_no_delete",
       "BEFORE DELETE ON watched_record_kinds BEGIN SELECT RAISE(ABORT, 'watched kind'); END"},
      {"watched_kind_advance",
       "AFTER INSERT ON watched_record_kinds BEGIN SELECT CASE WHEN NOT EXISTS (SELECT 1 FROM "
       "watched_record_epochs WHERE scope = NEW.scope) THEN RAISE(ABORT, 'missing watched "
       "epoch') END; " +
           advance_clock("NEW.scope") + " END"},
      {"watched_schema_no_replace",
       "BEFORE INSERT ON watched_record_schema WHEN EXISTS (SELECT 1 FROM watched_record_schema "
       "WHERE id = NEW.id) BEGIN SELECT RAISE(ABORT, 'watched schema'); END"},
      {"watched_schema_no_update",
       "BEFORE UPDATE ON watched_record_schema BEGIN SELECT RAISE(ABORT, 'watched schema'); "
       "END"},
      {"watched_schema_no_delete",
       "BEFORE DELETE ON watched_record_schema BEGIN SELECT RAISE(ABORT, 'watched schema'); "
       "END"},
  };
  // The record triggers: one template with a timing, a scope expression and a kind.
  struct RecordTrigger {
    const char* name;
    const char* timing;
    const char* scope;
    const char* kind;
  };
  // An update runs two of these: the BEFORE one moves the clock of the scope the record leaves,
  // the AFTER one that of the scope it enters. Within one watched scope the clock therefore moves
  // by two, say from 5 to 7; a move from scope A to B adds one to each where the kind is watched.
  // The BEFORE INSERT entry looks up the row that an INSERT OR REPLACE is about to overwrite,
  // while it can still be read; for a new id the lookup is NULL and matches nothing.
  constexpr RecordTrigger records[] = {
      {"watched_record_before_insert", "BEFORE INSERT",
       "(SELECT scope FROM records WHERE kind = NEW.kind AND id = NEW.id)", "NEW.kind"},
      {"watched_record_after_insert", "AFTER INSERT", "NEW.scope", "NEW.kind"},
      {"watched_record_before_update", "BEFORE UPDATE", "OLD.scope", "OLD.kind"},
      {"watched_record_after_update", "AFTER UPDATE", "NEW.scope", "NEW.kind"},
      {"watched_record_after_delete", "AFTER DELETE", "OLD.scope", "OLD.kind"},
  };
  for (const RecordTrigger& r : records) {
    // This condition goes in twice. In the abort test it makes a watched kind without an epoch row
    // fail the write, where the UPDATE alone would match nothing and let the change pass
    // uncounted; in the UPDATE it keeps unwatched kinds from moving the clock.
    const std::string watched =
        fmt::format("EXISTS (SELECT 1 FROM watched_record_kinds WHERE scope = {} AND kind = {})",
                    r.scope, r.kind);
    t.emplace_back(
        r.name,
        fmt::format("{} ON records BEGIN SELECT CASE WHEN {} AND NOT EXISTS (SELECT 1 FROM "
                    "watched_record_epochs WHERE scope = {}) THEN RAISE(ABORT, 'missing watched "
                    "epoch') END; {} END",
                    r.timing, watched, r.scope, advance_clock(r.scope, " AND " + watched)));
  }
  return t;
}

StoreResult<void> exec(sqlite::Database& db, std::string_view sql) {
  VOK_TRY(db.exec(sql));
  return {};
}

// The version row of a schema table: none when the table has no row.
StoreResult<std::optional<std::int64_t>> version_of(const sqlite::Database& db,
                                                    std::string_view table) {
  // The table name is pasted in because an SQL parameter cannot stand for an identifier; the
  // callers pass literals.
  auto st = VOK_TRY(prepare(db, fmt::format("SELECT version FROM {} WHERE id=1", table)));
  const bool row = VOK_TRY(st.step());
  if (!row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(st.int64(0));
}

// Matches names and not texts, so a trigger with an expected name counts whatever its body.
template <class Names>
StoreResult<std::int64_t> count_triggers(const sqlite::Database& db, const Names& names) {
  std::string list;
  for (const auto& n : names) {
    if (!list.empty()) list += ",";
    list += fmt::format("'{}'", n);
  }
  auto st = VOK_TRY(prepare(
      db, fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name IN ({})",
                      list)));
  VOK_TRY(st.step());  // COUNT gives its one row
  return st.int64(0);
}

// The text a trigger was made with, as the database keeps it: none when there is no such
// trigger.
StoreResult<std::optional<std::string>> trigger_sql(const sqlite::Database& db,
                                                    std::string_view name) {
  auto st = VOK_TRY(prepare(db, "SELECT sql FROM sqlite_master WHERE type='trigger' AND name=?1"));
  st.bind(1, name);
  if (!VOK_TRY(st.step())) return std::optional<std::string>();
  return std::optional<std::string>(std::string(st.text(0)));
}

std::vector<std::string> immutable_trigger_names() {
  std::vector<std::string> names;
  for (const Trigger& t : kImmutableTriggers) names.emplace_back(t.name);
  return names;
}

std::vector<std::string> watch_trigger_names() {
  std::vector<std::string> names;
  for (const auto& t : watch_triggers()) names.push_back(t.first);
  return names;
}

}  // namespace

bool valid_key_text(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where plain char is signed, bytes from 0x80 up would be negative without the cast, and the
    // test below 32 would refuse them.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size()) {
      // U+0085 is C2 85 and is refused; U+00A9 is C2 A9 and passes, since A9 lies above 9F.
      const auto d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return false;
    }
  }
  return true;
}

StoreResult<void> migrate_immutable(sqlite::Database& db) {
  return immediate(db, [&]() -> StoreResult<void> {
    for (std::string_view sql : kImmutableTables) VOK_TRY(exec(db, sql));
    const auto version = VOK_TRY(version_of(db, "immutable_schema"));
    // No row is accepted here and marks a store whose version has yet to be written. Another
    // version returns before a trigger is touched.
    if (version && *version != 1)
      return std::unexpected(
          StoreError::io(IoErrorKind::invalid_data, "unsupported immutable record schema"));
    for (const Trigger& t : kImmutableTriggers) {
      // Has to equal what sqlite_master keeps, so it is written without IF NOT EXISTS, which
      // SQLite leaves out of the stored text. Changing even a space in a body makes the next
      // migration replace that trigger.
      const std::string made = fmt::format("CREATE TRIGGER {} {}", t.name, t.body);
      // A missing trigger gives an empty optional, which is unequal to `made`, so it is created on
      // the same path as an outdated one.
      if (VOK_TRY(trigger_sql(db, t.name)) == made) continue;
      VOK_TRY(exec(db, fmt::format("DROP TRIGGER IF EXISTS {}", t.name)));
      VOK_TRY(exec(db, made));
    }
    if (!version) VOK_TRY(exec(db, "INSERT INTO immutable_schema(id,version) VALUES(1,1)"));
    return {};
  });
}

StoreResult<void> ensure_immutable_schema(const sqlite::Database& db) {
  const auto version = VOK_TRY(version_of(db, "immutable_schema"));
  if (!version)  // the database's own "no row" answer
    return std::unexpected(StoreError(SqliteError{SQLITE_DONE, "no row"}));
  // 7 is the length of kImmutableTriggers and must follow it. The count runs only when the version
  // is 1.
  if (*version != 1 || VOK_TRY(count_triggers(db, immutable_trigger_names())) != 7)
    return std::unexpected(
        StoreError::io(IoErrorKind::other, "immutable record schema is unavailable"));
  return {};
}

StoreResult<void> migrate_record_watches(sqlite::Database& db) {
  return immediate(db, [&]() -> StoreResult<void> {
    for (std::string_view sql : kWatchTables) VOK_TRY(exec(db, sql));
    const auto version = VOK_TRY(version_of(db, "watched_record_schema"));
    if (!version) {
      // Tables created just above are empty, so a sum other than 0 without a version row means
      // watch data whose schema was never marked complete. Writing the version here would pass it
      // off as valid.
      auto st = VOK_TRY(prepare(db,
                                "SELECT (SELECT COUNT(*) FROM watched_record_epochs)+"
                                "(SELECT COUNT(*) FROM watched_record_kinds)"));
      VOK_TRY(st.step());  // the sum gives its one row
      if (st.int64(0) != 0)
        return std::unexpected(
            StoreError::io(IoErrorKind::invalid_data, "incomplete watched record schema"));
      VOK_TRY(exec(db, "INSERT INTO watched_record_schema(id,version) VALUES(1,1)"));
    } else if (*version != 1) {
      return std::unexpected(
          StoreError::io(IoErrorKind::invalid_data, "unsupported watched record schema"));
    } else {
      // Checked before the loop below, which would otherwise quietly put back a missing trigger,
      // although records written in its absence may not have moved the clock.
      VOK_TRY(ensure_record_watch_schema(db));
    }
    // A trigger that exists by name keeps its body, so an edit in watch_triggers does not reach
    // such a store through this loop.
    for (const auto& [name, body] : watch_triggers())
      VOK_TRY(exec(db, fmt::format("CREATE TRIGGER IF NOT EXISTS {} {}", name, body)));
    VOK_TRY(ensure_record_watch_schema(db));
    return {};
  });
}

StoreResult<void> ensure_record_watch_schema(const sqlite::Database& db) {
  const auto version = VOK_TRY(version_of(db, "watched_record_schema"));
  // 15 is the ten fixed triggers of watch_triggers plus one for each of its five record entries;
  // adding or removing one means changing this number too.
  if (!version || *version != 1 || VOK_TRY(count_triggers(db, watch_trigger_names())) != 15)
    return std::unexpected(
        StoreError::io(IoErrorKind::other, "watched record schema is unavailable"));
  return {};
}

StoreResult<std::int64_t> schema_cookie(const sqlite::Database& db) {
  auto st = VOK_TRY(prepare(db, "PRAGMA schema_version"));
  if (!VOK_TRY(st.step())) return std::unexpected(StoreError(SqliteError{SQLITE_DONE, "no row"}));
  return st.int64(0);
}

StoreResult<void> ensure_known_record_watch_schema(const sqlite::Database& db) {
  const std::int64_t cookie = VOK_TRY(schema_cookie(db));
  if (db.watch_schema_cookie() == cookie) {
    // The triggers are those found before; the version row is data, read every time.
    const auto version = VOK_TRY(version_of(db, "watched_record_schema"));
    if (version && *version == 1) return {};
  }
  // Forgotten first, so that a failing check leaves no cookie behind and the next call checks in
  // full again.
  db.remember_watch_schema_cookie(std::nullopt);
  VOK_TRY(ensure_record_watch_schema(db));
  db.remember_watch_schema_cookie(cookie);
  return {};
}

}  // namespace vok_store
