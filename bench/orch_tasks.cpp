// A task's road through the orchestrator's real runner on the scripted model at zero delay:
//   (a) BM_SubmitToFirstModelCall: from `Runs::start` of a stored task to the first call of
//       its model (the driver's waits, the lock, capacity, the tool set, the brief, the
//       conversation, the start of the turn) (target: at most 20 ms);
//   (b) BM_EightTasksFortySteps/8: 8 tasks of 8 agents at once (and /1: one task alone), each
//       a turn of 40 steps of one read and then an answer. Per step: `cpu_ms`, the process's
//       CPU time in user space without the model's calls (the turn loop, the orchestrator's
//       bookkeeping of each event, the engine's runs, the store's own work; waits for the disk
//       are not CPU time) (target: at most 1 ms); `kernel_ms`, its CPU time in the kernel (the
//       store's writes and flushes above all); `step_ms`, the turns' run time (`run_ms` of the
//       records, summed over the tasks) without the model's calls; `store_ms`, the time inside
//       the store's SQLite calls (statements, transactions and their commits, each flushed to
//       the disk), summed over the threads; with several tasks, the time one waits for another's
//       store call counts in `step_ms` but in neither `store_ms` nor `cpu_ms`.
//       `bytes_per_call`: how much the store (its database after a checkpoint, and its
//       objects) grew per tool call.
// Run: build/default/bench/vok_bench_orch_tasks --benchmark_repetitions=3
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include "../libs/vok-orchestrate/tests/one_model_lanes.hpp"
#include "sqlite/database.hpp"  // the store's SQLite calls, timed below
#include "vok_core/json/value.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/drive/runner.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/adapter.hpp"

namespace {

using namespace vok_orchestrate;
using Clock = std::chrono::steady_clock;

constexpr int kTasks = 8;
constexpr int kSteps = 40;

std::atomic<std::int64_t> g_store_ns{0};
std::atomic<std::int64_t> g_model_ns{0};

template <class F>
auto store_call(F&& call) {
  const auto start = Clock::now();
  auto result = call();
  g_store_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  return result;
}

// The mock model of one lane, with the time of its first call and of its calls in all.
class BenchModel final : public vok_model::Provider {
 public:
  explicit BenchModel(const std::string& script)
      : mock_(std::move(*vok_model::mock::MockProvider::from_script_text(
            script, std::chrono::milliseconds(0)))) {}
  bool host_controls_tools() const override { return true; }
  vok_model::Result<vok_model::Completion> complete(
      std::string_view system, std::span<const vok_model::Message> messages,
      std::span<const vok_model::ToolDef> tools,
      const vok_model::CancelToken& cancel) const override {
    const auto start = Clock::now();
    {
      std::lock_guard held(mutex_);
      if (!first_) first_ = start;
    }
    auto reply = mock_->complete(system, messages, tools, cancel);
    g_model_ns +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return reply;
  }
  std::string describe() const override { return "bench model"; }
  std::string model_id() const override { return "mock-script"; }
  std::optional<Clock::time_point> first() const {
    std::lock_guard held(mutex_);
    return first_;
  }

 private:
  std::unique_ptr<vok_model::mock::MockProvider> mock_;
  mutable std::mutex mutex_;
  mutable std::optional<Clock::time_point> first_;
};

// Each lane gets its own scripted model, made from `script`.
class BenchLanes final : public vok_orchestrate::testing::Lanes {
 public:
  explicit BenchLanes(std::string script) : Lanes(kTasks), script_(std::move(script)) {}
  Result<core::SharedModels> resolve(std::string_view lane, std::optional<std::string>,
                                     const vok_os::sync::CancelToken&) override {
    auto model = std::make_shared<BenchModel>(script_);
    {
      std::lock_guard held(mutex_);
      models_.emplace_back(std::string(lane), model);
    }
    return lane_models(model);
  }

  std::shared_ptr<BenchModel> model_of(std::string_view lane) const {
    std::lock_guard held(mutex_);
    for (const auto& [l, m] : models_)
      if (l == lane) return m;
    return nullptr;
  }

 private:
  std::string script_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<BenchModel>>> models_;
};

class BenchNotes final : public vok_tools::Adapter {
 public:
  std::string name() override { return "notes"; }
  std::vector<vok_core::ActionDescriptor> actions() override {
    return {vok_core::ActionDescriptor::create("notes.read", "Reads a note",
                                               vok_core::action::RiskTier::Read)};
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view, vok_tools::Value,
                                                 const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken&) override {
    return vok_tools::ActionOutput(vok_tools::Value("a short note"));
  }
};

// `steps` reads with distinct inputs, then the answer.
std::string bench_script(int steps) {
  std::string out = "[";
  for (int i = 0; i < steps; ++i)
    out += R"({"tool_calls":[{"name":"notes.read","arguments":{"n":)" + std::to_string(i) + "}}]},";
  return out + R"({"content":"All notes are read."}])";
}

// The store's database after its log is checkpointed, and its objects.
std::uintmax_t bench_store_bytes(const std::filesystem::path& root) {
  sqlite3* db = nullptr;
  if (sqlite3_open((root / "meta.db").c_str(), &db) == SQLITE_OK)
    (void)sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::error_code ec;
  std::uintmax_t bytes = std::filesystem::file_size(root / "meta.db", ec);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "objects", ec))
    if (entry.is_regular_file(ec)) bytes += entry.file_size(ec);
  return bytes;
}

// The process's CPU time in user space and in the kernel (the disk's writes and flushes
// above all), in ms.
std::pair<double, double> bench_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return {ms(usage.ru_utime), ms(usage.ru_stime)};
}

struct BenchProject {
  vok_test::TempDir dir;
  std::shared_ptr<vok_store::Store> store;
  std::shared_ptr<BenchLanes> lanes;
  core::Handle core;

  BenchProject(const std::string& script, int agents)
      : lanes(std::make_shared<BenchLanes>(script)) {
    auto opened = vok_store::Store::open(dir.path());
    if (!opened) std::abort();
    store = std::make_shared<vok_store::Store>(std::move(*opened));
    vok_tools::Registry registry;
    registry.register_adapter(std::make_shared<BenchNotes>());
    auto engine = std::make_shared<const vok_runtime::engine::Engine>(
        vok_runtime::engine::Engine::create(store, std::move(registry)));
    auto made = core::Inner::make(core::CoreSettings{.engine = engine,
                                                     .project = "p",
                                                     .driver = core::task_runner(),
                                                     .models = lanes,
                                                     .capacity = kTasks});
    if (!made) std::abort();
    core = std::move(*made);
    for (int a = 0; a < agents; ++a)
      if (!core->agents().spawn_record(spec::AgentSpec("agent-" + std::to_string(a)), {}, {}, {},
                                       {}))
        std::abort();
  }
  ~BenchProject() { core->waits().wait_drivers(); }

  void add(const std::string& id, const std::string& agent) const {
    record::TaskRecord t = record::TaskRecord::queued(
        id, "p", agent, spec::TaskSpec("read the notes"), record::Origin::external(), {}, {});
    t.budget.max_steps = kSteps + 8;
    if (!record::save_task(*store, t) || !core->tasks().add_task(t)) std::abort();
  }
  record::TaskRecord finished(const std::string& id) const {
    auto done = core->waits().wait_final(id, vok_os::sync::CancelToken::never());
    if (!done || !*done || (*done)->state != record::TaskState::Done) std::abort();
    return **done;
  }
};

void BM_SubmitToFirstModelCall(benchmark::State& state) {
  std::vector<double> micros;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh agent each time, so that its lane's first call is this task's.
    BenchProject p(bench_script(0), 0);
    const std::string agent = "agent-" + std::to_string(n);
    if (!p.core->agents().spawn_record(spec::AgentSpec(agent), {}, {}, {}, {})) std::abort();
    const std::string id = "t-" + std::to_string(n++);
    p.add(id, agent);
    state.ResumeTiming();
    const auto start = Clock::now();
    if (!p.core->runs().start(id)) std::abort();
    (void)p.finished(id);
    state.PauseTiming();
    const auto model = p.lanes->model_of("p/" + agent);
    if (!model || !model->first()) std::abort();
    micros.push_back(std::chrono::duration<double, std::micro>(*model->first() - start).count());
    state.ResumeTiming();
  }
  std::ranges::sort(micros);
  state.counters["p50_ms"] = micros[micros.size() / 2] / 1000.0;
  state.counters["max_ms"] = micros.back() / 1000.0;
}
BENCHMARK(BM_SubmitToFirstModelCall)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_EightTasksFortySteps(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  double cpu_ms = 0;
  double kernel_ms = 0;
  double step_ms = 0;
  double store_ms = 0;
  double bytes_per_call = 0;
  int rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BenchProject p(bench_script(kSteps), tasks);
    const std::uintmax_t before = bench_store_bytes(p.dir.path());
    for (int i = 0; i < tasks; ++i) p.add("t-" + std::to_string(i), "agent-" + std::to_string(i));
    g_store_ns = 0;
    g_model_ns = 0;
    const auto [user_before, kernel_before] = bench_cpu_ms();
    state.ResumeTiming();
    for (int i = 0; i < tasks; ++i)
      if (!p.core->runs().start("t-" + std::to_string(i))) std::abort();
    std::uint64_t run_ms = 0;
    std::size_t calls = 0;
    for (int i = 0; i < tasks; ++i) {
      const record::TaskRecord done = p.finished("t-" + std::to_string(i));
      run_ms += done.run_ms;
      calls += static_cast<std::size_t>(done.usage.tool_calls);
    }
    p.core->waits().wait_drivers();
    state.PauseTiming();
    const double model_ms = static_cast<double>(g_model_ns.load()) / 1e6;
    const double steps = static_cast<double>(tasks) * (kSteps + 1);
    const auto [user_after, kernel_after] = bench_cpu_ms();
    cpu_ms += (user_after - user_before - model_ms) / steps;
    kernel_ms += (kernel_after - kernel_before) / steps;
    step_ms += (static_cast<double>(run_ms) - model_ms) / steps;
    store_ms += static_cast<double>(g_store_ns.load()) / 1e6 / steps;
    bytes_per_call += static_cast<double>(bench_store_bytes(p.dir.path()) - before) /
                      static_cast<double>(std::max<std::size_t>(calls, 1));
    ++rounds;
    state.ResumeTiming();
  }
  state.counters["cpu_ms"] = cpu_ms / rounds;
  state.counters["kernel_ms"] = kernel_ms / rounds;
  state.counters["step_ms"] = step_ms / rounds;
  state.counters["store_ms"] = store_ms / rounds;
  state.counters["bytes_per_call"] = bytes_per_call / rounds;
}
// One task alone, then the eight at once.
BENCHMARK(BM_EightTasksFortySteps)
    ->Arg(1)
    ->Arg(kTasks)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The store's statement and transaction calls, wrapped at link time (bench/CMakeLists.txt
// lists the symbols); calls inside the store's own SQLite layer are not wrapped, so none is
// counted twice.
namespace sq = vok_store::sqlite;
sq::Result<bool> orch_real_step(sq::Statement*) asm("__real__ZN9vok_store6sqlite9Statement4stepEv");
sq::Result<bool> orch_wrap_step(sq::Statement*) asm("__wrap__ZN9vok_store6sqlite9Statement4stepEv");
sq::Result<bool> orch_wrap_step(sq::Statement* st) {
  return store_call([&] { return orch_real_step(st); });
}
sq::Result<void> orch_real_run(sq::Statement*) asm("__real__ZN9vok_store6sqlite9Statement3runEv");
sq::Result<void> orch_wrap_run(sq::Statement*) asm("__wrap__ZN9vok_store6sqlite9Statement3runEv");
sq::Result<void> orch_wrap_run(sq::Statement* st) {
  return store_call([&] { return orch_real_run(st); });
}
sq::Result<void> orch_real_exec(sq::Database*, std::string_view) asm(
    "__real__ZN9vok_store6sqlite8Database4execESt17basic_string_viewIcSt11char_traitsIcEE");
sq::Result<void> orch_wrap_exec(sq::Database*, std::string_view) asm(
    "__wrap__ZN9vok_store6sqlite8Database4execESt17basic_string_viewIcSt11char_traitsIcEE");
sq::Result<void> orch_wrap_exec(sq::Database* db, std::string_view sql) {
  return store_call([&] { return orch_real_exec(db, sql); });
}
sq::Result<sq::Transaction> orch_real_immediate(sq::Database&) asm(
    "__real__ZN9vok_store6sqlite11Transaction9immediateERNS0_8DatabaseE");
sq::Result<sq::Transaction> orch_wrap_immediate(sq::Database&) asm(
    "__wrap__ZN9vok_store6sqlite11Transaction9immediateERNS0_8DatabaseE");
sq::Result<sq::Transaction> orch_wrap_immediate(sq::Database& db) {
  return store_call([&] { return orch_real_immediate(db); });
}
sq::Result<sq::Transaction> orch_real_deferred(sq::Database&) asm(
    "__real__ZN9vok_store6sqlite11Transaction8deferredERNS0_8DatabaseE");
sq::Result<sq::Transaction> orch_wrap_deferred(sq::Database&) asm(
    "__wrap__ZN9vok_store6sqlite11Transaction8deferredERNS0_8DatabaseE");
sq::Result<sq::Transaction> orch_wrap_deferred(sq::Database& db) {
  return store_call([&] { return orch_real_deferred(db); });
}
sq::Result<void> orch_real_commit(sq::Transaction*) asm(
    "__real__ZN9vok_store6sqlite11Transaction6commitEv");
sq::Result<void> orch_wrap_commit(sq::Transaction*) asm(
    "__wrap__ZN9vok_store6sqlite11Transaction6commitEv");
sq::Result<void> orch_wrap_commit(sq::Transaction* tx) {
  return store_call([&] { return orch_real_commit(tx); });
}

BENCHMARK_MAIN();
