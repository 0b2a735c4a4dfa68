// The agents listings of a window's project with 100 agents, at 10, 30, 100 and 1,000 tasks
// given them in turn (each made with "/agent new" and "/task" as the person makes them, every
// task ended before timing), through Host::call as a page makes them. From 100 tasks on every
// agent has a conversation, which its row names, so an answer holds as much at 1,000 as at
// 100: the anchor of what grows with the tasks rather than with the answer.
//   BM_AgentsAll/N: "agents" with "all" (every project's agents, each with whether it is asked
//     a question and its latest conversation's title; target at most 20 ms, and at 1,000 tasks
//     within 1.25x of 100);
//   BM_AgentsView/N: the "/agents" command's view (target at most 50 ms, within 1.25x of 30,
//     where its list of finished tasks is full);
//   BM_UnknownCommand/N: a command no one knows ("/zzz", answered with its warning alone: what
//     every command costs besides its own work, the window's picture made again from the
//     conversation among it);
//   BM_Waiting/N: the "/waiting" command's view (what the agents wait for).
// Run: build/default/bench/vok_bench_host_agents
// The served program's figures are bench/serve_costs.py's commands part.
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "host_window.hpp"
#include "vok_orchestrate/project/project_orchestrator.hpp"

namespace {

constexpr int kAgents = 100;

using Json = nlohmann::ordered_json;

Json call(vok_host::Host& host, std::string_view method, const Json& params) {
  auto answer = host.call(vok_server::HostCaller::window_page("main"), method, params,
                          vok_os::sync::CancelToken::never());
  if (!answer) throw std::runtime_error(answer.error().chain());
  return std::move(*answer);
}

Json command(vok_host::Host& host, const std::string& line) {
  return call(host, "command", Json{{"line", line}});
}

// Whether the "/agents" view lists a task still queued or running.
bool busy(const Json& view) {
  const Json& blocks = view["report"]["blocks"];
  for (std::size_t b = 0; b < blocks.size() && b < 2; ++b)
    for (const Json& row : blocks[b].value("rows", Json::array()))
      if (row.contains("cells") && row["cells"].size() > 2) {
        const std::string state = row["cells"][2].value("text", "");
        if (state.starts_with("running") || state.starts_with("queued")) return true;
      }
  return false;
}

// A window's project with kAgents agents and `tasks` tasks given them in turn, all ended.
vok_bench::HostWindow& window(int tasks) {
  // Kept to the end of the process, as the benchmark's threads may still use them.
  static auto* made = new std::map<int, std::unique_ptr<vok_bench::HostWindow>>();
  auto& w = (*made)[tasks];
  if (w) return *w;
  w = vok_bench::open_host_window(
      [](vok_interact::interaction::App app) {
        return std::move(app).with_orchestrate(
            std::make_shared<vok_orchestrate::core::ProjectOrchestratorFactory>());
      },
      {});
  vok_host::Host& host = *w->host;
  for (int a = 0; a < kAgents; ++a) command(host, "/agent new a" + std::to_string(a));
  if (call(host, "agents", Json{{"all", true}}).size() != kAgents)
    throw std::runtime_error("the agents were not made");
  for (int i = 0; i < tasks; ++i)
    command(host, "/task a" + std::to_string(i % kAgents) + " task " + std::to_string(i) +
                      ": say something short");
  while (busy(command(host, "/agents"))) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return *w;
}

void run(benchmark::State& state, std::string_view method, const Json& params) {
  auto& host = *window(static_cast<int>(state.range(0))).host;
  std::size_t size = 0;
  for (auto _ : state) {
    Json answer = call(host, method, params);
    size = answer.is_array() ? answer.size() : answer.dump().size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["answer"] = static_cast<double>(size);
}

void BM_AgentsAll(benchmark::State& state) {
  run(state, "agents", Json{{"all", true}});
}
void BM_AgentsView(benchmark::State& state) {
  run(state, "command", Json{{"line", "/agents"}});
}

void BM_UnknownCommand(benchmark::State& state) {
  run(state, "command", Json{{"line", "/zzz"}});
}
void BM_Waiting(benchmark::State& state) {
  run(state, "command", Json{{"line", "/waiting"}});
}

BENCHMARK(BM_AgentsAll)->Arg(10)->Arg(30)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentsView)->Arg(10)->Arg(30)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnknownCommand)->Arg(10)->Arg(30)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Waiting)->Arg(10)->Arg(30)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
