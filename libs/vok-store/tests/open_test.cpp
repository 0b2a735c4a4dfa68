// Opening a store folder: layout, schema and migrations, the sweep, the guarded open, the
// refusal of bad paths, and row times.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <utime.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "row_time.hpp"
#include "vok_os/log.hpp"
#include "vok_store/index/search_index.hpp"
#include "vok_store/store.hpp"
#include "vok_store/writer_lock.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_store;
using namespace vok_test;
namespace fs = std::filesystem;

// Lists the names of one kind of schema object, sorted. The LIKE pattern drops the names SQLite
// reserves for itself, such as the automatic indexes behind primary keys. `type` is pasted
// straight into the SQL text, so it has to be a plain word such as 'table' or 'index'.
std::vector<std::string> names(const fs::path& db, const char* type) {
  return query(db, std::string("SELECT name FROM sqlite_master WHERE type='") + type +
                       "' AND name NOT LIKE 'sqlite_%' ORDER BY name");
}

// Sets the access and modification times of `p` to `seconds` before now; a negative value puts
// them in the future. A symbolic link has its own times changed, not those of its target.
void age(const fs::path& p, int seconds) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The store is closed at the end of the inner block, so the schema checks below read what is in
// the file and not the state of a live handle. The table and index lists are minimums: a missing
// name fails and is printed, while extra names are accepted.
TEST(StoreOpen, AnEmptyFolderGetsTheWholeLayoutAndSchema) {
  TempDir dir;
  const fs::path root = dir.path() / "store";
  {
    Store s = open_store(root);
    EXPECT_TRUE(fs::is_directory(root / "objects"));
    EXPECT_TRUE(fs::is_regular_file(root / "meta.db"));
    EXPECT_TRUE(fs::is_directory(root / "index"));
    // The lock file holds the process id as bare decimal text, with no newline after it.
    EXPECT_EQ(read_file(root / "runtime.lock"), std::to_string(::getpid()));
    EXPECT_EQ(s.root(), root);
  }
  auto tables = names(root / "meta.db", "table");
  for (const char* t :
       {"projects", "artifacts", "invocations", "invocation_outputs", "invocation_publications",
        "notes", "research_state", "evidence_cards", "checkpoints", "sessions", "session_turns",
        "turn_traces", "turn_trace_parts", "records", "quota_windows", "events"})
    EXPECT_NE(std::find(tables.begin(), tables.end(), t), tables.end()) << t;
  auto indexes = names(root / "meta.db", "index");
  for (const char* i :
       {"cards_by_digest", "cards_by_time", "invocations_by_time", "invocations_by_status",
        "artifacts_by_time", "sessions_by_project", "notes_by_time", "records_by_scope",
        "records_by_scope_id", "records_waiting", "events_by_stream", "invocations_with_effect"})
    EXPECT_NE(std::find(indexes.begin(), indexes.end(), i), indexes.end()) << i;
  // WAL mode is recorded in the database file itself, so a connection opened after the store has
  // closed still reports it.
  EXPECT_EQ(query(root / "meta.db", "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

// A store's first database is made under another name and renamed into place whole: what a
// crash during that making left (a half-written database and its log) is made again, and
// nothing of it stays beside the store's database.
TEST(StoreOpen, AFirstDatabaseIsMadeAgainOverWhatACrashLeft) {
  TempDir dir;
  const fs::path root = dir.path() / "store";
  fs::create_directories(root);
  { std::ofstream(root / "meta.db"); }  // the empty file an interrupted first open made
  // This leftover is not a readable database, so an open that picked it up again instead of
  // starting over could not pass the checks below.
  std::ofstream(root / "meta.db.new") << "SQLite format 3 half written";
  // SQLite finds a log by its name beside the database, so a stale one under the temporary name
  // must not be paired with the database that is made anew.
  std::ofstream(root / "meta.db.new-wal") << "a log of pages never synced";
  {
    Store s = open_store(root);
    // Writing a row shows that the database renamed into place is the one the open store works on;
    // the row is read back by path after the close.
    auto put = s.projects().put(vok_core::Project::create("first", "t"));
    ASSERT_TRUE(put) << put.error().message();
  }
  for (const char* left : {"meta.db.new", "meta.db.new-wal", "meta.db.new-shm"})
    EXPECT_FALSE(fs::exists(root / left)) << left;
  EXPECT_EQ(query(root / "meta.db", "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(query(root / "meta.db", "SELECT json_extract(json, '$.name') FROM projects"),
            std::vector<std::string>{"first"});
  // The mask keeps the nine permission bits, so this asks for exactly 0600 on a file that went
  // through the rename.
  EXPECT_EQ(fs::status(root / "meta.db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A store opened again keeps what it holds: only a database never written is made anew.
  { Store again = open_store(root); }
  EXPECT_EQ(query(root / "meta.db", "SELECT count(*) FROM projects"),
            std::vector<std::string>{"1"});
}

// A folder that holds objects or an index is never taken for a new store because its
// database is gone or empty: the conversations would be lost from sight without a word.
TEST(StoreOpen, AFolderWhoseDatabaseIsLostIsRefused) {
  const std::string message =
      " holds stored objects or a search index but its database meta.db is missing or empty; "
      "VOK does not open it as a new, empty store: put meta.db back from a backup, or move the "
      "folder away to start afresh";
  // The first pass leaves an empty meta.db and the second leaves none; both have to be refused
  // with the same message.
  for (const bool deleted : {false, true}) {
    TempDir dir;
    const fs::path root = dir.path() / "store";
    {
      Store s = open_store(root);
      // The blob fills the objects folder and the note fills the index, so that each can later
      // count as a sign of lost data, together and then the index alone.
      ASSERT_TRUE(s.blobs().put("a conversation's attachment"));
      s.text_index().add("p", "a", "notes", "text", "an indexed note");  // the index is made
    }
    // The log and shared-memory files go too, so that nothing of the old database is left.
    // Removing a name that does not exist is no error here.
    for (const char* name : {"meta.db", "meta.db-wal", "meta.db-shm"}) fs::remove(root / name);
    if (!deleted) std::ofstream(root / "meta.db");  // zero bytes
    auto refused = Store::open(root);
    ASSERT_FALSE(refused) << deleted;
    EXPECT_EQ(refused.error().message(), "io: the store folder " + root.string() + message);
    // A refused open must leave the folder as it found it: the empty file stays in the first pass,
    // and no file appears in the second.
    EXPECT_EQ(fs::exists(root / "meta.db"), !deleted);  // nothing made
    // Only the index left: refused too.
    fs::remove_all(root / "objects");
    EXPECT_FALSE(Store::open(root)) << deleted;
  }
  // A new folder, or one whose objects folder is still empty, is a new store.
  TempDir dir;
  // An empty objects folder and an empty meta.db together hold nothing that could be lost, so this
  // is the accepted counterpart of the refusals above.
  fs::create_directories(dir.path() / "store" / "objects");
  std::ofstream(dir.path() / "store" / "meta.db");
  EXPECT_TRUE(Store::open(dir.path() / "store"));
}

// Gives the permission bits with setuid, setgid and sticky, without the file type. lstat reports a
// link's own mode. A path that cannot be read gives 01000, which matches none of the exact modes
// expected below.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000;
}

// Every folder and file under `root` (with it), with its mode.
std::vector<std::pair<std::string, unsigned>> modes_under(const fs::path& root) {
  // The recursive iterator yields what lies below `root` but not `root` itself, so the list starts
  // with it.
  std::vector<std::pair<std::string, unsigned>> out{{root.string(), mode_of(root)}};
  for (const auto& entry : fs::recursive_directory_iterator(root))
    out.emplace_back(entry.path().string(), mode_of(entry.path()));
  return out;
}

// Checks the modes in two situations: files the store makes itself, and files whose modes were
// widened while it was closed. The mask 077 picks the group and other bits, so 0640 would give 040
// and fail, while 0600 and 0700 give 0.
TEST(StoreOpen, OnlyTheOwnerMayReadTheStore) {
  // With umask 022 a plain create gives 0644 files and 0755 folders, so the private modes below
  // must come from the store and not from a strict mask in the environment. The umask belongs to
  // the whole process, hence the restore at the end.
  const mode_t umask_before = ::umask(022);
  TempDir dir;
  const fs::path root = dir.path() / "store";
  std::string blob;
  {
    Store s = open_store(root);
    // The blob, the record and the indexed note put files in every part of the store, so the walk
    // below has something to check in each.
    blob = s.blobs().put("a conversation nobody else may read")->str();
    ASSERT_TRUE(s.records().put("k", "1", "p", Value(1)));
    s.text_index().add("p", blob, "notes", "text", "private words");
    // While it is open, with SQLite's journal files beside the database.
    EXPECT_TRUE(fs::exists(root / "meta.db-wal"));
    for (const auto& [path, mode] : modes_under(root))
      EXPECT_EQ(mode & 077, 0u) << path << " has mode " << std::oct << mode;
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(mode_of(root / "meta.db"), 0600u);
    EXPECT_EQ(mode_of(root / "meta.db-wal"), 0600u);
    EXPECT_EQ(mode_of(root / "objects" / blob), 0600u);
  }

  // A store another program left open to everyone is closed at open, and a log line says so.
  for (const auto& [path, mode] : modes_under(root))
    ::chmod(path.c_str(), fs::is_directory(path) ? 0755 : 0644);
  {
    // The capture has to exist before the open, since the log line is written during it.
    vok_os::log::Capture capture;
    Store s = open_store(root);
    const auto events = capture.events();
    // One line stands for the whole store, although each folder and file was widened. The mode it
    // names, 0755, is the one given to the folders; files got 0644.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].message.find("was open to other users (mode 0755)"), std::string::npos)
        << events[0].message;
  }
  for (const auto& [path, mode] : modes_under(root))
    EXPECT_EQ(mode & 077, 0u) << path << " has mode " << std::oct << mode;
  ::umask(umask_before);
}

// The second open must neither wait for the first nor be refused while that one is alive, and it
// reads what the first has written. In `**got` the first star opens the result and the second the
// optional record.
TEST(StoreOpen, TwoPrimaryOpensInOneProcessShareTheLock) {
  TempDir dir;
  Store a = open_store(dir.path());
  Store b = open_store(dir.path());
  ASSERT_TRUE(a.records().put("k", "1", "p", Value(1)));
  auto got = b.records().get("k", "1");
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, Value(1));
}

// The old table has one row per project and no session column. The open must carry that row over
// under the session id "#legacy", and a lookup under a different session id succeeds but finds no
// state.
TEST(StoreOpen, LegacyResearchStateMovesToTheLegacyConversation) {
  TempDir dir;
  ASSERT_EQ(
      run_sql(dir.path() / "meta.db",
              "CREATE TABLE research_state (project_id TEXT PRIMARY KEY, updated_at TEXT NOT NULL, "
              "json TEXT NOT NULL); INSERT INTO research_state VALUES('p1','2024-01-01T00:00:00Z',"
              "'{\"goal\":\"find it\"}')"),
      "");
  Store s = open_store(dir.path());
  auto legacy = s.research().get_state("p1", "#legacy");
  ASSERT_TRUE(legacy) << legacy.error().message();
  // The first check was for an error; this one is for a row, since a missing state is a
  // successful, empty result.
  ASSERT_TRUE(*legacy);
  EXPECT_EQ((*legacy)->goal, "find it");
  auto none = s.research().get_state("p1", "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(StoreOpen, AFailedResearchStateMoveLeavesTheOldTableAsItWas) {
  TempDir dir;
  const fs::path db = dir.path() / "meta.db";
  // The name the move renames the old table to is taken, so the move fails half-way.
  ASSERT_EQ(
      run_sql(db,
              "CREATE TABLE research_state (project_id TEXT PRIMARY KEY, updated_at TEXT NOT NULL, "
              "json TEXT NOT NULL); INSERT INTO research_state VALUES('p1','2024-01-01T00:00:00Z',"
              "'{\"goal\":\"find it\"}'); CREATE TABLE research_state_by_project (x)"),
      "");
  auto s = Store::open(dir.path());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is<StoreError::Sqlite>()) << s.error().message();
  // `query` returns the columns of all rows as one flat list, so this one row of two columns gives
  // two strings.
  EXPECT_EQ(query(db, "SELECT project_id, json FROM research_state"),
            (std::vector<std::string>{"p1", "{\"goal\":\"find it\"}"}));
  // The missing session_id column shows that the table still has its old shape, not just its old
  // row.
  EXPECT_TRUE(query(db,
                    "SELECT 1 FROM pragma_table_info('research_state') "
                    "WHERE name='session_id'")
                  .empty());
}

// The added column holds the length of the output's JSON text, and 0 for a record that has no
// output, as with row 'j'.
TEST(StoreOpen, MissingOutputLengthIsAddedAndBackfilledOnce) {
  TempDir dir;
  ASSERT_EQ(
      run_sql(
          dir.path() / "meta.db",
          "CREATE TABLE invocations (project_id TEXT NOT NULL, id TEXT NOT NULL, action TEXT NOT "
          "NULL, status TEXT NOT NULL, created_at TEXT NOT NULL, json TEXT NOT NULL, PRIMARY KEY "
          "(project_id, id)); INSERT INTO invocations VALUES('p','i','a','ok','t',"
          "'{\"output\":{\"x\":\"abc\"}}'), ('p','j','a','ok','t','{\"id\":\"j\"}')"),
      "");
  { Store s = open_store(dir.path()); }
  auto read_lengths = [&] {
    return query(dir.path() / "meta.db", "SELECT output_len FROM invocations ORDER BY id");
  };
  EXPECT_EQ(read_lengths(), (std::vector<std::string>{"11", "0"}));  // {"x":"abc"}
  // 99 is a planted value that the backfill would not compute. Had the second open filled the
  // column again, it would be back to 11.
  ASSERT_EQ(run_sql(dir.path() / "meta.db", "UPDATE invocations SET output_len=99 WHERE id='i'"),
            "");
  { Store s = open_store(dir.path()); }
  EXPECT_EQ(read_lengths(), (std::vector<std::string>{"99", "0"}));  // not backfilled again
}

// Records written before the effect flag existed are flagged once, so the answer check
// still finds their effects.
TEST(StoreOpen, MissingEffectFlagIsBackfilledFromTheRecords) {
  TempDir dir;
  ASSERT_EQ(
      run_sql(
          dir.path() / "meta.db",
          "CREATE TABLE invocations (project_id TEXT NOT NULL, id TEXT NOT NULL, action TEXT NOT "
          "NULL, status TEXT NOT NULL, created_at TEXT NOT NULL, json TEXT NOT NULL, PRIMARY KEY "
          "(project_id, id)); INSERT INTO invocations VALUES('p','i','a','ok','t',"
          "'{\"effect\":{\"id\":\"mail\",\"state\":\"unconfirmed\",\"retry_allowed\":false}}'),"
          " ('p','j','a','ok','t','{\"id\":\"j\"}')"),
      "");
  Store s = open_store(dir.path());
  // The flat list reads as pairs of id and flag: 'i' has an effect object in its JSON and gets 1,
  // 'j' has none and gets 0.
  EXPECT_EQ(query(dir.path() / "meta.db", "SELECT id, has_effect FROM invocations ORDER BY id"),
            (std::vector<std::string>{"i", "1", "j", "0"}));
  // Both ids are asked for and one effect comes back. Its id, "mail", is that of the effect inside
  // the record, not of the invocation.
  const auto effects = s.invocations().effects("p", std::vector<std::string>{"i", "j"});
  ASSERT_TRUE(effects) << effects.error().message();
  ASSERT_EQ(effects->size(), 1u);
  EXPECT_EQ((*effects)[0].id, "mail");
}

TEST(StoreOpen, AColumnMigrationThatFailsLeavesTheOldTableForTheNextOpen) {
  TempDir dir;
  const fs::path db = dir.path() / "meta.db";
  // A row whose JSON does not parse makes the backfill of `output_len` fail after the
  // column was added.
  ASSERT_EQ(
      run_sql(
          db,
          "CREATE TABLE invocations (project_id TEXT NOT NULL, id TEXT NOT NULL, action TEXT NOT "
          "NULL, status TEXT NOT NULL, created_at TEXT NOT NULL, json TEXT NOT NULL, PRIMARY KEY "
          "(project_id, id)); INSERT INTO invocations VALUES('p','i','a','ok','t',"
          "'{\"output\":\"hello\"}'), ('p','bad','a','ok','t','{broken')"),
      "");
  // The good row 'i' can be measured but 'bad' cannot, and one such row is enough to fail the
  // whole open.
  auto failed = Store::open(dir.path());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<StoreError::Sqlite>()) << failed.error().message();
  // Adding the column and filling it must be undone together. A column left behind would look
  // finished to the next open, which does not fill an existing one again, and the lengths would
  // stay wrong.
  EXPECT_TRUE(
      query(db, "SELECT 1 FROM pragma_table_info('invocations') WHERE name='output_len'").empty());
  // Once the row is repaired, the next open adds the column and fills it.
  ASSERT_EQ(run_sql(db, "DELETE FROM invocations WHERE id='bad'"), "");
  { Store s = open_store(dir.path()); }
  // A string output counts as its bare text, so "hello" gives 5 and not the 7 it would take with
  // its JSON quotes.
  EXPECT_EQ(query(db, "SELECT output_len FROM invocations"), std::vector<std::string>{"5"});
}

// Lengths count characters, not bytes: \xc3\xa9 is one character in two bytes. Card 'i' gives 2
// for "ab" plus 10 for its identifiers, 12 in all, and card 'j' gives 1. Turn 0 gives 5 for its
// input plus 2 for "ok", which is 7. A null or absent field adds 0.
TEST(StoreOpen, MissingTextLengthsAreAddedAndBackfilledInCharacters) {
  TempDir dir;
  const fs::path db = dir.path() / "meta.db";
  ASSERT_EQ(
      run_sql(
          db,
          "CREATE TABLE evidence_cards (project_id TEXT NOT NULL, invocation_id TEXT NOT NULL, "
          "action TEXT NOT NULL, call_digest TEXT NOT NULL, created_at TEXT NOT NULL, json TEXT "
          "NOT "
          "NULL, PRIMARY KEY (project_id, invocation_id));"
          "INSERT INTO evidence_cards VALUES"
          "('p','i','a','d','t','{\"summary\":\"ab\",\"identifiers\":[\"x\",\"yz\"]}'),"
          "('p','j','a','d','t','{\"summary\":\"\xc3\xa9\"}'),"
          "('p','k','a','d','t','{}');"
          "CREATE TABLE session_turns (session_id TEXT NOT NULL, idx INTEGER NOT NULL, json TEXT "
          "NOT NULL, PRIMARY KEY (session_id, idx));"
          "INSERT INTO session_turns VALUES"
          "('s',0,'{\"input\":\"h\xc3\xa9llo\",\"answer\":\"ok\"}'),"
          "('s',1,'{\"input\":\"q\",\"answer\":null}'),"
          "('s',2,'{}')"),
      "");
  { Store s = open_store(dir.path()); }
  // The identifiers count as the text of their JSON array, ["x","yz"]: 10 characters.
  EXPECT_EQ(query(db, "SELECT text_len FROM evidence_cards ORDER BY invocation_id"),
            (std::vector<std::string>{"12", "1", "0"}));
  EXPECT_EQ(query(db, "SELECT text_len FROM session_turns ORDER BY idx"),
            (std::vector<std::string>{"7", "1", "0"}));
  // Planted values again: if either table were filled a second time, its rows would go back to the
  // computed lengths and differ from each other.
  ASSERT_EQ(
      run_sql(db, "UPDATE evidence_cards SET text_len=99; UPDATE session_turns SET text_len=98"),
      "");
  { Store s = open_store(dir.path()); }
  EXPECT_EQ(query(db, "SELECT DISTINCT text_len FROM evidence_cards"),
            std::vector<std::string>{"99"});
  EXPECT_EQ(query(db, "SELECT DISTINCT text_len FROM session_turns"),
            std::vector<std::string>{"98"});
}

// A file is swept when its name marks it as temporary and it is old enough. Two hours is stale and
// ten minutes is not, so the limit lies between them; "blob" is just as old but stays because of
// its name.
TEST(StoreOpen, PrimaryOpenSweepsOnlyStaleTemporaryBlobs) {
  TempDir dir;
  const fs::path objects = dir.path() / "objects";
  { Store made = open_store(dir.path()); }  // a store with its database, then the blobs
  // The store is made before these files because objects beside a missing database would make the
  // open refuse the folder.
  for (const char* n : {"abc.tmp12-0", "abd.tmpx", "fresh.tmp12-1", "future.tmp12-2", "blob"})
    std::ofstream(objects / n) << "x";
  age(objects / "abc.tmp12-0", 7200);
  age(objects / "abd.tmpx", 7200);
  age(objects / "fresh.tmp12-1", 600);
  age(objects / "future.tmp12-2", -7200);  // a clock set back since: not known to be stale
  age(objects / "blob", 7200);
  { Store s = open_store(dir.path()); }
  EXPECT_FALSE(fs::exists(objects / "abc.tmp12-0"));
  EXPECT_FALSE(fs::exists(objects / "abd.tmpx"));
  EXPECT_TRUE(fs::exists(objects / "fresh.tmp12-1"));
  EXPECT_TRUE(fs::exists(objects / "future.tmp12-2"));
  EXPECT_TRUE(fs::exists(objects / "blob"));

  std::ofstream(objects / "old.tmp1-1") << "x";
  age(objects / "old.tmp1-1", 7200);
  Store primary = open_store(dir.path());
  EXPECT_FALSE(fs::exists(objects / "old.tmp1-1"));
  // This file appears after the primary open has done its sweep, so the guarded open is the one
  // that could remove it, and it must not.
  std::ofstream(objects / "old.tmp1-2") << "x";
  age(objects / "old.tmp1-2", 7200);
  auto guarded = Store::open_guarded(dir.path());
  ASSERT_TRUE(guarded) << guarded.error().message();
  EXPECT_TRUE(fs::exists(objects / "old.tmp1-2"));
}

// The path is built with an explicit length of 8 because a plain C string would end at the NUL.
// Each way into the store has to check the path itself, before its first system call.
TEST(StoreOpen, APathHoldingANulByteIsRefusedBeforeAnythingIsMade) {
  TempDir dir;
  // The system calls would see only "<dir>/nul", the text before the NUL.
  const fs::path root = dir.path() / std::string("nul\0root", 8);
  const std::string refused = "io: file name contained an unexpected NUL byte";
  // Turns results of different types into one comparable text. A success becomes "(no error)", so
  // a path wrongly accepted shows up as a plain mismatch instead of a read of an error that is not
  // there.
  auto refusal = [](const auto& result) {
    if (result) return std::string("(no error)");
    const auto* io = result.error().io_error();
    EXPECT_TRUE(io && io->kind() == vok_os::IoErrorKind::invalid_input);
    return result.error().message();
  };
  EXPECT_EQ(refusal(Store::open(root)), refused);
  EXPECT_EQ(refusal(Store::open_guarded(root)), refused);
  EXPECT_EQ(refusal(writer::acquire(root)), refused);
  EXPECT_EQ(refusal(GuardedRecords::prepare_blob(root, std::string(64, 'a'), 1)), refused);
  // The index has an error type of its own, whose message is a field and has no "io: " prefix, so
  // it cannot go through `refusal`.
  auto index = index::SearchIndex::open(root / "index");
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().message, "file name contained an unexpected NUL byte");
  // No folder "nul" was made either, which is what a truncated path would have produced.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The guarded open comes while the primary store is still alive, and through a link. It reports
// the resolved folder as its root and has no text index available.
TEST(StoreOpen, GuardedOpenSharesTheLockAndIsCanonical) {
  TempDir dir;
  Store primary = open_store(dir.path() / "s");
  fs::create_directory_symlink(dir.path() / "s", dir.path() / "link");
  auto guarded = Store::open_guarded(dir.path() / "link");
  ASSERT_TRUE(guarded) << guarded.error().message();
  EXPECT_EQ(guarded->root(), fs::canonical(dir.path() / "s"));
  EXPECT_FALSE(guarded->text_index().available());
  EXPECT_TRUE(guarded->verify_location());
  EXPECT_TRUE(guarded->verify_connection_location());
  // A primary store keeps no guard on its location, so this check reports an error instead of
  // passing, while the check of the connection works for both kinds of store.
  auto e = primary.verify_location();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "io: store has no location guard");
  EXPECT_TRUE(primary.verify_connection_location());
}

TEST(StoreOpen, GuardedOpenRefusesALinkedOrSharedDatabase) {
  TempDir dir;
  { Store s = open_store(dir.path() / "s"); }
  // The second name lies outside the store folder, yet it reaches the same file, so the database
  // could be changed without passing through the store.
  fs::create_hard_link(dir.path() / "s" / "meta.db", dir.path() / "second");
  auto linked = Store::open_guarded(dir.path() / "s");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "io: invalid database location");

  { Store s = open_store(dir.path() / "t"); }
  // Here the database has one name but lies elsewhere, with a link in its place. The refusal has
  // the same message as for the hard link.
  fs::rename(dir.path() / "t" / "meta.db", dir.path() / "real.db");
  fs::create_symlink(dir.path() / "real.db", dir.path() / "t" / "meta.db");
  auto symlinked = Store::open_guarded(dir.path() / "t");
  ASSERT_FALSE(symlinked);
  EXPECT_EQ(symlinked.error().message(), "io: invalid database location");
}

TEST(StoreOpen, GuardedOpenRequiresWriteAheadLogging) {
  TempDir dir;
  // The raw database is left in rollback-journal mode. The guarded open does not switch it to WAL
  // but turns it down.
  ASSERT_EQ(run_sql(dir.path() / "meta.db", "PRAGMA journal_mode=DELETE; CREATE TABLE x(a)"), "");
  auto guarded = Store::open_guarded(dir.path());
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error().message(), "io: guarded records require WAL and full synchronization");
}

// Lowers the synchronous level of every connection opened while it is registered.
int lower_synchronous(sqlite3* db, char**, const sqlite3_api_routines*) {
  // SQLite runs this for each new connection, and the result code decides whether that open goes
  // on: anything but SQLITE_OK fails it.
  return sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
}

TEST(StoreOpen, GuardedOpenRequiresFullSynchronization) {
  TempDir dir;
  Store primary = open_store(dir.path());
  // The primary store is already open, so its connection is not affected. The cast is needed
  // because SQLite takes the entry point as a function without parameters.
  ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(lower_synchronous)), SQLITE_OK);
  auto lowered = Store::open_guarded(dir.path());
  // The hook is process-wide, so it is removed before the next ASSERT, which could leave the test
  // early and let the lowered level reach the connections of later tests.
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(lower_synchronous));
  ASSERT_FALSE(lowered);
  EXPECT_EQ(lowered.error().message(), "io: guarded records require WAL and full synchronization");
  // The same folder now opens, which shows that the synchronous level was the reason for the
  // refusal.
  auto full = Store::open_guarded(dir.path());
  EXPECT_TRUE(full) << full.error().message();
}

// Unlike the plain open, which makes its folder, the guarded open expects one to be there and
// leaves nothing behind when it fails.
TEST(StoreOpen, GuardedOpenOfAMissingFolderFailsWithIo) {
  TempDir dir;
  auto guarded = Store::open_guarded(dir.path() / "missing");
  ASSERT_FALSE(guarded);
  EXPECT_TRUE(guarded.error().is<StoreError::Io>());
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

// A path is not enough to identify a store: in both halves the original path holds a valid store
// again, and the handle still has to notice that it is not the one it opened.
TEST(StoreOpen, GuardedHandleNoticesAReplacedFolderOrDatabase) {
  TempDir dir;
  const fs::path root = dir.path() / "s";
  { Store s = open_store(root); }
  auto guarded = Store::open_guarded(root);
  ASSERT_TRUE(guarded);
  // The open handle follows the folder to its new name, while the old path is taken by a fresh
  // store in the next step.
  fs::rename(root, dir.path() / "moved");
  { Store other = open_store(root); }
  auto e = guarded->verify_location();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "io: store location changed");

  const fs::path root2 = dir.path() / "s2";
  { Store s = open_store(root2); }
  auto guarded2 = Store::open_guarded(root2);
  ASSERT_TRUE(guarded2);
  // The copy has the same bytes but is another file, and the folder stays the same, so this half
  // depends on telling the two database files apart.
  fs::copy_file(root2 / "meta.db", dir.path() / "copy.db");
  fs::rename(dir.path() / "copy.db", root2 / "meta.db");
  auto e2 = guarded2->verify_location();
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().message(), "io: store location changed");
}

// The three values are seconds since 1970, nanoseconds and an offset in seconds. The offset does
// not move the instant: 3600 with an offset of minus five hours is still written as 01:00 UTC.
TEST(RowTime, WritesUtcTimesAndRefusesTimesOutsideItsRange) {
  using vok_core::time::DateTime;
  EXPECT_EQ(row_time(DateTime{0, 0, 0}), "1970-01-01T00:00:00.000000000Z");
  EXPECT_EQ(row_time(DateTime{1, 250000000, 0}), "1970-01-01T00:00:01.250000000Z");
  EXPECT_EQ(row_time(DateTime{253402300799, 999999999, 0}), "9999-12-31T23:59:59.999999999Z");
  // A time carrying another offset is written as the same instant in UTC, so time columns
  // keep sorting as text.
  EXPECT_EQ(row_time(DateTime{0, 0, 7200}), "1970-01-01T00:00:00.000000000Z");
  EXPECT_EQ(row_time(DateTime{3600, 0, -5 * 3600}), "1970-01-01T01:00:00.000000000Z");
  // One second past the last accepted time. A five-digit year would also break the text order, as
  // "10000" sorts before "9999".
  auto far = row_time(DateTime{253402300800, 0, 0});  // 10000-01-01
  ASSERT_FALSE(far);
  EXPECT_TRUE(far.error().is<StoreError::Json>());
  EXPECT_EQ(far.error().message(),
            "json: The year component cannot be formatted into the requested format.");
}

// Rows written within one second list in the order of their times, whatever digits their
// fractions end in.
TEST(RowTime, TextOrderIsTimeOrder) {
  using vok_core::time::DateTime;
  // These times would sort wrongly if trailing zeros were dropped: "05.5Z" comes before "05Z"
  // because '.' is below 'Z', and "05.55Z" before "05.5Z" because '5' is below 'Z'. Nine fixed
  // digits avoid both.
  const DateTime times[] = {
      {5, 0, 0}, {5, 500000000, 0}, {5, 550000000, 0}, {5, 600000000, 0}, {6, 0, 0}};
  // Comparing neighbours is enough, since a strict order between each pair holds for the whole
  // list.
  for (std::size_t i = 1; i < std::size(times); ++i)
    EXPECT_LT(*row_time(times[i - 1]), *row_time(times[i])) << i;
}

TEST(RowTime, AWriteAtATimeWithoutTextFailsAndWritesNothing) {
  TempDir dir;
  using vok_core::time::DateTime;
  // The injected clock returns the first second of the year 10000, which has no row time. Opening
  // still succeeds; the writes are what must fail.
  auto opened = Store::open(dir.path(), {.clock = [] { return DateTime{253402300800, 0, 0}; }});
  ASSERT_TRUE(opened) << opened.error().message();
  auto put = opened->records().put("k", "1", "p", Value(1));
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().is<StoreError::Json>()) << put.error().message();
  EXPECT_FALSE(*opened->records().exists("k", "1"));
  auto event = opened->records().append_event("s", Value(1));
  ASSERT_FALSE(event);
  // A stream without events answers 0, so the failed append has used up no event number.
  EXPECT_EQ(*opened->records().last_event("s"), 0);
  // The error from `put_record` inside the body becomes the result of the whole transaction.
  auto written = opened->records().transact(
      "p", [](records::RecordTransaction& tx) { return tx.put_record("k", "2", Value(2)); });
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is<StoreError::Json>()) << written.error().message();
  // Read through a separate connection, the table is empty, so neither the single put of "1" nor
  // the transaction's "2" left a row.
  EXPECT_TRUE(query(dir.path() / "meta.db", "SELECT * FROM records").empty());
}

}  // namespace
