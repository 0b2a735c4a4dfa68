// Opening a store folder: the primary open (creates and migrates) and the guarded open
// (creates nothing, proves the folder's identity), the sweep of stale temporary blobs, the
// handle's location checks, and the text index facet (its adds keep the index folder
// owner-only, as the open does).
//
// Each handle's connection is attached to the process's checkpointer of its database
// (checkpointer.hpp) before the opening's first commit: no commit of a handle checkpoints the
// write-ahead log itself.
//
// Any failing step of either open returns its error and leaves nothing open; files already
// made (the objects folder, a created meta.db, runtime.lock) stay.
//
// The folder holds every conversation and tool output, so it is the user's alone: the
// primary open creates it 0700 and its files 0600 (meta.db exists before SQLite opens it, so
// its journal files take the same mode). A folder that other users could enter is made
// owner-only at open, everything in it too, with a log line.
#include "vok_store/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "checkpointer.hpp"
#include "connection.hpp"
#include "row.hpp"
#include "row_time.hpp"
#include "schema.hpp"
#include "store_access.hpp"
#include "store_paths.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/log.hpp"
#include "vok_store/index/search_index.hpp"
#include "vok_store/store_location.hpp"
#include "vok_store/writer_lock.hpp"

namespace vok_store {

namespace {

namespace fs = std::filesystem;

constexpr int kPrimaryFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kGuardedFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;

// Temporary blobs older than this are left over from a crash.
constexpr auto kStaleTemporary = std::chrono::seconds(3600);

// Removes temporary blob files ("<address>.tmp...") modified more than an hour ago. Never
// fails: an unreadable folder skips the sweep, an unreadable or busy entry is skipped.
void sweep_stale_temporaries(const fs::path& objects) {
  std::error_code ec;
  fs::directory_iterator it(objects, ec);
  if (ec) return;
  const auto now = std::chrono::system_clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    const std::string ext = path.extension().string();  // ".tmp47-3"
    if (ext.size() < 4 || ext.compare(1, 3, "tmp") != 0) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified > now) continue;
    if (now - modified > kStaleTemporary) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }
}

// Takes the group and other bits off `path` (never following a link); whether it changed.
bool owner_only_mode(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0) return false;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return false;
  return ::chmod(path.c_str(), st.st_mode & 07700) == 0;
}

// Makes `root` a folder only its owner may enter: created 0700 (its missing parents with
// ordinary modes); an existing one open to others is tightened with everything in it, and a
// log line says so. The SQLite files, the lock files and the index folder are made
// owner-only on every open: a copy or a restore may have widened them.
StoreResult<void> make_private(const fs::path& given) {
  const fs::path root = given.has_filename() ? given : given.parent_path();  // "a/b/" is "a/b"
  std::error_code ec;
  if (root.has_parent_path()) fs::create_directories(root.parent_path(), ec);
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(StoreError(vok_os::IoError::last_os_error()));
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0)
    return std::unexpected(StoreError(vok_os::IoError::last_os_error()));
  if ((st.st_mode & 077) != 0 && ::getuid() == st.st_uid) {
    std::uint64_t changed = 0;
    if (::chmod(root.c_str(), st.st_mode & 07700) == 0) ++changed;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (owner_only_mode(it->path())) ++changed;
    vok_os::log::warn("vok_store",
                      fmt::format("the store folder {} was open to other users (mode {:04o}): it "
                                  "and what it holds are now owner-only ({} entries changed)",
                                  root.string(), st.st_mode & 07777, changed));
  }
  for (const char* name : {"meta.db", "meta.db-wal", "meta.db-shm", "runtime.lock",
                           "workspace.fence", "index", "objects", "workspaces"})
    (void)owner_only_mode(root / name);
  if (::mkdir((root / "objects").c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(StoreError(vok_os::IoError::last_os_error()));
  const int db =
      ::open((root / "meta.db").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (db < 0) return std::unexpected(StoreError(vok_os::IoError::last_os_error()));
  ::close(db);
  return {};
}

// Whether `folder` holds anything.
bool holds_entries(const fs::path& folder) {
  std::error_code ec;
  const fs::directory_iterator it(folder, ec);
  return !ec && it != fs::directory_iterator();
}

// A folder whose database is missing or empty while its objects or its index hold records
// lost its conversations' database: opening it would make a new, empty store over them.
StoreResult<void> refuse_lost_database(const fs::path& root) {
  std::error_code ec;
  const auto size = fs::file_size(root / "meta.db", ec);
  if (!ec && size > 0) return {};
  const auto wal = fs::file_size(root / "meta.db-wal", ec);
  if (!ec && wal > 0) return {};  // the database's pages are still in its log
  if (!holds_entries(root / "objects") && !holds_entries(root / "index")) return {};
  return std::unexpected(StoreError::io(
      vok_os::IoErrorKind::invalid_data,
      fmt::format("the store folder {} holds stored objects or a search index but its database "
                  "meta.db is missing or empty; VOK does not open it as a new, empty store: "
                  "put meta.db back from a backup, or move the folder away to start afresh",
                  root.string())));
}

// The index folder and its files, made owner-only (the index makes them with ordinary modes).
void private_index(const fs::path& folder) {
  (void)owner_only_mode(folder);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    (void)owner_only_mode(it->path());
}

StoreResult<sqlite::Database> open_database(const fs::path& path, int flags) {
  return VOK_TRY(sqlite::Database::open(path.string(), flags));
}

StoreResult<void> run_batch(sqlite::Database& db, const std::vector<std::string_view>& batch) {
  std::string sql;
  for (std::string_view statement : batch) {
    sql.append(statement);
    sql.append(";\n");
  }
  VOK_TRY(db.exec(sql));
  return {};
}

// The connection's `PRAGMA synchronous` level.
StoreResult<int> sync_level(sqlite::Database& db) {
  auto level = VOK_TRY(prepare(db, "PRAGMA synchronous"));
  const bool row = VOK_TRY(step(level));
  return row ? static_cast<int>(level.int64(0)) : 2;
}

// The checkpointer of `database` (a canonical path), with `db` attached to it; a new one syncs
// at `db`'s level.
StoreResult<std::shared_ptr<Checkpointer>> attach_checkpointer(sqlite::Database& db,
                                                               const fs::path& database, int flags,
                                                               int pages) {
  auto checkpointer = VOK_TRY(Checkpointer::shared({.database = database.string(),
                                                    .flags = flags,
                                                    .synchronous = VOK_TRY(sync_level(db)),
                                                    .threshold = std::max(pages, 1)}));
  checkpointer->attach(db);
  return checkpointer;
}

// The full-text index of the primary open; none (with a warning) when it cannot be opened.
std::shared_ptr<index::SearchIndex> open_search_index(const fs::path& folder) {
  auto opened = index::SearchIndex::open(folder);
  if (!opened) {
    vok_os::log::warn("vok_store",
                      fmt::format("search index unavailable: {}", opened.error().message));
    return nullptr;
  }
  return std::make_shared<index::SearchIndex>(std::move(*opened));
}

// The schema and every migration in one transaction: a fresh store is made with one commit,
// and a failure leaves the database as it was.
StoreResult<void> make_schema(sqlite::Database& db) {
  return immediate(db, [&]() -> StoreResult<void> {
    VOK_TRY(drop_older_field_indexes(db));
    VOK_TRY(run_batch(db, main_schema()));
    VOK_TRY(migrate_research_state(db));
    for (Migration m : record_guard_migrations()) VOK_TRY(m(db));
    return migrate(db);
  });
}

// Whether the store's database was never written: the empty file the open makes, no log.
bool never_written(const fs::path& root) {
  std::error_code ec;
  const auto size = fs::file_size(root / "meta.db", ec);
  if (ec || size > 0) return false;
  const auto wal = fs::file_size(root / "meta.db-wal", ec);
  return ec || wal == 0;
}

// A store's first database, made whole under another name and put in place by a rename:
// written with SQLite's own syncs off (the file is nobody's until the rename), then synced
// once and renamed over the empty file. A power loss at any point leaves the empty file (the
// next start makes the database again) or the whole schema, never a half-made database.
// The folder is not synced here: until something is committed the rename may be lost at no
// cost (the empty file is made again), and the first commit syncs the folder before it is
// done, since SQLite syncs the folder of a write-ahead log it opened at the log's first sync.
// So it costs one sync, where switching the empty file to the write-ahead log and committing
// the schema in place cost seven.
StoreResult<void> make_first_database(const fs::path& root) {
  const fs::path made = root / "meta.db.new";
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ignored;
    fs::remove(made.string() + suffix, ignored);  // a crash's leftovers: the writer lock is ours
  }
  // Made owner-only before SQLite opens it, so that its log takes the same mode.
  const int fd = ::open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(StoreError(vok_os::IoError::last_os_error()));
  ::close(fd);
  {
    auto db = VOK_TRY(open_database(made, kPrimaryFlags));
    VOK_TRY(db.exec("PRAGMA synchronous=OFF"));
    VOK_TRY(run_batch(db, schema_pragmas()));
    VOK_TRY(make_schema(db));
  }  // the close moves the log into the file and removes it
  {
    const auto file = VOK_TRY(vok_os::fs::File::open(made, O_RDONLY | O_NOFOLLOW));
    VOK_TRY(file.sync_data());
  }
  if (::rename(made.c_str(), (root / "meta.db").c_str()) != 0)
    return std::unexpected(StoreError(vok_os::IoError::last_os_error()));
  return {};
}

// A facet is a pointer to its store and nothing more: the accessors make one per call.
template <class... Facet>
constexpr bool all_light = ((sizeof(Facet) == sizeof(const Store*) &&
                             std::is_trivially_copyable_v<Facet>)&&...);
static_assert(all_light<Blobs, TextIndex, ProjectRecords, ResearchRecords, MemoryRecords,
                        InvocationRecords, SessionRecords, TypedRecords, GuardedRecords>);

}  // namespace

Store::Store() : clock_(&vok_core::time::DateTime::now) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

StoreResult<Store> Store::open(const fs::path& root, OpenOptions options) {
  VOK_TRY(refuse_nul(root));
  VOK_TRY(refuse_lost_database(root));
  Store store;
  if (options.clock) store.clock_ = std::move(options.clock);
  VOK_TRY(make_private(root));
  store.writer_ = VOK_TRY(writer::acquire(root));
  sweep_stale_temporaries(root / "objects");
  // A database never written is made whole first; one made just now has nothing to migrate.
  const bool first = never_written(root);
  if (first) VOK_TRY(make_first_database(root));
  auto db = VOK_TRY(open_database(root / "meta.db", kPrimaryFlags));
  VOK_TRY(run_batch(db, schema_pragmas()));
  auto checkpointer =
      VOK_TRY(attach_checkpointer(db, store.writer_->root() / "meta.db",
                                  kPrimaryFlags & ~SQLITE_OPEN_CREATE, options.checkpoint_pages));
  // Made now so that a failing step below closes the connection before the checkpointer.
  const int level = VOK_TRY(sync_level(db));
  store.connection_ = std::make_unique<Connection>(std::move(db), std::move(checkpointer),
                                                   store.writer_->root() / "meta.db", level);
  if (!first) {
    auto held = store.connection_->lock();
    VOK_TRY(make_schema(held.db()));
  }
  store.root_ = root;
  // Last: a store without its index still works, so a failure here only warns.
  store.index_ = open_search_index(root / "index");
  private_index(root / "index");
  return store;
}

StoreResult<Store> Store::open_guarded(const fs::path& root, OpenOptions options) {
  VOK_TRY(refuse_nul(root));
  Store store;
  if (options.clock) store.clock_ = std::move(options.clock);
  const fs::path canonical = VOK_TRY(vok_os::dirs::canonicalize(root));
  store.writer_ = VOK_TRY(writer::acquire(canonical));
  auto folder = VOK_TRY(vok_os::fs::File::open(canonical, O_RDONLY | O_DIRECTORY));
  const DatabaseIdentity identity = VOK_TRY(StoreLocation::database_identity(folder));
  auto db = VOK_TRY(open_database(canonical / "meta.db", kGuardedFlags));
  // Its statement journals in memory, as on the primary's connection (`schema_pragmas`): a
  // guarded write that replaces a large record journals every page it changes, and past
  // 64 KiB SQLite spilled that journal into a temporary file made, written and removed for
  // each such statement.
  VOK_TRY(db.exec("PRAGMA temp_store=MEMORY"));
  // Its reads through the same map of the database as the primary's: a design edit reads its
  // large records a few times over, each page otherwise a system call of its own.
  VOK_TRY(db.exec("PRAGMA mmap_size=268435456"));
  auto location = std::make_unique<StoreLocation>(identity, std::move(folder));
  auto check = [&]() -> StoreResult<void> {
    VOK_TRY(location->verify(canonical));
    return StoreLocation::verify_connection(db);
  };
  VOK_TRY(check());
  {
    auto st = VOK_TRY(prepare(db, "PRAGMA journal_mode"));
    const bool row = VOK_TRY(step(st));
    const bool wal = row && st.text(0) == "wal";
    auto sync = VOK_TRY(prepare(db, "PRAGMA synchronous"));
    const bool sync_row = VOK_TRY(step(sync));
    if (!wal || !sync_row || sync.int64(0) < 2)
      return std::unexpected(StoreError::io(
          vok_os::IoErrorKind::other, "guarded records require WAL and full synchronization"));
  }
  auto checkpointer = VOK_TRY(
      attach_checkpointer(db, canonical / "meta.db", kGuardedFlags, options.checkpoint_pages));
  const int level = VOK_TRY(sync_level(db));
  store.connection_ = std::make_unique<Connection>(std::move(db), std::move(checkpointer),
                                                   canonical / "meta.db", level);
  {
    auto held = store.connection_->lock();
    VOK_TRY(location->verify(canonical));
    VOK_TRY(StoreLocation::verify_connection(held.db()));
  }
  store.root_ = canonical;
  store.location_ = std::move(location);
  return store;
}

StoreResult<std::string> Store::now_text() const {
  return row_time(clock_());
}

StoreResult<void> Store::verify_location() const {
  if (!location_)
    return std::unexpected(
        StoreError::io(vok_os::IoErrorKind::other, "store has no location guard"));
  VOK_TRY(location_->verify(root_));
  auto held = connection_->lock();
  return StoreLocation::verify_connection(held.db());
}

StoreResult<void> Store::verify_connection_location() const {
  auto held = connection_->lock();
  return StoreLocation::verify_connection(held.db());
}

Connection& StoreAccess::connection(const Store& s) {
  return *s.connection_;
}

const fs::path& StoreAccess::root(const Store& s) {
  return s.root_;
}

const Clock& StoreAccess::clock(const Store& s) {
  return s.clock_;
}

StoreResult<std::string> StoreAccess::now_text(const Store& s) {
  return s.now_text();
}

std::uint64_t StoreAccess::identity(const Store& s) {
  return s.identity_;
}

StoreResult<vok_os::fs::File> StoreAccess::try_workspace_fence(const Store& s) {
  return s.try_workspace_fence();
}

const StoreLocation* StoreAccess::location(const Store& s) {
  return s.location_.get();
}

// The index is an accessory: an add that fails is logged and dropped (the artifact itself is
// already stored by the caller), and a search that fails gives no hits.
const index::SearchIndex* StoreAccess::search_index(const Store& s) {
  return s.index_.get();
}

bool TextIndex::available() const {
  return StoreAccess::search_index(*store_) != nullptr;
}

void TextIndex::add(std::string_view project_id, std::string_view artifact_id,
                    std::string_view name, std::string_view kind, std::string_view body) const {
  const index::SearchIndex* index = StoreAccess::search_index(*store_);
  if (!index) return;
  if (auto added = index->add(project_id, artifact_id, name, kind, body); !added)
    vok_os::log::warn("vok_store", fmt::format("indexing failed: {}", added.error().message));
  private_index(StoreAccess::root(*store_) /
                "index");  // the index makes some of its files only when first needed
}

std::vector<index::Hit> TextIndex::search(std::string_view project_id, std::string_view query,
                                          std::size_t limit) const {
  const index::SearchIndex* index = StoreAccess::search_index(*store_);
  if (!index) return {};
  auto hits = index->search(project_id, query, limit);
  return hits ? std::move(*hits) : std::vector<index::Hit>{};
}

}  // namespace vok_store
