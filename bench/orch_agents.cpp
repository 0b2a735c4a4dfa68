// The delays a person feels managing agents in a big project, on a store on disk holding
// 10,000 tasks of 50 agents:
//   (a) `spawn_record` creating a new agent (its own project, its record, its runtime entry)
//       and updating an existing one (target: each at most 50 ms);
//   (b) `require_agent_control`, the check before an agent is created, changed, paused or
//       ended (target: at most 50 ms);
//   (c) `delegate` from a running task to an agent whose child task then waits queued (the
//       driver here leaves it so) (target: at most 5 ms).
// Each reports the per-call p50, p99 and max in microseconds.
// Run: build/default/bench/vok_bench_orch_agents --benchmark_repetitions=3
// Times are wall-clock: every commit waits for the disk's flush.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "orch_lanes.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_orchestrate;
using Clock = std::chrono::steady_clock;

constexpr int kTasks = 10'000;
constexpr int kAgents = 50;

struct Project {
  vok_test::TempDir dir;
  std::shared_ptr<vok_store::Store> store;
  core::Handle core;

  Project() {
    auto opened = orch_bench::open_core(dir.path(), std::make_shared<orch_bench::UnaskedLanes>());
    store = std::move(opened.store);
    core = std::move(opened.core);
    for (int a = 0; a < kAgents; ++a)
      if (!core->agents().spawn_record(
              spec::AgentSpec("agent-" + std::to_string(a)).with_delegates_to({"*"}), {}, {}, {},
              {}))
        std::abort();
    // 10,000 finished and open tasks, admitted work among them, written in one transaction.
    std::vector<vok_store::RecordEntry> rows;
    rows.reserve(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      record::TaskRecord t = record::TaskRecord::queued(
          "t-" + std::to_string(i), "p", "agent-" + std::to_string(i % kAgents),
          spec::TaskSpec("task " + std::to_string(i)), record::Origin::external(), {}, {});
      t.state = i % 10 == 0 ? record::TaskState::Queued : record::TaskState::Done;
      if (i % 3 == 0) t.submission = "s-" + std::to_string(i);
      t.created_ms = 1 + static_cast<std::uint64_t>(i);
      t.budget.max_delegations = 1'000'000;
      auto value = vok_core::json::to_value(t);
      if (!value) std::abort();
      rows.push_back({std::string(record::kTaskKind), t.id, "p", std::move(*value)});
      if (i < kAgents) core->tasks().add_task(t);  // one live task per agent to delegate from
    }
    if (!store->records().put_all(rows)) std::abort();
  }
};

void report(benchmark::State& state, std::vector<double> micros) {
  std::ranges::sort(micros);
  auto at = [&](double q) {
    if (micros.empty()) return 0.0;
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = at(1.0);
}

template <class F>
double timed(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void BM_SpawnRecordCreate(benchmark::State& state) {
  Project p;
  std::vector<double> micros;
  int n = 0;
  for (auto _ : state) {
    const std::string name = "new-" + std::to_string(n++);
    micros.push_back(timed([&] {
      if (!p.core->agents().spawn_record(spec::AgentSpec(name), {}, {}, {}, {})) std::abort();
    }));
  }
  report(state, std::move(micros));
}
BENCHMARK(BM_SpawnRecordCreate)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_SpawnRecordUpdate(benchmark::State& state) {
  Project p;
  std::vector<double> micros;
  int n = 0;
  for (auto _ : state) {
    const std::string name = "agent-" + std::to_string(n++ % kAgents);
    micros.push_back(timed([&] {
      if (!p.core->agents().spawn_record(spec::AgentSpec(name).with_role("r"), {}, {}, {}, {}))
        std::abort();
    }));
  }
  report(state, std::move(micros));
}
BENCHMARK(BM_SpawnRecordUpdate)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_RequireAgentControl(benchmark::State& state) {
  Project p;
  std::vector<double> micros;
  int n = 0;
  for (auto _ : state) {
    const std::string name = "agent-" + std::to_string(n++ % kAgents);
    micros.push_back(timed([&] {
      if (!p.core->owners().require_agent_control(name)) std::abort();
    }));
  }
  report(state, std::move(micros));
}
BENCHMARK(BM_RequireAgentControl)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_DelegateToQueuedChild(benchmark::State& state) {
  Project p;
  std::vector<double> micros;
  int n = 0;
  for (auto _ : state) {
    const int from = n++ % kAgents;
    const std::string sender = "agent-" + std::to_string(from);
    const std::string to = "agent-" + std::to_string((from + 1) % kAgents);
    micros.push_back(timed([&] {
      if (!p.core->runs().delegate(sender, "t-" + std::to_string(from), to, spec::TaskSpec("part")))
        std::abort();
    }));
  }
  p.core->waits().wait_drivers();
  report(state, std::move(micros));
}
BENCHMARK(BM_DelegateToQueuedChild)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
