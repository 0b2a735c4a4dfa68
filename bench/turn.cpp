// A whole agent turn through the scripted model at zero delay: 40 steps, each reply asking
// for four reads whose outputs are large (64 KiB of rows each), then an answer. Measures the
// loop's own time per step (the model answers at once, so the turn's wall time is the loop,
// the engine and the store), the turn's peak memory, and the latency from cancelling a turn
// to its `cancelled` event while a model call is in flight.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include <benchmark/benchmark.h>

#include "vok_model/mock/mock_provider.hpp"
#include "vok_runtime/cancel/cancel_token.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_store/store.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/adapter.hpp"

namespace {

using vok_core::json::Value;
using vok_runtime::harness::Harness;
using Event = vok_runtime::events::HarnessEvent;

constexpr int kSteps = 40;
constexpr int kReadsPerStep = 4;

// Each read answers `rows` rows of about 64 bytes (1,024 rows: about 64 KiB of JSON).
class BigReads final : public vok_tools::Adapter {
 public:
  explicit BigReads(std::size_t rows = 1024) : rows_(rows) {}
  std::string name() override { return "data"; }
  std::vector<vok_tools::ActionDescriptor> actions() override {
    return {
        vok_tools::ActionDescriptor::create("data.read", "reads rows", vok_core::RiskTier::Read)};
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view, Value input,
                                                 const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken&) override {
    Value rows = Value::array();
    for (std::size_t i = 0; i < rows_; ++i) {
      rows.push_back({{"id", i},
                      {"part", input.value("part", 0)},
                      {"text", "row text 0123456789 abcdefghij klmnopqrst"}});
    }
    return vok_tools::ActionOutput(Value{{"rows", std::move(rows)}});
  }

 private:
  std::size_t rows_;
};

std::deque<vok_model::Completion> script() {
  std::deque<vok_model::Completion> replies;
  int part = 0;
  for (int s = 0; s < kSteps; ++s) {
    vok_model::Completion reply;
    reply.text = "Reading the next parts.";
    for (int r = 0; r < kReadsPerStep; ++r, ++part) {
      reply.tool_calls.push_back({"c" + std::to_string(part), "data.read", Value{{"part", part}}});
    }
    replies.push_back(std::move(reply));
  }
  replies.push_back({.text = "Done: every part was read.\nNothing was left out [inv:00000000].",
                     .tool_calls = {},
                     .usage = {}});
  return replies;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Argument: rows per read output. With 1 row the engine's and the store's work per call is
// small, so the time per step is mostly the loop's own.
void BM_Turn_FortySteps(benchmark::State& state) {
  vok_test::TempDir dir;
  auto store = std::make_shared<vok_store::Store>(VOK_MUST(vok_store::Store::open(dir.path())));
  vok_tools::Registry registry;
  registry.register_adapter(std::make_shared<BigReads>(static_cast<std::size_t>(state.range(0))));
  auto engine = vok_runtime::engine::Engine::create(store, std::move(registry));
  auto profile = vok_runtime::profile::AgentProfile::defaults();
  profile.core_actions = {"data.read"};
  auto project = vok_core::Project::create("bench", "rows");
  VOK_MUST(store->put_project(project));
  const long rss_before = peak_rss_kib();
  std::uint64_t events = 0;
  for (auto _ : state) {
    auto provider =
        std::make_shared<vok_model::mock::MockProvider>(script(), std::chrono::milliseconds(0));
    Harness harness = Harness(vok_runtime::router::ModelRouter(provider)).chat("bench");
    harness.max_steps = kSteps + 1;
    harness.critic = false;
    auto outcome =
        harness.ask_inner(engine, profile, project.id, "read every part", [&](Event) { ++events; });
    if (!outcome || outcome->steps != kSteps + 1) state.SkipWithError("the turn did not run");
  }
  state.counters["step_seconds"] = benchmark::Counter(
      static_cast<double>(kSteps + 1),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
  state.counters["peak_rss_growth_kib"] = static_cast<double>(peak_rss_kib() - rss_before);
}
BENCHMARK(BM_Turn_FortySteps)
    ->Arg(1)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// Cancel → `cancelled` event while the turn's model call is in flight (the scripted model
// streams its reply slowly, so the call is still running when the cancel comes).
void BM_Turn_CancelDuringModelCall(benchmark::State& state) {
  vok_test::TempDir dir;
  auto store = std::make_shared<vok_store::Store>(VOK_MUST(vok_store::Store::open(dir.path())));
  vok_tools::Registry registry;
  registry.register_adapter(std::make_shared<BigReads>());
  auto engine = vok_runtime::engine::Engine::create(store, std::move(registry));
  auto profile = vok_runtime::profile::AgentProfile::defaults();
  auto project = vok_core::Project::create("bench", "rows");
  VOK_MUST(store->put_project(project));
  for (auto _ : state) {
    std::deque<vok_model::Completion> one;
    one.push_back({.text = std::string(4000, 'x') + " y", .tool_calls = {}, .usage = {}});
    auto provider =
        std::make_shared<vok_model::mock::MockProvider>(std::move(one), std::chrono::seconds(5));
    vok_runtime::cancel::CancelToken cancel;
    Harness harness =
        Harness(vok_runtime::router::ModelRouter(provider)).chat("bench").cancel(cancel);
    std::chrono::steady_clock::time_point cancelled_at;
    std::chrono::steady_clock::time_point event_at;
    std::jthread canceller;
    auto outcome = harness.ask_inner(engine, profile, project.id, "a question", [&](Event e) {
      if (e.tag() == "context") {
        canceller = std::jthread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          cancelled_at = std::chrono::steady_clock::now();
          cancel.cancel();
        });
      }
      if (e.tag() == "cancelled") event_at = std::chrono::steady_clock::now();
    });
    canceller = {};
    if (!outcome || !outcome->cancelled) state.SkipWithError("the turn was not cancelled");
    state.SetIterationTime(std::chrono::duration<double>(event_at - cancelled_at).count());
  }
}
BENCHMARK(BM_Turn_CancelDuringModelCall)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
