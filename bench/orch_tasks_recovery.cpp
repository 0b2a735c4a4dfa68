// How long a project's orchestrator takes to come back after a crash: its store holds 1,000
// open tasks of 50 agents (each task recorded as running by a process that is gone, with a
// few finished tool calls and one left without an outcome, among 2,000 finished tasks), and
// the orchestrator is built on it: the records loaded and settled, every open task saved as
// resumable, announced and handed to its driver (target: at most 1 s).
//   restart  the whole build, up to the return of `build` (the drivers run on; this one only
//            holds its task until the iteration ends)
//   load     loading and settling alone (`restart(false)`)
// Each iteration starts from a fresh copy of the store folder. Times are wall-clock: every
// commit waits for the disk's flush.
// Run: build/default/bench/vok_bench_orch_tasks --benchmark_filter=Recovery
// --benchmark_repetitions=3
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/project.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/project/project_orchestrator.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_os/env.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_sdk/builder.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_orchestrate;
using Clock = std::chrono::steady_clock;

constexpr int kOpen = 1'000;
constexpr int kFinished = 2'000;
constexpr int kAgents = 50;

const vok_core::Project& bench_project() {
  static const vok_core::Project project = vok_core::Project::create("bench", "recovery");
  return project;
}

// The seeded store folder, made once; each iteration works on a copy.
const std::filesystem::path& seeded() {
  static vok_test::TempDir dir;
  static const bool made = [] {
    auto store = vok_store::Store::open(dir.path());
    if (!store) std::abort();
    const std::string p = bench_project().id.str();
    std::vector<vok_store::RecordEntry> rows;
    for (int a = 0; a < kAgents; ++a) {
      record::AgentRecord agent;
      agent.name = "agent-" + std::to_string(a);
      agent.project = p;
      agent.scope = p + "-" + agent.name;
      agent.spec = spec::AgentSpec(agent.name);
      agent.state = record::AgentState::Running;
      agent.created_ms = 1;
      for (int t = a; t < kOpen; t += kAgents)
        agent.running.push_back("t-open-" + std::to_string(t));
      agent.current_task = agent.running.front();
      rows.push_back({std::string(record::kAgentKind),
                      record::AgentRecord::record_id(p, agent.name), p,
                      *vok_core::json::to_value(agent)});
    }
    const auto task = [&](std::string id, int n, bool open) {
      record::TaskRecord t = record::TaskRecord::queued(
          std::move(id), p, "agent-" + std::to_string(n % kAgents),
          spec::TaskSpec("write part " + std::to_string(n)), record::Origin::external(), {}, {});
      t.created_ms = 1 + static_cast<std::uint64_t>(n);
      t.attempts = 1;
      t.started_ms = 2;
      for (int c = 0; c < 4; ++c)
        t.tool_calls.push_back(record::ToolCallRecord{
            .id = "c" + std::to_string(c), .action = "fs.read", .ok = true, .summary = "read"});
      if (open) {
        t.state = record::TaskState::Running;
        t.execution_owner = "crashed";
        t.pid = 0x7ffffff0;  // no such process
        t.pid_start = 1;
        t.tool_calls.push_back(record::ToolCallRecord{.id = "c4", .action = "fs.read"});
      } else {
        t.state = record::TaskState::Done;
        t.result = "done";
        t.finished_ms = 3;
      }
      rows.push_back({std::string(record::kTaskKind), t.id, p, *vok_core::json::to_value(t)});
    };
    for (int n = 0; n < kFinished; ++n) task("t-done-" + std::to_string(n), n, false);
    for (int n = 0; n < kOpen; ++n) task("t-open-" + std::to_string(n), n, true);
    if (!store->records().put_all(rows)) std::abort();
    return true;
  }();
  (void)made;
  return dir.path();
}

// A copy of the seeded folder and a facade on it.
struct Crashed {
  vok_test::TempDir dir;
  std::unique_ptr<vok_sdk::Vok> vok;

  Crashed() {
    std::filesystem::copy(seeded(), dir.path(),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
    auto model = vok_model::mock::MockProvider::from_script_text("[]");
    auto built = vok_sdk::Vok::builder()
                     .environment(vok_os::env::Vars::of({}))
                     .store_root(dir.path())
                     .provider(std::shared_ptr<vok_model::Provider>(std::move(*model)))
                     .features({.web = false})
                     .critic(false)
                     .build();
    if (!built) std::abort();
    vok = std::make_unique<vok_sdk::Vok>(std::move(*built));
  }
};

void run(benchmark::State& state, bool restart) {
  (void)seeded();
  for (auto _ : state) {
    Crashed crashed;
    vok_os::sync::CancelToken release;
    core::OrchestratorBuilder builder(*crashed.vok, bench_project());
    builder.restart(restart).driver(
        [release](core::Handle core, std::string, std::optional<core::ExecutionLease> lease) {
          while (!release.sleep_for(std::chrono::hours(1))) {
          }
          core->owners().give_back(std::move(lease));
        });
    const auto began = Clock::now();
    auto built = builder.build();
    const auto took = std::chrono::duration<double>(Clock::now() - began).count();
    if (!built) {
      state.SkipWithError(built.error().message().c_str());
      return;
    }
    state.SetIterationTime(took);
    release.cancel();
    (*built)->core()->waits().wait_drivers();
  }
  state.counters["open_tasks"] = kOpen;
}

void BM_RecoveryRestart(benchmark::State& state) {
  run(state, true);
}
BENCHMARK(BM_RecoveryRestart)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RecoveryLoad(benchmark::State& state) {
  run(state, false);
}
BENCHMARK(BM_RecoveryLoad)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
