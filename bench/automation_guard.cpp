// The run guard's cost per call: a no-op changing action run through the action engine inside
// an automation run (the engine's own call with the run's guard: check, prepare, started,
// ended, each one immediate store transaction that re-reads and verifies the run and its
// grant, and the effect record with its two quota units) against the same action run by the
// same engine without a guard, approved by hand. Eight runs at once, one thread each, on one
// store on disk (TMPDIR decides where: /dev/shm keeps it in memory), each thread moving to a
// fresh run every 100 calls. After the runs the extra
// time per guarded call is printed, with the store's share apart: the SQLite statement and
// transaction calls made on the guarded threads (bench/CMakeLists.txt wraps their symbols),
// minus those of the unguarded call.
//
//   build/default/bench/vok_bench_automation_guard --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sqlite/database.hpp"  // the store's SQLite calls, timed above
#include "vok_core/json/to_value.hpp"
#include "vok_core/project.hpp"
#include "vok_orchestrate/automation/activation.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/runs/run_guard.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/run.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/adapter.hpp"

namespace {

namespace orch = vok_orchestrate;
namespace automation = orch::automation;
using Clock = std::chrono::steady_clock;
using vok_core::RiskTier;
using vok_core::json::Value;
using vok_store::records::RecordTransaction;

constexpr int kRuns = 8;
constexpr std::string_view kAction = "bench.touch";

// The SQLite time of the call a thread is timing, in nanoseconds.
thread_local bool t_counting = false;
thread_local std::int64_t t_store_ns = 0;

}  // namespace

// How the store's calls are timed here (store_wraps.hpp).
namespace bench_store {
template <class F>
auto timed(F&& call) {
  if (!t_counting) return call();
  const auto start = Clock::now();
  auto result = call();
  t_store_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  return result;
}
}  // namespace bench_store

#include "store_wraps.hpp"  // after bench_store::timed, which its wrappers call

namespace {

vok_core::ActionDescriptor touch() {
  auto d =
      vok_core::ActionDescriptor::create(std::string(kAction), "changes nothing", RiskTier::Mutate);
  d.auto_eligible = true;
  return d;
}

class TouchAdapter final : public vok_tools::Adapter {
 public:
  std::string name() override { return "bench"; }
  std::vector<vok_core::ActionDescriptor> actions() override { return {touch()}; }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view, Value, const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken&) override {
    return vok_tools::ActionOutput(Value());
  }
};

// Project "p", where each thread drives runs of its own: a run driven by the core in its
// running step, activated, granted the no-op change unattended with limits a benchmark does
// not reach. A thread moves to a fresh run every kCallsPerRun calls (outside the timing), so
// every figure is taken over runs of 0 to kCallsPerRun effects, not over one run that grows.
constexpr int kCallsPerRun = 100;

struct Setup {
  vok_test::TempDir dir;
  std::shared_ptr<vok_store::Store> store =
      std::make_shared<vok_store::Store>(vok_test::open_store(dir.path()));
  std::shared_ptr<const vok_runtime::engine::Engine> engine;
  orch::core::Handle core;
  std::atomic<int> made{0};

  Setup() {
    vok_tools::Registry registry;
    registry.register_adapter(std::make_shared<TouchAdapter>());
    engine = std::make_shared<const vok_runtime::engine::Engine>(
        vok_runtime::engine::Engine::create(store, std::move(registry)));
    core = VOK_MUST(orch::core::Inner::make(orch::core::CoreSettings{
        .engine = engine,
        .project = "p",
        .driver = [](orch::core::Handle, std::string, std::optional<orch::core::ExecutionLease>) {},
        .calendar = [] { return vok_core::schedule::Calendar::system(); }}));
  }

  // A fresh run: its id and its step's execution project.
  std::pair<std::string, std::string> add_run() {
    const std::string id = "ar-" + std::to_string(made++);
    const auto scope = vok_core::Project::create("step", "").with_parent(vok_core::ProjectId("p"));
    if (!store->projects().put(scope)) std::abort();
    automation::Run run;
    run.id = id;
    run.project = "p";
    run.automation = "a-" + id;
    run.revision.automation = run.automation;
    run.revision.number = 1;
    run.revision.draft.name = "Bench";
    run.revision.draft.authority.max_calls = 4'000'000'000u;
    run.revision.draft.authority.max_mutations = 4'000'000'000u;
    run.revision.draft.authority.actions = {automation::AllowedAction{
        .action = std::string(kAction),
        .inputs = {{"path", automation::Bound(automation::bound::Free{})}},
        .unattended = true,
        .per_run = 4'000'000'000u,
        .quota = {.count = 4'000'000'000u, .window_ms = 3'600'000}}};
    run.revision.digest = VOK_MUST(run.revision.computed_digest());
    run.descriptors = {{std::string(kAction), touch()}};
    run.origin = automation::origin::Manual{"r-" + id};
    run.phase = automation::RunPhase::running;
    run.steps = {automation::StepExecution{.id = "s1",
                                           .scope = scope.id.str(),
                                           .conversation = "c",
                                           .phase = automation::StepPhase::running}};
    run.owner = automation::RunOwner::own(core->claimant().token);
    automation::PreparedActivation grant;
    grant.value.id = "ag-" + id;
    grant.value.automation = run.automation;
    grant.value.revision = 1;
    grant.value.descriptors = run.descriptors;
    grant.value.phase = automation::ActivationPhase::active;
    grant.value.digest = VOK_MUST(grant.value.computed_digest(run.revision.digest));
    run.activation = grant.value.id;
    VOK_MUST(store->records().transact("p", [&](RecordTransaction& tx) -> orch::Status {
      VOK_TRY(automation::put_activation(tx, grant));
      VOK_TRY(tx.put_record(automation::kRunKind, id, VOK_MUST(vok_core::json::to_value(run))));
      return {};
    }));
    return {id, scope.id.str()};
  }
};

Setup& setup() {
  static Setup* const made = new Setup;  // kept to the end: the core's threads outlive main
  return *made;
}

// One thread's current run and the engine view its calls go through: the run's step's work,
// with the run's guard when guarded.
struct Lane {
  std::string run;
  std::string scope;
  std::optional<vok_runtime::engine::Engine> engine;
  int calls = 0;

  void renew(Setup& s, bool guarded) {
    // The account allows 1000 guarded calls an hour for the whole store: its window is set
    // back to one unit (still a live window for the reservations under way), so a run of the
    // benchmark measures calls, not the account limit's refusals.
    if (guarded &&
        !vok_test::run_sql(s.dir.path() / "meta.db",
                           "UPDATE quota_windows SET used=1 WHERE quota_key='automation:all-calls'")
             .empty())
      std::abort();
    std::tie(run, scope) = s.add_run();
    const auto view = s.engine->for_work(run + "/s1");
    engine.emplace(
        guarded ? view.guarded(std::make_shared<orch::runs::RunGuard>(s.core, run, false)) : view);
    calls = 0;
  }
};

// What one side measured over all its threads: calls, their wall time and their SQLite time.
struct Side {
  std::atomic<std::int64_t> calls{0};
  std::atomic<std::int64_t> wall_ns{0};
  std::atomic<std::int64_t> store_ns{0};
};
Side g_inside;
Side g_outside;

void run_calls(benchmark::State& state, bool guarded) {
  Setup& s = setup();
  Lane lane;
  lane.renew(s, guarded);
  const Value input = Value{{"path", "notes/today.md"}};
  vok_os::sync::CancelToken cancel;
  std::int64_t wall = 0;
  std::int64_t store = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    if (lane.calls == kCallsPerRun) {
      state.PauseTiming();
      lane.renew(s, guarded);
      state.ResumeTiming();
    }
    t_store_ns = 0;
    t_counting = true;
    const auto start = Clock::now();
    auto got = vok_runtime::engine::run_action(
        *lane.engine, {.project = lane.scope, .action = kAction, .input = input, .approved = true},
        cancel);
    wall += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    t_counting = false;
    store += t_store_ns;
    if (!got || got->status != vok_core::InvocationStatus::Ok) {
      state.SkipWithError(got ? "the call did not run" : got.error().message().c_str());
      break;
    }
    ++lane.calls;
    ++calls;
  }
  Side& side = guarded ? g_inside : g_outside;
  side.wall_ns += wall;
  side.store_ns += store;
  side.calls += calls;
  state.SetItemsProcessed(state.iterations());
}

void GuardedCall(benchmark::State& state) {
  run_calls(state, true);
}
void UnguardedCall(benchmark::State& state) {
  run_calls(state, false);
}

}  // namespace

BENCHMARK(GuardedCall)->Threads(kRuns)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(UnguardedCall)->Threads(kRuns)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto per_call = [](const Side& side, std::int64_t ns) {
    return side.calls.load() == 0 ? 0.0 : static_cast<double>(ns) / side.calls.load() / 1e6;
  };
  // Per call as one of the eight threads sees it (the store's one connection is shared, so a
  // call also waits for the other threads' transactions), and its own SQLite time.
  const double inside = per_call(g_inside, g_inside.wall_ns.load());
  const double outside = per_call(g_outside, g_outside.wall_ns.load());
  const double inside_store = per_call(g_inside, g_inside.store_ns.load());
  const double outside_store = per_call(g_outside, g_outside.store_ns.load());
  std::printf(
      "latency per call, %d runs at once: guarded %.3f ms, unguarded %.3f ms, extra %.3f ms; "
      "its SQLite time: guarded %.3f ms, unguarded %.3f ms, the guard's store share %.3f ms\n",
      kRuns, inside, outside, inside - outside, inside_store, outside_store,
      inside_store - outside_store);
  return 0;
}
