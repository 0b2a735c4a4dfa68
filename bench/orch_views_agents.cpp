// /agents as the person waits for it, on a store on disk under the system's temporary folder:
//   BM_AgentsView/N: the agents-and-tasks view of a project with 100 agents and N tasks (10,
//     1,000, 10,000; a tree of delegations, a third of them finished): the orchestrator's graph
//     and its report (target: at most 50 ms at 1,000);
//   BM_TaskReport: one task's report with its trace, in a project whose stream holds 100,000
//     events, 200 of them the task's own: its node, its trace read through the task's own
//     index, and the report (target: at most 200 ms).
// Run: taskset -c 2,3 build/default/bench/vok_bench_orch_views --benchmark_repetitions=5
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "orch_lanes.hpp"
#include "vok_interact/orchestration/graph_report.hpp"
#include "vok_interact/orchestration/task_report.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/event/event_log.hpp"
#include "vok_orchestrate/graph/graph.hpp"
#include "vok_orchestrate/project/project_orchestrator.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_turn/report/report.hpp"

namespace {

namespace orch = vok_orchestrate;

constexpr int kAgents = 100;
constexpr int kTasks = 1'000;
constexpr int kEvents = 100'000;
constexpr int kOwnEvents = 200;

std::string agent_name(int i) {
  return "agent-" + std::to_string(i);
}
std::string task_id(int i) {
  return "t-" + std::to_string(100'000 + i);
}

orch::record::AgentRecord bench_agent(int i) {
  orch::record::AgentRecord a;
  a.name = agent_name(i);
  a.project = "p";
  a.scope = "p-" + a.name;
  a.spec = orch::spec::AgentSpec(a.name);
  a.spec.delegates_to = {"*"};
  a.model = "m";
  a.account = "acct";
  a.created_ms = static_cast<std::uint64_t>(i);
  return a;
}

orch::record::TaskRecord bench_task(int i) {
  orch::record::TaskRecord t = orch::record::TaskRecord::queued(
      task_id(i), "p", agent_name(i % kAgents),
      orch::spec::TaskSpec("work on part " + std::to_string(i) + " of the plan"),
      orch::record::Origin::external(), {}, {});
  t.created_ms = 1'000 + static_cast<std::uint64_t>(i);
  if (i >= 10) t.parent = task_id(i / 10);  // ten roots, each a tree of delegations
  if (i % 3 == 0) {
    t.state = orch::record::TaskState::Done;
    t.started_ms = t.created_ms;
    t.finished_ms = t.created_ms + 500;
    t.result = "part " + std::to_string(i) + " is done";
  } else {
    t.state = orch::record::TaskState::Running;
    t.started_ms = t.created_ms;
  }
  t.usage.prompt_tokens = 1'000;
  t.usage.completion_tokens = 100;
  return t;
}

struct Project {
  vok_test::TempDir dir;
  orch_bench::StoreCore store = orch_bench::open_core(dir.path());
  std::shared_ptr<orch::core::ProjectOrchestrator> orchestrator =
      std::make_shared<orch::core::ProjectOrchestrator>(store.core, vok_sdk::PerAgentList{});

  explicit Project(int tasks = kTasks) {
    for (int i = 0; i < kAgents; ++i)
      if (!store.core->agents().add_agent(bench_agent(i))) std::abort();
    for (int i = 0; i < tasks; ++i)
      if (!store.core->tasks().add_task(bench_task(i))) std::abort();
  }
};

void BM_AgentsView(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  Project p(tasks);
  const vok_turn::labels::Labels labels;
  for (auto _ : state) {
    auto report = vok_interact::orchestration::graph_report_with_workers(
        p.orchestrator->reports().graph(), labels);
    benchmark::DoNotOptimize(report);
  }
  state.counters["tasks"] = tasks;
  state.counters["agents"] = kAgents;
}
// The same agents with 10 and 10,000 tasks beside the 1,000: how the view grows with them.
BENCHMARK(BM_AgentsView)
    ->Arg(10)
    ->Arg(kTasks)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_TaskReport(benchmark::State& state) {
  Project p;
  // The stream: the task's own events spread among those of the other tasks.
  const std::string own = task_id(7);
  const int every = kEvents / kOwnEvents;
  std::vector<orch::event::LoggedForm> forms;
  forms.reserve(1'000);
  for (int i = 0; i < kEvents; ++i) {
    const int other = i % kTasks == 7 ? 8 : i % kTasks;
    const std::string task = i % every == 0 ? own : task_id(other);
    orch::event::OrchEvent e{
        .seq = 0,
        .at_ms = 10'000 + static_cast<std::uint64_t>(i),
        .project = "p",
        .kind = orch::event::kind::TaskQueued{task, "waits for step " + std::to_string(i)}};
    auto form = orch::event::logged_form(e);
    if (!form) std::abort();
    forms.push_back(std::move(*form));
    if (forms.size() == 1'000 || i + 1 == kEvents) {
      std::vector<const orch::event::LoggedForm*> batch;
      for (const auto& f : forms) batch.push_back(&f);
      if (auto appended = orch::event::append_events(*p.store.store, "p", batch); !appended) {
        std::fprintf(stderr, "append: %s\n", appended.error().message().c_str());
        std::abort();
      }
      forms.clear();
    }
  }
  for (auto _ : state) {
    orch::graph::Graph one;
    one.project = "p";
    if (auto node = p.orchestrator->reports().task_node(own)) one.tasks.push_back(std::move(*node));
    auto events = p.orchestrator->reports().task_trace(own);
    if (!events || events->size() != static_cast<std::size_t>(kOwnEvents)) {
      std::fprintf(stderr, "trace: %zu events\n", events ? events->size() : 0);
      std::abort();
    }
    auto report = vok_interact::orchestration::task_report_with_workers(one, own, *events);
    benchmark::DoNotOptimize(report);
  }
  state.counters["events"] = kEvents;
  state.counters["own"] = kOwnEvents;
}
BENCHMARK(BM_TaskReport)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
