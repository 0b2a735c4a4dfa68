// The orchestrator's records in the store.
//   (a) saving one task record as a running task's record is saved after each tool result:
//       50 tool-call records and an 8 KiB objective, written to a value and put (insert or
//       replace) into a store on disk in WAL mode; per-save p50, p99 and max (target p99
//       <= 2 ms);
//       BM_EncodeBusyTask is the share of that spent writing the value, BM_FlushFloor the
//       disk's own flush of as many bytes;
//   (b) the start-up read of a long-lived project: 10,000 stored task records and 1,000
//       agent records listed and read as records (target <= 0.5 s per load);
//       BM_StartUpListOnly is the store's share (the rows listed as JSON values).
// Run: build/default/bench/vok_bench_orch_records --benchmark_repetitions=3
// Times are wall-clock: the saves wait on the disk.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace json = vok_core::json;
using namespace vok_orchestrate::record;

TaskRecord busy_task(std::string id, std::size_t calls) {
  vok_orchestrate::spec::TaskSpec spec(std::string(8192, 'o'));
  spec.context = "Summarise the quarterly report and file the findings on the board.";
  TaskRecord t = TaskRecord::queued(std::move(id), "project-1", "writer", spec,
                                    Origin::by_agent("lead", "t-00000000"), {}, {});
  t.state = TaskState::Running;
  t.attempts = 1;
  t.started_ms = t.created_ms;
  t.model = "anthropic/claude-sonnet";
  for (std::size_t i = 0; i < calls; ++i) {
    record_call(t.tool_calls, fmt::format("call-{}", i), "files.read");
    (void)record_result(t.tool_calls, fmt::format("call-{}", i), true,
                        fmt::format("read {} lines of report-{}.md", 40 + i, i),
                        "0f8fad5b-d9cb-469f-a165-70867728950e", 12);
  }
  t.usage.add_model_call(12000, 800, 9000, true);
  return t;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

void BM_SaveBusyTask(benchmark::State& state) {
  vok_test::TempDir dir;
  auto store = vok_store::Store::open(dir.path());
  if (!store) {
    state.SkipWithError("store");
    return;
  }
  TaskRecord task = busy_task("t-0badcafe", 50);
  std::vector<double> latencies_us;
  for (auto _ : state) {
    ++task.run_ms;  // each save writes a changed record, as the orchestrator's saves do
    const auto start = std::chrono::steady_clock::now();
    if (!save_task(*store, task)) state.SkipWithError("save");
    latencies_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  state.counters["record_bytes"] = static_cast<double>(json::to_text(task)->size());
  state.counters["p50_us"] = percentile(latencies_us, 0.50);
  state.counters["p99_us"] = percentile(latencies_us, 0.99);
  state.counters["max_us"] = percentile(latencies_us, 1.0);
}
BENCHMARK(BM_SaveBusyTask)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The disk's floor under (a): the same number of bytes written and fdatasync'ed to a plain
// file in the same kind of folder (the store commits with full synchronisation, so one save
// waits for at least one such flush).
void BM_FlushFloor(benchmark::State& state) {
  vok_test::TempDir dir;
  const std::string bytes(17'747, 'x');
  const int fd = ::open((dir / "floor").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("open");
    return;
  }
  std::vector<double> latencies_us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) ||
        ::fdatasync(fd) != 0)
      state.SkipWithError("write");
    latencies_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  ::close(fd);
  state.counters["p50_us"] = percentile(latencies_us, 0.50);
  state.counters["p99_us"] = percentile(latencies_us, 0.99);
}
BENCHMARK(BM_FlushFloor)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The encoding share of (a): the record written to a value, as `save_task` does first.
void BM_EncodeBusyTask(benchmark::State& state) {
  const TaskRecord task = busy_task("t-0badcafe", 50);
  for (auto _ : state) {
    auto value = json::to_value(task);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_EncodeBusyTask)->Unit(benchmark::kMicrosecond);

bool fill_project(const vok_store::Store& store) {
  std::vector<vok_store::RecordEntry> entries;
  for (int i = 0; i < 10'000; ++i) {
    TaskRecord t = busy_task(fmt::format("t-{:08x}", i), static_cast<std::size_t>(i % 12));
    t.objective = fmt::format("Task {} of the long-lived project: check and summarise.", i);
    t.state = i % 5 == 0 ? TaskState::Running : TaskState::Done;
    entries.push_back({std::string(kTaskKind), t.id, t.project, *json::to_value(t)});
  }
  for (int i = 0; i < 1'000; ++i) {
    AgentRecord a;
    a.name = fmt::format("agent-{}", i);
    a.project = "project-1";
    a.scope = fmt::format("project-1-agent-{}", i);
    a.spec = vok_orchestrate::spec::AgentSpec(a.name).with_role("reviews changes");
    a.spec.delegates_to = {"writer", "reader"};
    a.model = "anthropic/claude-sonnet";
    a.created_ms = 1'700'000'000'000 + static_cast<std::uint64_t>(i);
    a.inbox = {Mail{.from = "user", .text = "please look at the report", .at_ms = a.created_ms}};
    entries.push_back({std::string(kAgentKind), AgentRecord::record_id(a.project, a.name),
                       a.project, *json::to_value(a)});
  }
  return bool(store.records().put_all(entries));
}

void BM_StartUpLoad(benchmark::State& state) {
  vok_test::TempDir dir;
  auto store = vok_store::Store::open(dir.path());
  if (!store || !fill_project(*store)) {
    state.SkipWithError("store");
    return;
  }
  for (auto _ : state) {
    auto tasks = load_tasks(*store, "project-1");
    auto agents = load_agents(*store, "project-1");
    if (!tasks || !agents || tasks->records.size() != 10'000 || agents->records.size() != 1'000)
      state.SkipWithError("load");
    benchmark::DoNotOptimize(tasks);
    benchmark::DoNotOptimize(agents);
  }
  state.counters["records"] = 11'000;
}
BENCHMARK(BM_StartUpLoad)->UseRealTime()->Unit(benchmark::kMillisecond);

// The store's share of (b): the same rows listed as JSON values, nothing read as records.
void BM_StartUpListOnly(benchmark::State& state) {
  vok_test::TempDir dir;
  auto store = vok_store::Store::open(dir.path());
  if (!store || !fill_project(*store)) {
    state.SkipWithError("store");
    return;
  }
  for (auto _ : state) {
    auto tasks = store->records().list(kTaskKind, "project-1");
    auto agents = store->records().list(kAgentKind, "project-1");
    benchmark::DoNotOptimize(tasks);
    benchmark::DoNotOptimize(agents);
  }
}
BENCHMARK(BM_StartUpListOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
