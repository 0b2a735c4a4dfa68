// The store's write-ahead-log checkpointer (see checkpointer.hpp).
#include "checkpointer.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "vok_os/log.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_store {

namespace {

constexpr std::chrono::milliseconds kFirstRetry{20};
constexpr std::chrono::milliseconds kLastRetry{1000};
// How long the TRUNCATE a commit waits for at the limit waits for another connection's
// reader or writer to finish: a short read or write, not a snapshot held on purpose.
constexpr int kLimitBusyMs = 50;
constexpr int kFrameHeaderBytes = 24;

// The running checkpointers by database file; an entry whose handles all ended is expired.
struct Running {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<Checkpointer>> table;
};

Running& running() {
  static Running* table = new Running();  // lives for the whole process
  return *table;
}

}  // namespace

Checkpointer::Checkpointer(Settings settings, sqlite::Database db)
    : settings_(std::move(settings)), db_(std::move(db)) {}

StoreResult<std::shared_ptr<Checkpointer>> Checkpointer::shared(Settings settings) {
  Running& table = running();
  std::lock_guard lock(table.mutex);
  if (auto it = table.table.find(settings.database); it != table.table.end())
    if (auto held = it->second.lock()) return held;
  const std::string key = settings.database;
  auto made = VOK_TRY(start(std::move(settings)));
  std::erase_if(table.table, [](const auto& entry) { return entry.second.expired(); });
  table.table[key] = made;
  return made;
}

StoreResult<std::shared_ptr<Checkpointer>> Checkpointer::start(Settings settings) {
  auto db = VOK_TRY(sqlite::Database::open(settings.database, settings.flags));
  VOK_TRY(db.exec(fmt::format("PRAGMA synchronous={}", settings.synchronous)));
  // A connection checkpoints only once it has opened the log, which its first read does;
  // reading the header's cookie needs no schema.
  VOK_TRY(db.exec("PRAGMA schema_version"));
  // Never waits for a lock: a TRUNCATE that finds the write lock or a reader busy gives up
  // at once and is tried again later (a PASSIVE checkpoint never waits anyway).
  (void)sqlite3_busy_timeout(db.handle(), 0);  // cannot fail on an open connection
  std::shared_ptr<Checkpointer> made(new Checkpointer(std::move(settings), std::move(db)));
  // A log this connection begins again (start_over) is cut back as the attached ones' are.
  made->limit_file(made->db_);
  made->thread_ = vok_os::sync::spawn_named("vok-checkpoint", [self = made.get()] { self->run(); });
  return made;
}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Checkpointer::attach(sqlite::Database& db) {
  // The automatic checkpoint is itself a WAL hook: turning it off and setting ours replaces
  // it; both calls only set the connection's callback and cannot fail.
  (void)sqlite3_wal_autocheckpoint(db.handle(), 0);
  (void)sqlite3_wal_hook(db.handle(), &Checkpointer::on_commit, this);
  limit_file(db);
}

void Checkpointer::limit_file(sqlite::Database& db) const {
  // The file of a log that started over is cut back to the limit at its first commit. The
  // page size is the database's, read from its header by the open.
  sqlite3_stmt* st = nullptr;
  int page = 4096;
  if (sqlite3_prepare_v2(db.handle(), "PRAGMA page_size", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    page = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  const long long bytes = 32 + static_cast<long long>(limit_pages()) * (page + kFrameHeaderBytes);
  (void)db.exec(fmt::format("PRAGMA journal_size_limit={}", bytes));  // sets a number only
}

// Called by SQLite after each commit on an attached connection, with the log's page count,
// on the committing thread: it notes the report, and at the log's limit it waits for the
// thread's TRUNCATE (see the header).
int Checkpointer::on_commit(void* self, sqlite3*, const char*, int pages) {
  auto* c = static_cast<Checkpointer*>(self);
  c->commits_.fetch_add(1, std::memory_order_relaxed);
  if (pages < c->settings_.threshold) {
    if (!c->armed_.exchange(true)) {
      { std::lock_guard lock(c->mutex_); }  // the thread is waiting, or sees the flag
      c->wake_.notify_one();
    }
    return SQLITE_OK;
  }
  std::unique_lock lock(c->mutex_);
  ++c->counts_.reported;
  c->armed_.store(true);
  if (pages >= c->limit_pages() && pages >= c->limit_floor_ && !c->held_ && !c->stop_) {
    ++c->counts_.limited;
    const std::uint64_t ticket = ++c->limit_asked_;
    c->wake_.notify_one();
    c->done_.wait(lock, [&] { return c->stop_ || c->held_ || c->limit_answered_ >= ticket; });
    return SQLITE_OK;
  }
  if (c->pending_) return SQLITE_OK;
  c->pending_ = true;
  lock.unlock();
  c->wake_.notify_one();
  return SQLITE_OK;
}

Checkpointer::Counts Checkpointer::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

bool Checkpointer::wait_until(const std::function<bool(const Counts&)>& done,
                              std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return done_.wait_for(lock, limit, [&] { return done(counts_); });
}

void Checkpointer::hold() {
  std::unique_lock lock(mutex_);
  held_ = true;
  done_.wait(lock, [&] { return !busy_; });
}

void Checkpointer::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  wake_.notify_one();
}

void Checkpointer::run() {
  std::unique_lock lock(mutex_);
  const auto limit_asked = [&] { return !held_ && limit_asked_ > limit_answered_; };
  for (;;) {
    if (retry_.count() > 0) {
      // A round left pages behind, or commits came in during it: go again after the
      // back-off. Reports do not hurry it: amid a burst of commits every round would copy
      // only the last few pages, with two syncs of its own beside the commits' syncs. A
      // commit waiting at the limit does.
      (void)wake_.wait_for(lock, retry_, [&] { return stop_ || limit_asked(); });
    }
    Cause cause = Cause::reported;
    for (;;) {
      if (stop_) break;
      if (limit_asked()) {
        cause = Cause::limit;
        break;
      }
      if (!held_ && (pending_ || retry_.count() > 0)) break;
      if (held_ || !armed_.load()) {
        wake_.wait(lock);
        continue;
      }
      // Armed: wait for a pause of the commits.
      const std::uint64_t before = commits_.load();
      if (wake_.wait_for(lock, settings_.idle,
                         [&] { return stop_ || held_ || pending_ || limit_asked(); }))
        continue;
      if (commits_.load() == before) {
        cause = Cause::idle;
        break;
      }
    }
    if (stop_) break;
    const std::uint64_t answering = limit_asked_;
    if (cause != Cause::idle) pending_ = false;
    // Disarmed before the round: a commit during it arms again.
    if (cause == Cause::idle) armed_.store(false);
    busy_ = true;
    const std::uint64_t seen = counts_.reported;
    lock.unlock();
    const Round made = round(cause);
    lock.lock();
    busy_ = false;
    ++counts_.runs;
    counts_.seen = seen;
    counts_.truncates += made.truncated ? 1 : 0;
    counts_.emptied += made.emptied ? 1 : 0;
    counts_.begun_again += made.begun_again ? 1 : 0;
    counts_.idle += cause == Cause::idle ? 1 : 0;
    counts_.log_pages = made.log_pages;
    counts_.copied_pages = made.copied_pages;
    const bool complete = made.log_pages <= made.copied_pages;
    if (complete) ++counts_.complete;
    if (cause == Cause::limit) {
      limit_answered_ = answering;
      counts_.gave_way += made.emptied ? 0 : 1;
      // Busy all the same (a reader keeps an older snapshot): the log grows to twice its
      // size before a commit waits again.
      limit_floor_ = made.emptied ? 0 : 2 * std::max(made.log_pages, limit_pages());
    }
    // An idle TRUNCATE that found the log busy is tried at the next pause.
    if (cause == Cause::idle && !made.emptied && made.log_pages > 0) armed_.store(true);
    // A commit that reported during the round began its transaction before the copy was
    // whole, so it appended to the log instead of starting it over: the log is still past
    // the threshold. Chasing each such commit with a round of two syncs would only add
    // syncs amid a burst; the back-off waits for the burst to pause.
    if (cause == Cause::idle || (complete && !pending_)) {
      retry_ = std::chrono::milliseconds(0);
    } else {
      retry_ = retry_.count() == 0 ? kFirstRetry : std::min(retry_ * 2, kLastRetry);
    }
    done_.notify_all();
  }
  lock.unlock();
  // The last copy before the connection closes; when it is the last one on the file, the
  // close checkpoints what is left and removes the log, as SQLite does for every last close.
  int log = 0;
  int copied = 0;
  (void)sqlite3_wal_checkpoint_v2(db_.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
  db_ = sqlite::Database();
}

Checkpointer::Round Checkpointer::round(Cause cause) {
  Round made;
  int rc = sqlite3_wal_checkpoint_v2(db_.handle(), "main", SQLITE_CHECKPOINT_PASSIVE,
                                     &made.log_pages, &made.copied_pages);
  // Every frame copied, the log is started over where it lies rather than cut to nothing, or
  // left for the next commit to start over (see the header). A commit waiting at the limit
  // asked for a TRUNCATE instead.
  if (rc == SQLITE_OK && cause != Cause::limit && made.log_pages > 0 &&
      made.copied_pages >= made.log_pages && start_over()) {
    made.log_pages = 0;
    made.copied_pages = 0;
    made.emptied = true;
    made.begun_again = true;
    return made;
  }
  const bool truncate = cause == Cause::reported
                            ? made.log_pages > made.copied_pages && made.log_pages >= limit_pages()
                            : made.log_pages > 0;
  if (rc == SQLITE_OK && truncate) {
    made.truncated = true;
    if (cause == Cause::limit) (void)sqlite3_busy_timeout(db_.handle(), kLimitBusyMs);
    rc = sqlite3_wal_checkpoint_v2(db_.handle(), "main", SQLITE_CHECKPOINT_TRUNCATE,
                                   &made.log_pages, &made.copied_pages);
    if (cause == Cause::limit) (void)sqlite3_busy_timeout(db_.handle(), 0);
    made.emptied = rc == SQLITE_OK;
  }
  // Busy: another checkpoint holds the file's checkpoint lock, or the TRUNCATE found the
  // write lock or a reader taken; the counts SQLite gave still say what is left.
  if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY) {
    if (rc != last_error_)
      vok_os::log::warn("vok_store", fmt::format("checkpoint of {} failed: {}", settings_.database,
                                                 sqlite3_errmsg(db_.handle())));
    made.log_pages = std::max(made.log_pages, 1);
    made.copied_pages = 0;  // try again later
  }
  last_error_ = rc;
  return made;
}

bool Checkpointer::start_over() {
  sqlite3* db = db_.handle();
  // The log's frames after this connection's commit, as its WAL hook reports them.
  int frames = -1;
  (void)sqlite3_wal_hook(
      db,
      [](void* out, sqlite3*, const char*, int pages) {
        *static_cast<int*>(out) = pages;
        return SQLITE_OK;
      },
      &frames);
  // The commit itself need not be durable (it changes nothing); the new header's sync, which
  // SQLite makes before any frame can overwrite an old one, stays at every level but OFF.
  const int level = std::min(settings_.synchronous, 1);
  bool begun = sqlite3_exec(db, fmt::format("PRAGMA synchronous={}", level).c_str(), nullptr,
                            nullptr, nullptr) == SQLITE_OK &&
               sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  bool committed = false;
  if (begun) {
    // Read inside the write transaction, so that no other commit changes it in between.
    sqlite3_stmt* st = nullptr;
    std::int64_t version = 0;
    bool read = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW;
    if (read) version = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    committed = read &&
                sqlite3_exec(db, fmt::format("PRAGMA user_version={}", version).c_str(), nullptr,
                             nullptr, nullptr) == SQLITE_OK &&
                sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!committed && sqlite3_get_autocommit(db) == 0)
      (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  (void)sqlite3_exec(db, fmt::format("PRAGMA synchronous={}", settings_.synchronous).c_str(),
                     nullptr, nullptr, nullptr);
  (void)sqlite3_wal_hook(db, nullptr, nullptr);
  // One frame: the log began again with this commit. More: a reader kept the old frames in
  // use, so the commit was appended after them and the log is as long as before.
  return committed && frames == 1;
}

}  // namespace vok_store
