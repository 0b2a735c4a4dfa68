// The delegation round trip a person waits for beyond the models' own time, through the
// orchestrator's real runner on scripted models at zero delay.
//   BM_DelegationRoundTrip: the person's own chat turn of "lead" hands a part to "bo" with
//   agents.delegate and waits; bo's task starts and answers; the answer comes back to lead's
//   turn. Per round trip, each stage's overhead in ms (p50, p99, max):
//   to_parent_ms    `start` of the chat's task -> lead's first model call (driver, capacity,
//                   tools, brief, conversation, the start of the turn);
//   to_child_ms     lead's reply with the delegation -> bo's first model call (the tool call,
//                   the child's record and driver, its tools, brief and turn);
//   to_result_ms    bo's answer -> lead's next model call, which reads it (bo's turn recorded
//                   and settled, the wait released, the result shaped for the model);
//   round_trip_ms   the stages together (target: at most 100 ms).
//   BM_ChatContinuation: lead's chat turn starts bo with agents.start (which returns at once)
//   and ends with a short reply; once bo has ended the chat goes on by itself. Its stages are
//   to_parent_ms and to_child_ms as above, and to_continuation_ms, bo's answer -> the chat's
//   continuation turn's first model call (bo's turn recorded and settled, the result mailed,
//   the continuation task made and started, its brief and turn); round_trip_ms sums the three.
// Run: build/default/bench/vok_bench_orch_delegation --benchmark_repetitions=3
// Times are wall-clock: every commit waits for the disk's flush.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "orch_lanes.hpp"
#include "vok_core/json/value.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/drive/runner.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_orchestrate;
using Clock = orch_bench::TimedModel::Clock;

// Lead delegates in its first reply and answers once it has a tool's result; bo answers.
constexpr const char* kDelegationLead = R"([
  {"tool_calls": [{"name": "agents.delegate",
                   "arguments": {"to": "bo", "objective": "Summarise the notes in a line."}}]},
  {"when": {"after_tool": true},
   "content": "Bo summarised the notes.\nThey are about the launch."}
])";
constexpr const char* kDelegationChild =
    R"([{"content": "The notes are about the launch.\nNothing else is in them."}])";

// Lead starts bo with agents.start, which returns at once, and answers in the chat's
// continuation once bo has ended; bo answers.
constexpr const char* kContinuationLead = R"([
  {"tool_calls": [{"name": "agents.start",
                   "arguments": {"to": "bo", "objective": "Summarise the notes in a line."}}]},
  {"when": {"after_tool": true}, "content": "Bo is on it."},
  {"content": "Bo summarised the notes.\nThey are about the launch."}
])";

constexpr std::array<const char*, 3> kStages = {"to_parent_ms", "to_child_ms", "to_result_ms"};

// The benchmark's own failure: what failed and why, then the program stops.
[[noreturn]] void delegation_fail(std::string_view what, const std::string& detail) {
  std::fprintf(stderr, "%.*s failed: %s\n", static_cast<int>(what.size()), what.data(),
               detail.c_str());
  std::abort();
}

struct DelegationProject {
  vok_test::TempDir dir;
  std::shared_ptr<orch_bench::ScriptedLanes> lanes;
  core::Handle core;

  explicit DelegationProject(const char* lead_script = kDelegationLead)
      : lanes(std::make_shared<orch_bench::ScriptedLanes>(
            std::map<std::string, std::string>{{"lead", lead_script}, {"bo", kDelegationChild}})) {
    auto opened = vok_store::Store::open(dir.path());
    if (!opened) delegation_fail("the store", opened.error().message());
    auto store = std::make_shared<vok_store::Store>(std::move(*opened));
    auto engine = std::make_shared<const vok_runtime::engine::Engine>(
        vok_runtime::engine::Engine::create(store, vok_tools::Registry()));
    auto made = core::Inner::make(core::CoreSettings{
        .engine = engine, .project = "p", .driver = core::task_runner(), .models = lanes});
    if (!made) delegation_fail("the core", made.error().message());
    core = std::move(*made);
    for (const char* name : {"lead", "bo"}) {
      spec::AgentSpec s = spec::AgentSpec(name).with_delegates_to({"*"});
      s.critic = false;
      if (auto a = core->agents().spawn_record(std::move(s), {}, {}, {}, {}); !a)
        delegation_fail("the agent", a.error().message());
    }
  }
  ~DelegationProject() { core->waits().wait_drivers(); }

  // The person's chat task for lead, stored and not started.
  std::string ask_lead() {
    spec::TaskSpec ask("Have bo summarise the notes.");
    ask.person = true;
    auto id = core->runs().create_run("lead", std::move(ask), record::Origin::external(),
                                      std::nullopt, std::nullopt);
    if (!id) delegation_fail("the chat's task", id.error().message());
    return *id;
  }
};

double delegation_ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void delegation_report(benchmark::State& state, const std::string& name,
                       std::vector<double> values) {
  std::ranges::sort(values);
  const auto at = [&](double q) {
    if (values.empty()) return 0.0;
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
  };
  state.counters[name + "_p50"] = at(0.50);
  state.counters[name + "_p99"] = at(0.99);
  state.counters[name + "_max"] = at(1.0);
}

void BM_DelegationRoundTrip(benchmark::State& state) {
  std::map<std::string, std::vector<double>> stages;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh project each time: the chat's lanes and conversations start empty.
    DelegationProject p;
    const std::string id = p.ask_lead();
    state.ResumeTiming();
    const auto start = Clock::now();
    if (auto started = p.core->runs().start(id); !started)
      delegation_fail("the start", started.error().message());
    auto done = p.core->waits().wait_final(id, vok_os::sync::CancelToken::never());
    state.PauseTiming();
    if (!done) delegation_fail("the wait", done.error().message());
    if (!*done || (*done)->state != record::TaskState::Done)
      delegation_fail("the chat's task", "it did not end done");
    p.core->waits().wait_drivers();
    const auto lead = p.lanes->model("lead")->calls();
    const auto bo = p.lanes->model("bo")->calls();
    if (lead.size() != 2 || bo.size() != 1)
      delegation_fail("the models",
                      fmt::format("{} calls of lead, {} of bo", lead.size(), bo.size()));
    const std::array<double, kStages.size()> overhead = {delegation_ms(lead[0].start - start),
                                                         delegation_ms(bo[0].start - lead[0].end),
                                                         delegation_ms(lead[1].start - bo[0].end)};
    double total = 0;
    for (std::size_t i = 0; i < kStages.size(); ++i) {
      stages[kStages[i]].push_back(overhead[i]);
      total += overhead[i];
    }
    stages["round_trip_ms"].push_back(total);
    state.ResumeTiming();
  }
  for (auto& [name, values] : stages) delegation_report(state, name, std::move(values));
}
BENCHMARK(BM_DelegationRoundTrip)->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_ChatContinuation(benchmark::State& state) {
  std::map<std::string, std::vector<double>> stages;
  for (auto _ : state) {
    state.PauseTiming();
    DelegationProject p(kContinuationLead);
    const std::string id = p.ask_lead();
    state.ResumeTiming();
    const auto start = Clock::now();
    if (auto started = p.core->runs().start(id); !started)
      delegation_fail("the start", started.error().message());
    auto done = p.core->waits().wait_final(id, vok_os::sync::CancelToken::never());
    if (!done) delegation_fail("the wait", done.error().message());
    // The continuation is started from bo's settlement, inside bo's driver.
    p.core->waits().wait_drivers();
    state.PauseTiming();
    const auto lead = p.lanes->model("lead")->calls();
    const auto bo = p.lanes->model("bo")->calls();
    // Lead's calls: the start of bo, the chat's short reply, the continuation's answer.
    if (lead.size() != 3 || bo.size() != 1)
      delegation_fail("the models",
                      fmt::format("{} calls of lead, {} of bo", lead.size(), bo.size()));
    const auto continuation = lead.end() - 1;
    const double to_parent = delegation_ms(lead[0].start - start);
    const double to_child = delegation_ms(bo[0].start - lead[0].end);
    const double to_continuation = delegation_ms(continuation->start - bo[0].end);
    stages["to_parent_ms"].push_back(to_parent);
    stages["to_child_ms"].push_back(to_child);
    stages["to_continuation_ms"].push_back(to_continuation);
    stages["round_trip_ms"].push_back(to_parent + to_child + to_continuation);
    state.ResumeTiming();
  }
  for (auto& [name, values] : stages) delegation_report(state, name, std::move(values));
}
BENCHMARK(BM_ChatContinuation)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
