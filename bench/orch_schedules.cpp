// The schedule tick of one project on a store on disk holding 10,000 schedules:
//   (a) a tick with none of them due, after a first tick: the read of every stored schedule's
//       text, the table kept where no text changed and the due ones looked for (target: at most
//       20 ms a tick);
//   (b) a tick with 100 of them due beside the others: each occurrence admitted as work (a
//       new item, conversation and queued task, the schedule moved on in the same
//       transaction), started and the schedule read back (target: at most 10 ms an
//       occurrence, reported as ms_per_occurrence);
//   (c) a person's run now of one of them (no target; bench/schedule_run_rpc.py times the same
//       through the served program);
//   (d) the "agents" tool's action list of a chat turn, and of a task turn of one of the
//       schedules' agents, at 0, 100, 1,000 and 10,000 schedules: what every descriptor lookup
//       of a turn asks each tool (flat in the number of schedules; bench/schedules_rpc.py
//       times a plain turn through the served program).
// Run: build/default/bench/vok_bench_orch_schedules --benchmark_repetitions=3
// Times are wall-clock: every commit waits for the disk's flush.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "orch_lanes.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/schedule/record.hpp"
#include "vok_orchestrate/scheduling/tick.hpp"
#include "vok_orchestrate/tools/agents_tool.hpp"
#include "vok_orchestrate/tools/chat_tools.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_orchestrate;
using schedule::Calendar;
using schedule::ScheduleRecord;

constexpr int kSchedules = 10'000;
constexpr int kDue = 100;
// Monday 5 January 2026, 08:00 UTC.
constexpr std::int64_t kNow = 1'767'600'000'000;

Calendar bench_calendar() {
  return {.now_ms = kNow, .local = vok_core::time::Zone::locate("UTC")};
}

vok_store::RecordEntry schedule_row(int n, std::uint64_t next_ms) {
  schedule::When rule;
  rule.every_minutes = 30;
  ScheduleRecord r = ScheduleRecord::create(
      "p", "agent-" + std::to_string(n % 10),
      spec::TaskSpec("sum up what changed in notes/ part " + std::to_string(n)), rule,
      bench_calendar());
  r.id = "s-" + std::to_string(n);
  r.next_ms = next_ms;
  auto value = vok_core::json::to_value(r);
  if (!value) std::abort();
  return {std::string(schedule::kScheduleKind), r.id, "p", std::move(*value)};
}

struct Project {
  vok_test::TempDir dir;
  std::shared_ptr<vok_store::Store> store;
  core::Handle core;
  int next = kSchedules;

  explicit Project(int schedules = kSchedules) : next(schedules) {
    auto opened = orch_bench::open_core(dir.path(), std::make_shared<orch_bench::UnaskedLanes>());
    store = std::move(opened.store);
    core = std::move(opened.core);
    for (int a = 0; a < 10; ++a)
      if (!core->agents().spawn_record(spec::AgentSpec("agent-" + std::to_string(a)), {}, {}, {},
                                       {}))
        std::abort();
    std::vector<vok_store::RecordEntry> rows;
    rows.reserve(static_cast<std::size_t>(schedules));
    // Not due for a day.
    for (int n = 0; n < schedules; ++n)
      rows.push_back(schedule_row(n, static_cast<std::uint64_t>(kNow) + 86'400'000));
    if (!rows.empty() && !store->records().put_all(rows)) std::abort();
  }

  // Another 100 schedules due now.
  void add_due() {
    std::vector<vok_store::RecordEntry> rows;
    for (int i = 0; i < kDue; ++i) rows.push_back(schedule_row(next++, kNow));
    if (!store->records().put_all(rows)) std::abort();
  }
};

void BM_TickNoneDue(benchmark::State& state) {
  Project p;
  const Calendar calendar = bench_calendar();
  // The first tick reads every schedule; the ones timed read what changed since (nothing).
  scheduling::tick_schedules(*p.core, calendar);
  for (auto _ : state) scheduling::tick_schedules(*p.core, calendar);
  state.counters["schedules"] = static_cast<double>(p.core->schedule_table().size());
}
BENCHMARK(BM_TickNoneDue)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_TickHundredDue(benchmark::State& state) {
  Project p;
  const Calendar calendar = bench_calendar();
  double total_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    p.add_due();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    scheduling::tick_schedules(*p.core, calendar);
    total_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["ms_per_occurrence"] = total_ms / (static_cast<double>(state.iterations()) * kDue);
}
BENCHMARK(BM_TickHundredDue)->Unit(benchmark::kMillisecond)->Iterations(3);

// A person's "run now" of one schedule among the 10,000: the run admitted as work and started,
// the schedule read back and its old runs pruned. Each iteration runs a schedule that has not
// run yet (the driver leaves every task queued, which holds its own schedule back).
void BM_RunNow(benchmark::State& state) {
  Project p;
  int n = 0;
  for (auto _ : state) {
    auto started = scheduling::run_schedule_now(*p.core, "s-" + std::to_string(n++));
    if (!started) std::abort();
    benchmark::DoNotOptimize(started);
  }
}
BENCHMARK(BM_RunNow)->Unit(benchmark::kMillisecond)->Iterations(30);

// A chat turn's "agents" tool asked for its actions, as each descriptor lookup asks it.
void BM_ChatActionList(benchmark::State& state) {
  Project p(static_cast<int>(state.range(0)));
  scheduling::tick_schedules(*p.core, bench_calendar());
  auto set = tools::chat_tools(p.core, "c-1", std::string("UTC"), {});
  for (auto _ : state) benchmark::DoNotOptimize(set.tool->action_list());
  state.counters["schedules"] = static_cast<double>(p.core->schedule_table().size());
}
BENCHMARK(BM_ChatActionList)
    ->Arg(0)
    ->Arg(100)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMicrosecond);

// The same for a task turn of "agent-0" offered both scheduling actions.
void BM_TaskActionList(benchmark::State& state) {
  Project p(static_cast<int>(state.range(0)));
  scheduling::tick_schedules(*p.core, bench_calendar());
  tools::AgentTools tool(
      p.core, tools::AgentTurn{.agent = "agent-0",
                               .task = "t-1",
                               .scheduling = tools::ScheduleOffer{
                                   .schedule = true, .unschedule = true, .unattended = true}});
  for (auto _ : state) benchmark::DoNotOptimize(tool.action_list());
  state.counters["schedules"] = static_cast<double>(p.core->schedule_table().size());
}
BENCHMARK(BM_TaskActionList)
    ->Arg(0)
    ->Arg(100)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
