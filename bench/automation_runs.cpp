// Automation runs: a manual start admitted and driven to its settlement (a one-step result
// automation: admission, claim, the step, the settlement with its work item); the start-up
// recovery of 250 open runs (claimed in pages of 100 and driven to their end; `claimed_ms` is
// the part until every page is claimed and every driver started, `recovery_cpu_s` the
// process's CPU over the whole recovery); and the CPU the
// process spends while 50 runs wait for the person (their drivers sleep on the event feed and
// re-read their run every 2 s at most), as a share of one core.
//
//   build/default/bench/vok_bench_automation_runs
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/automation/definition.hpp"
#include "vok_orchestrate/automation/revision.hpp"
#include "vok_orchestrate/automation/start.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/runs/admission.hpp"
#include "vok_orchestrate/runs/driver.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace orch = vok_orchestrate;
namespace automation = orch::automation;
using vok_store::records::RecordTransaction;

automation::Draft bench_draft(bool approval) {
  using namespace automation;
  Draft d;
  d.name = "Bench";
  d.trigger = trigger::Manual{};
  if (approval)
    d.steps.push_back(
        Step{.id = "ask",
             .name = "Ask",
             .action = action::Approval{.title = "Go?", .inputs = {binding::Literal{"it"}}}});
  d.steps.push_back(Step{
      .id = "out", .name = "Out", .action = action::Result{.inputs = {binding::Literal{"done"}}}});
  return d;
}

// A project "p" with an automation "a-1" saved from `draft`.
struct Project {
  vok_test::TempDir dir;
  std::shared_ptr<vok_store::Store> store =
      std::make_shared<vok_store::Store>(vok_test::open_store(dir.path()));
  orch::core::Handle core = make();
  orch::core::Feed::Receiver feed = core->events().subscribe();
  int starts = 0;

  explicit Project(bool approval) {
    automation::Revision r{.automation = "a-1", .number = 1, .draft = bench_draft(approval)};
    r.digest = VOK_MUST(r.computed_digest());
    VOK_MUST(store->records().transact("p", [&](RecordTransaction& tx) -> orch::Status {
      VOK_TRY(automation::insert_revision(tx, r));
      return automation::put_definition(
          tx, automation::Definition{.id = "a-1", .project = "p", .revision = 1});
    }));
  }
  ~Project() { core->run_drivers().stop(); }

  orch::core::Handle make() {
    auto engine = std::make_shared<const vok_runtime::engine::Engine>(
        vok_runtime::engine::Engine::create(store, vok_tools::Registry()));
    return VOK_MUST(orch::core::Inner::make(orch::core::CoreSettings{
        .engine = engine,
        .project = "p",
        .driver = [](orch::core::Handle, std::string, std::optional<orch::core::ExecutionLease>) {},
        .calendar = [] { return vok_core::schedule::Calendar::system(); }}));
  }

  // A manual start admitted (not executed); its run id.
  std::string admit() {
    const std::string request = fmt::format("r-{}", starts++);
    const automation::ManualStart start{.automation = "a-1", .expected = 1, .request = request};
    VOK_MUST(store->records().transact("p", [&](RecordTransaction& tx) -> orch::Status {
      VOK_TRY(tx.put_record(automation::kManualStartKind, "a-1",
                            VOK_MUST(vok_core::json::to_value(start))));
      return {};
    }));
    orch::runs::FrozenAdmission in{
        .automation = "a-1", .revision = 1, .origin = automation::origin::Manual{request}};
    in.input_digest = VOK_MUST(in.origin.input_digest("a-1", 1, {}));
    return VOK_MUST(orch::runs::admit_frozen_run(*core, in)).run.id;
  }

  // Waits on the feed until the run is in `phase` with no owner (or waits for an answer): read
  // again on each `automation` event of the run (every change of it sends one) or a resync.
  void wait(const std::string& id, automation::RunPhase phase) {
    for (;;) {
      const auto run = VOK_MUST(orch::runs::stored_run(*core, id));
      if (run && run->phase == phase &&
          (phase == automation::RunPhase::waiting_approval || !run->owner))
        return;
      for (;;) {
        const auto got = feed.recv(vok_os::sync::CancelToken::never());
        if (!got) break;  // lagged behind: read again
        const auto* sent = std::get_if<orch::event::OrchEvent>(&*got);
        if (sent == nullptr) break;
        const auto* changed = std::get_if<orch::event::kind::Automation>(&sent->kind);
        if (changed != nullptr && changed->run == id) break;
      }
    }
  }
};

void ManualStartToSettlement(benchmark::State& state) {
  Project p(false);
  for (auto _ : state) {
    const std::string id = p.admit();
    VOK_MUST(orch::runs::execute_run(*p.core, id));
    p.wait(id, automation::RunPhase::completed);
  }
}
BENCHMARK(ManualStartToSettlement)->Unit(benchmark::kMillisecond);

double cpu_seconds() {
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
         static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
}

void RecoveryOf250OpenRuns(benchmark::State& state) {
  double claimed_ms = 0;
  double cpu = 0;
  for (auto _ : state) {
    Project p(false);
    std::vector<std::string> ids;
    for (int i = 0; i < 250; ++i) ids.push_back(p.admit());
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    VOK_MUST(orch::runs::recover_runs(*p.core));
    // The pages read and claimed and every driver started.
    claimed_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    for (const std::string& id : ids) p.wait(id, automation::RunPhase::completed);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpu += cpu_seconds() - cpu_before;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["claimed_ms"] = claimed_ms / n;
  // The process's CPU from the recovery's start until the last run settled (every thread).
  state.counters["recovery_cpu_s"] = cpu / n;
}
BENCHMARK(RecoveryOf250OpenRuns)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

void IdleCpuOf50WaitingRuns(benchmark::State& state) {
  Project p(true);
  for (int i = 0; i < 50; ++i) {
    const std::string id = p.admit();
    VOK_MUST(orch::runs::execute_run(*p.core, id));
    p.wait(id, automation::RunPhase::waiting_approval);
  }
  constexpr auto kWindow = std::chrono::seconds(10);
  double share = 0;
  for (auto _ : state) {
    const double before = cpu_seconds();
    std::this_thread::sleep_for(kWindow);
    share = (cpu_seconds() - before) / std::chrono::duration<double>(kWindow).count();
  }
  state.counters["core_percent"] = share * 100;
}
BENCHMARK(IdleCpuOf50WaitingRuns)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
