// Opening a store folder: the primary open (creates and migrates) and the guarded open
// (creates nothing, proves the folder's identity), the sweep of stale temporary blobs, and
// the handle's location checks.
//
// Any failing step of either open returns its error and leaves nothing open; files already
// made (the objects folder, a created meta.db, runtime.lock) stay.
#include "vok_store/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "connection.hpp"
#include "row.hpp"
#include "row_time.hpp"
#include "schema.hpp"
#include "store_paths.hpp"
#include "vok_os/dirs.hpp"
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

StoreError io_of(const std::error_code& ec) {
  return StoreError(vok_os::IoError::from_errno(ec.value()));
}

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

}  // namespace

Store::Store() : clock_(&vok_core::time::DateTime::now) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

StoreResult<Store> Store::open(const fs::path& root, OpenOptions options) {
  VOK_TRY(refuse_nul(root));
  Store store;
  if (options.clock) store.clock_ = std::move(options.clock);
  std::error_code ec;
  fs::create_directories(root / "objects", ec);
  if (ec) return std::unexpected(io_of(ec));
  store.writer_ = VOK_TRY(writer::acquire(root));
  sweep_stale_temporaries(root / "objects");
  auto db = VOK_TRY(open_database(root / "meta.db", kPrimaryFlags));
  VOK_TRY(run_batch(db, main_schema()));
  VOK_TRY(migrate_research_state(db));
  for (Migration m : record_guard_migrations()) VOK_TRY(m(db));
  VOK_TRY(migrate(db));
  store.root_ = root;
  store.connection_ = std::make_unique<Connection>(std::move(db));
  store.index_ = open_search_index(root / "index");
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
  VOK_TRY(check());
  store.root_ = canonical;
  store.connection_ = std::make_unique<Connection>(std::move(db));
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

// The index is an accessory: an add that fails is logged and dropped (the artifact itself is
// already stored by the caller), and a search that fails gives no hits.
void Store::index_text(std::string_view project_id, std::string_view artifact_id,
                       std::string_view name, std::string_view kind, std::string_view body) const {
  if (!index_) return;
  if (auto added = index_->add(project_id, artifact_id, name, kind, body); !added)
    vok_os::log::warn("vok_store", fmt::format("indexing failed: {}", added.error().message));
}

std::vector<index::Hit> Store::search(std::string_view project_id, std::string_view query,
                                      std::size_t limit) const {
  if (!index_) return {};
  auto hits = index_->search(project_id, query, limit);
  return hits ? std::move(*hits) : std::vector<index::Hit>{};
}

}  // namespace vok_store
