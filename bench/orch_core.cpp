// The orchestrator core under a busy multi-agent run, on a store on disk (WAL mode):
//   (a) `emit` of agent events (a tool result each, stored) by 4 emitting threads (and by one,
//       for the disk's floor: every transaction is flushed) with 8
//       subscribers draining the live feed on threads of their own: events per second, and
//       the per-emit p50, p99 and max (targets: at least 5,000 events/s, p99 <= 1 ms);
//   (b) `reserve_execution` of a fresh task while a second process writes to the same
//       database (a transaction every millisecond): per-reservation p50, p99 and max (target
//       p99 <= 5 ms), and how many failed because the database stayed locked past the store's
//       busy timeout;
//   (c) in both, the longest time any caller held the core's state mutex (`hold_max_us`); (b)
//       also starts as many tasks, whose start holds it across the reservation.
// The second process is this program again (`--write <meta.db>`), writing through SQLite
// directly: the store's single-writer lock keeps a second store handle of another process
// off the folder, while the database lock it contends for is the same.
// Run: build/default/bench/vok_bench_orch_core --benchmark_repetitions=3
// Times are wall-clock: the appends wait on the disk.
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"
#include "vok_test/temp_dir.hpp"

extern char** environ;

namespace {

using namespace vok_orchestrate;
using Clock = std::chrono::steady_clock;

struct Folder {
  vok_test::TempDir dir;
  std::shared_ptr<vok_store::Store> store;
  core::Handle core;

  Folder() {
    auto opened = vok_store::Store::open(dir.path());
    if (!opened) std::abort();
    store = std::make_shared<vok_store::Store>(std::move(*opened));
    auto engine = std::make_shared<const vok_runtime::engine::Engine>(
        vok_runtime::engine::Engine::create(store, vok_tools::Registry()));
    auto made = core::Inner::make(core::CoreSettings{
        .engine = engine,
        .project = "p",
        .driver = [](core::Handle, std::string, std::optional<core::ExecutionLease>) {}});
    if (!made) std::abort();
    core = std::move(*made);
  }
};

void report(benchmark::State& state, std::vector<double> micros, const core::Inner& core) {
  std::ranges::sort(micros);
  auto at = [&](double q) {
    if (micros.empty()) return 0.0;
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = at(1.0);
  state.counters["hold_max_us"] =
      std::chrono::duration<double, std::micro>(core.live().longest_hold()).count();
}

record::TaskRecord bench_task(std::string id) {
  record::TaskRecord t = record::TaskRecord::queued(
      std::move(id), "p", "writer", spec::TaskSpec("write it"), record::Origin::external(), {}, {});
  t.submission = "s";
  t.created_ms = 1;
  return t;
}

// (a) state.range(0) events in all, from state.range(1) threads, to 8 subscribers.
void BM_EmitAgentEvents(benchmark::State& state) {
  const auto total = static_cast<std::size_t>(state.range(0));
  const int kEmitters = static_cast<int>(state.range(1));
  constexpr int kSubscribers = 8;
  std::vector<double> micros;
  double per_second = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Folder folder;
    for (int t = 0; t < kEmitters; ++t) {
      record::TaskRecord task = bench_task("t-" + std::to_string(t));
      folder.core->tasks().add_task(task);
    }
    std::atomic<bool> done{false};
    std::vector<std::thread> subscribers;
    for (int i = 0; i < kSubscribers; ++i)
      subscribers.emplace_back([&, feed = folder.core->events().subscribe()]() mutable {
        while (!done.load())
          (void)feed.recv_until(vok_os::sync::CancelToken::never(),
                                Clock::now() + std::chrono::milliseconds(5));
      });
    std::vector<std::vector<double>> each(kEmitters);
    state.ResumeTiming();
    const auto start = Clock::now();
    std::vector<std::thread> emitters;
    for (int t = 0; t < kEmitters; ++t)
      emitters.emplace_back([&, t] {
        const std::string task = "t-" + std::to_string(t);
        for (std::size_t i = 0; i < total / kEmitters; ++i) {
          vok_runtime::events::HarnessEvent::ToolResult result;
          result.id = "c" + std::to_string(i);
          result.action = "files.read";
          result.ok = true;
          result.summary = "read 120 lines of notes.md";
          vok_runtime::events::HarnessEvent e;
          e.kind = result;
          const auto before = Clock::now();
          folder.core->events().emit(event::kind::Agent{task, "writer", e});
          each[t].push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - before).count());
        }
      });
    for (auto& e : emitters) e.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.PauseTiming();
    per_second = static_cast<double>(total) / seconds;
    done = true;
    for (auto& s : subscribers) s.join();
    for (auto& e : each) micros.insert(micros.end(), e.begin(), e.end());
    report(state, micros, *folder.core);
    state.ResumeTiming();
  }
  state.counters["events_per_s"] = per_second;
}
BENCHMARK(BM_EmitAgentEvents)
    ->Args({20000, 4})
    ->Args({20000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The second process of (b): writes one row per transaction into the database, a transaction
// every millisecond, until killed (or its parent ends).
int write_forever(const char* db_path) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path, &db) != SQLITE_OK) return 1;
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS bench_writes (n INTEGER, text TEXT)", nullptr,
               nullptr, nullptr);
  std::fputs("writing\n", stdout);
  std::fflush(stdout);
  const std::string text(512, 'w');
  for (long n = 0;; ++n) {
    const std::string sql = "BEGIN IMMEDIATE; INSERT INTO bench_writes VALUES (" +
                            std::to_string(n) + ", '" + text + "'); COMMIT;";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string self_path;

// (b) state.range(0) reservations, each of a task stored beforehand.
void BM_ReserveWhileAnotherProcessWrites(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<double> micros;
  for (auto _ : state) {
    state.PauseTiming();
    Folder folder;
    for (std::size_t i = 0; i < count; ++i)
      (void)record::save_task(*folder.store, bench_task("t-" + std::to_string(i)));
    const std::string db = (folder.dir / "meta.db").string();
    int out[2];
    if (::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {self_path.c_str(), "--write", db.c_str(), nullptr};
    pid_t writer = -1;
    if (posix_spawn(&writer, self_path.c_str(), &actions, nullptr, const_cast<char**>(argv),
                    environ) != 0)
      std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char ready[16] = {};
    if (::read(out[0], ready, sizeof ready - 1) <= 0) std::abort();  // "writing"
    state.ResumeTiming();
    std::size_t failed = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const auto before = Clock::now();
      auto reserved = folder.core->owners().reserve_execution("t-" + std::to_string(i));
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
      if (!reserved || !reserved->lease) ++failed;  // the store stayed busy past its timeout
    }
    state.counters["failed"] = static_cast<double>(failed);
    // The same through `start`, which holds the state mutex across the reservation.
    for (std::size_t i = 0; i < count; ++i) {
      const std::string id = "s-" + std::to_string(i);
      folder.core->tasks().add_task(bench_task(id));
      (void)record::save_task(*folder.store, bench_task(id));
    }
    for (std::size_t i = 0; i < count; ++i)
      if (!folder.core->runs().start("s-" + std::to_string(i))) ++failed;
    state.counters["failed"] = static_cast<double>(failed);
    folder.core->waits().wait_drivers();
    state.PauseTiming();
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    ::close(out[0]);
    report(state, micros, *folder.core);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReserveWhileAnotherProcessWrites)
    ->Arg(500)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write") == 0) return write_forever(argv[2]);
  self_path = std::filesystem::read_symlink("/proc/self/exe").string();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
