// Record store benchmarks.
//   (a) one record put and get through the store against the same prepared INSERT / SELECT
//       of the same JSON text on a raw SQLite connection to a database of the same schema;
//   (b) invocation create plus transition per tool call with 10k and 100k invocations
//       already in the project (should stay flat);
//   (c) full-text search (see the full-text section below);
//   (d) blob put throughput against a plain write + fsync of the same bytes.
// Run with --benchmark_enable_random_interleaving=true --benchmark_repetitions=8: disk
// latency drifts, and interleaving lets the drift fall on both sides of a comparison alike.
// Times and rates are wall-clock: the work waits on the disk more than it computes.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "row_time.hpp"  // the store's own time text, as its writes make it
#include "vok_core/json/codec.hpp"
#include "vok_store/store.hpp"

namespace {

namespace fs = std::filesystem;
using vok_core::json::Value;

struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "vok-bench-store-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

const Value& record_value() {
  static const Value v = Value{{"id", "task-1"},
                               {"state", "running"},
                               {"title", "Summarise the quarterly report"},
                               {"updated_ms", 1700000000000},
                               {"tags", {"a", "b", "c"}}};
  return v;
}

// ---- (a) record put and get ----

void BM_StorePutGetRecord(benchmark::State& state) {
  Folder dir;
  auto store = vok_store::Store::open(dir.path);
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string id = std::to_string(n++ % 1000);
    if (!store->records().put("task", id, "project", record_value())) state.SkipWithError("put");
    auto got = store->records().get("task", id);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_StorePutGetRecord)->UseRealTime();

void BM_RawSqlitePutGetRecord(benchmark::State& state) {
  Folder dir;
  // The store's own database file (schema, indexes and record-watch triggers), written
  // through a bare connection with the store's settings and statements prepared once.
  { auto store = vok_store::Store::open(dir.path); }
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir.path / "meta.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                  nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
  sqlite3_stmt* put = nullptr;
  sqlite3_prepare_v3(db,
                     "INSERT OR REPLACE INTO records(kind, id, scope, updated_at, json) "
                     "VALUES(?1, ?2, ?3, ?4, ?5)",
                     -1, SQLITE_PREPARE_PERSISTENT, &put, nullptr);
  sqlite3_stmt* get = nullptr;
  sqlite3_prepare_v3(db, "SELECT json FROM records WHERE kind=?1 AND id=?2", -1,
                     SQLITE_PREPARE_PERSISTENT, &get, nullptr);
  if (!put || !get) state.SkipWithError(sqlite3_errmsg(db));
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string id = std::to_string(n++ % 1000);
    // The same work the store does per call: the time text and the compact JSON.
    const std::string now = *vok_store::row_time(vok_core::time::DateTime::now());
    const std::string json = vok_core::json::dump(record_value());
    sqlite3_bind_text(put, 1, "task", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(put, 2, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(put, 3, "project", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(put, 4, now.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(put, 5, json.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(put) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_reset(put);
    sqlite3_bind_text(get, 1, "task", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(get, 2, id.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(get) == SQLITE_ROW) {
      auto v = vok_core::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(get, 0)));
      benchmark::DoNotOptimize(v);
    }
    sqlite3_reset(get);
  }
  sqlite3_finalize(put);
  sqlite3_finalize(get);
  sqlite3_close(db);
}
BENCHMARK(BM_RawSqlitePutGetRecord)->UseRealTime();

// ---- (b) invocation create and transition with a populated project ----

vok_core::Invocation invocation(std::int64_t n) {
  auto inv = vok_core::Invocation::create("files.read", vok_core::RiskTier::Read,
                                          Value{{"path", "src/main.cpp"}});
  inv.id = vok_core::InvocationId("call-" + std::to_string(n));
  inv.work = "turn-" + std::to_string(n / 40);
  return inv;
}

void BM_InvocationCreateAndTransition(benchmark::State& state) {
  Folder dir;
  auto store = vok_store::Store::open(dir.path);
  const std::int64_t existing = state.range(0);
  // Fill the project in one transaction per 10k rows through the raw file (fast set-up).
  {
    sqlite3* db = nullptr;
    sqlite3_open((dir.path / "meta.db").c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO invocations(project_id,id,action,status,created_at,json,"
                       "output_len) VALUES('p',?1,'files.read','ok',?2,?3,4)",
                       -1, &st, nullptr);
    for (std::int64_t i = 0; i < existing; ++i) {
      auto inv = invocation(1000000 + i);
      inv.mark_ok(Value("done"));
      const std::string json = *vok_core::json::to_text(inv);
      const std::string at = *vok_store::row_time(inv.created_at);
      sqlite3_bind_text(st, 1, inv.id.str().c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, at.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, json.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    auto inv = invocation(n++);
    if (!store->invocations().create("p", inv)) state.SkipWithError("create");
    auto done = inv;
    done.mark_ok(Value{{"bytes", 120}});
    auto ok = store->invocations().transition("p", inv, done);
    if (!ok || !*ok) state.SkipWithError("transition");
  }
}
BENCHMARK(BM_InvocationCreateAndTransition)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// ---- (c) full-text search ----
// (The full-text index benchmarks join here.)

// ---- (d) blob put throughput ----

void BM_StorePutBlob(benchmark::State& state) {
  Folder dir;
  auto store = vok_store::Store::open(dir.path);
  std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::memcpy(bytes.data(), &n, sizeof n);  // new content each time
    ++n;
    if (!store->blobs().put(bytes)) state.SkipWithError("put_blob");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StorePutBlob)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PlainWriteFsync(benchmark::State& state) {
  Folder dir;
  std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::memcpy(bytes.data(), &n, sizeof n);
    const fs::path p = dir.path / std::to_string(n++);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      state.SkipWithError("write");
    ::fsync(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PlainWriteFsync)
    ->Arg(4096)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
