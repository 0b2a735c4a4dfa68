// Action run pipeline benchmarks.
//
// BM_ActionLookup: the engine's lookup of a call's action alone (its tool snapshot and
// descriptor), with 10 and 2,000 registered actions.
// `run_action` of a read action served by a no-op adapter (the call is recorded,
// its descriptor fingerprinted, the adapter run and the finished record written: two store
// writes) with 10 and 2,000 registered actions, on one thread and on four; side by side with
// the two bare store writes of the same records (create, then replace with the finished
// record). After the runs the per-call overhead of the engine (engine minus bare writes) and
// the ratio are printed for each pairing.
// Run with --benchmark_enable_random_interleaving=true --benchmark_repetitions=5: the store
// waits on the disk, and interleaving lets its drift fall on both sides alike. With
// TMPDIR=/dev/shm the store lives in memory: the writes no longer wait on the disk, so the
// engine's own share of each call shows most clearly there.
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "vok_core/invocation.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/project.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/run.hpp"
#include "vok_runtime/engine/tools.hpp"
#include "vok_store/store.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/adapter.hpp"

namespace {

using vok_core::Invocation;
using vok_core::RiskTier;
using vok_core::json::Value;
using vok_runtime::engine::Engine;
using vok_tools::ActionDescriptor;

// An adapter offering `count` read actions, kept in one shared list as a tool with a fixed
// list does; running any of them answers null.
class NoopAdapter final : public vok_tools::Adapter {
 public:
  explicit NoopAdapter(int count) {
    std::vector<ActionDescriptor> list;
    for (int i = 0; i < count; ++i)
      list.push_back(ActionDescriptor::create("noop.a" + std::to_string(i), "does nothing at all",
                                              RiskTier::Read)
                         .with_input_schema(Value{
                             {"type", "object"},
                             {"properties", {{"path", {{"type", "string"}}}}},
                         }));
    list_ = std::make_shared<const std::vector<ActionDescriptor>>(std::move(list));
  }
  std::string name() override { return "noop"; }
  std::vector<ActionDescriptor> actions() override { return *list_; }
  vok_tools::ActionList action_list() override { return list_; }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view, Value, const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken&) override {
    return vok_tools::ActionOutput(Value());
  }

 private:
  vok_tools::ActionList list_;
};

struct Setup {
  vok_test::TempDir root;
  std::shared_ptr<vok_store::Store> store;
  std::string project;
  std::unique_ptr<Engine> engine;

  explicit Setup(int actions) {
    store = std::make_shared<vok_store::Store>(VOK_MUST(vok_store::Store::open(root / "store")));
    const auto p = vok_core::Project::create("bench", "target");
    if (!store->projects().put(p)) std::abort();
    project = p.id.str();
    vok_tools::Registry registry;
    registry.register_adapter(std::make_shared<NoopAdapter>(actions));
    engine = std::make_unique<Engine>(Engine::create(store, std::move(registry)));
  }
};

// One setup per action count, shared by the threads of a run.
Setup& setup(int actions) {
  static std::mutex mutex;
  static std::map<int, std::unique_ptr<Setup>> made;
  std::lock_guard lock(mutex);
  auto& slot = made[actions];
  if (!slot) slot = std::make_unique<Setup>(actions);
  return *slot;
}

const Value kInput = Value{{"path", "notes/today.md"}};

void BM_EngineRun(benchmark::State& state) {
  Setup& s = setup(static_cast<int>(state.range(0)));
  const std::string action = "noop.a" + std::to_string(state.range(0) / 2);
  vok_os::sync::CancelToken cancel;
  for (auto _ : state) {
    auto got = vok_runtime::engine::run_action(
        *s.engine, {.project = s.project, .action = action, .input = kInput}, cancel);
    if (!got || got->status != vok_core::InvocationStatus::Ok) {
      state.SkipWithError("run failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareWrites(benchmark::State& state) {
  Setup& s = setup(static_cast<int>(state.range(0)));
  const std::string action = "noop.a" + std::to_string(state.range(0) / 2);
  for (auto _ : state) {
    Invocation inv = Invocation::create(action, RiskTier::Read, kInput);
    inv.descriptor = std::string(64, 'a');
    if (!s.store->invocations().create(s.project, inv)) {
      state.SkipWithError("create failed");
      break;
    }
    inv.mark_ok(Value());
    if (!s.store->invocations().put(s.project, inv)) {
      state.SkipWithError("put failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The part of a call's overhead that could grow with the number of registered actions, without
// the store: the call's tool snapshot and the descriptor of the action, at 10 and 2,000.
void BM_ActionLookup(benchmark::State& state) {
  Setup& s = setup(static_cast<int>(state.range(0)));
  const std::string action = "noop.a" + std::to_string(state.range(0) / 2);
  for (auto _ : state) {
    auto found = vok_runtime::engine::tools_for(*s.engine, s.project).descriptor(action);
    if (!found) {
      state.SkipWithError("lookup failed");
      break;
    }
    benchmark::DoNotOptimize(found);
  }
}

BENCHMARK(BM_ActionLookup)->Arg(10)->Arg(2000);
BENCHMARK(BM_EngineRun)->Arg(10)->Arg(2000)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_BareWrites)->Arg(10)->Arg(2000)->Threads(1)->Threads(4)->UseRealTime();

// Prints engine against bare writes per (actions, threads) pairing: the mean wall time per
// call (with several threads, the wall time over every thread's calls), the engine's
// overhead and the ratio.
class Report : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      const bool engine = name.starts_with("BM_EngineRun");
      if (!engine && !name.starts_with("BM_BareWrites")) continue;
      const std::string key = name.substr(name.find('/'));
      const double per_call = run.GetAdjustedRealTime();
      auto& slot = (engine ? engine_ : bare_)[key];
      slot.first += per_call;
      slot.second += 1;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nper call (mean over repetitions), engine vs two bare store writes:\n");
    for (const auto& [key, e] : engine_) {
      auto b = bare_.find(key);
      if (b == bare_.end()) continue;
      const double engine_us = e.first / e.second / 1000.0;
      const double bare_us = b->second.first / b->second.second / 1000.0;
      std::printf("  %-28s engine %8.1f us  bare %8.1f us  overhead %7.1f us  ratio %.2f\n",
                  key.c_str(), engine_us, bare_us, engine_us - bare_us, engine_us / bare_us);
    }
  }

 private:
  std::map<std::string, std::pair<double, int>> engine_, bare_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Report report;
  benchmark::RunSpecifiedBenchmarks(&report);
  benchmark::Shutdown();
  return 0;
}
