// Call stage benchmarks.
//
// BM_CancelLatency: a reply of four reads whose runs wait for their cancel token; once all
// four are under way the turn is cancelled from another thread, and the time from the
// cancel to `run_tool_calls` returning cancelled is measured (manual time; target: at most
// 50 ms). The turn's lifecycle pass after the cut is part of it.
// BM_StagePerCall/N: replies of N no-op reads (results never reused) through the whole
// stage: gate, engine runs (side by side for N > 1), cards stored, events and messages.
// BM_EngineRunPerCall: the same reads run one by one straight through the engine, with
// the card stored, as the baseline; the stage's own share of a call is the difference.
// With TMPDIR=/dev/shm the store lives in memory, so the store's disk waits drop out.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "vok_core/json/value.hpp"
#include "vok_core/project.hpp"
#include "vok_core/time/date_time.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_runtime/cancel/cancel_token.hpp"
#include "vok_runtime/distill/distill.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/run.hpp"
#include "vok_runtime/harness/calls.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_store/store.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/adapter.hpp"

namespace {

using namespace std::chrono_literals;
using vok_core::RiskTier;
using vok_core::json::Value;
using vok_runtime::engine::Engine;
using vok_runtime::harness::CallFlow;
using vok_runtime::harness::Harness;
using vok_tools::ActionDescriptor;

// "b.noop" answers at once; "b.wait" waits for its cancel token, counting the runs under way.
class BenchTool final : public vok_tools::Adapter {
 public:
  std::atomic<int> waiting{0};
  std::mutex mutex;
  std::condition_variable all_waiting;

  std::string name() override { return "b"; }
  std::vector<ActionDescriptor> actions() override {
    auto noop = ActionDescriptor::create("b.noop", "does nothing", RiskTier::Read);
    noop.reuse = vok_core::action::Reuse::Volatile;
    auto wait = ActionDescriptor::create("b.wait", "waits to be cancelled", RiskTier::Read);
    wait.reuse = vok_core::action::Reuse::Volatile;
    return {noop, wait};
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, Value,
                                                 const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken& cancel) override {
    if (action == "b.wait") {
      {
        std::lock_guard lock(mutex);
        ++waiting;
      }
      all_waiting.notify_all();
      (void)vok_os::sync::wait_any({cancel}, vok_os::sync::Clock::now() + 10s);
    }
    return vok_tools::ActionOutput(Value());
  }
};

struct Setup {
  vok_test::TempDir root;
  std::shared_ptr<vok_store::Store> store;
  std::string project;
  std::shared_ptr<BenchTool> tool = std::make_shared<BenchTool>();
  std::unique_ptr<Engine> engine;
  vok_runtime::profile::AgentProfile profile;

  Setup() {
    store = std::make_shared<vok_store::Store>(VOK_MUST(vok_store::Store::open(root / "store")));
    project = vok_core::Project::create("bench", "calls").id.str();
    vok_tools::Registry registry;
    registry.register_adapter(tool);
    engine = std::make_unique<Engine>(Engine::create(store, std::move(registry)));
  }
};

Harness make_harness(vok_runtime::harness::TurnSettings settings = {}) {
  return Harness(vok_runtime::router::ModelRouter(std::make_shared<vok_model::mock::MockProvider>(
                     std::deque<vok_model::Completion>{}, 0ms)),
                 std::move(settings));
}

std::vector<vok_model::ToolCall> calls_of(std::string_view action, int n, int& serial) {
  std::vector<vok_model::ToolCall> calls;
  for (int i = 0; i < n; ++i) {
    ++serial;
    calls.push_back({"c" + std::to_string(serial), std::string(action), Value{{"n", serial}}});
  }
  return calls;
}

struct Books {
  vok_runtime::harness::TurnTallies tallies;
  std::vector<vok_core::InvocationId> cited;
  vok_runtime::events::Metrics metrics = vok_runtime::events::Metrics::start();
  std::vector<vok_model::Message> round;
  vok_runtime::harness::CallBooks books() {
    return {.tallies = tallies, .cited = cited, .metrics = metrics};
  }
};

const vok_runtime::events::EventSink kSink = [](vok_runtime::events::HarnessEvent) {};
const vok_runtime::harness::MetaAnswerer kNoMeta = [](const vok_model::ToolCall&) {
  return vok_runtime::harness::MetaAnswer(std::optional<std::string>("meta"));
};

void BM_CancelLatency(benchmark::State& state) {
  Setup s;
  int serial = 0;
  for (auto _ : state) {
    vok_runtime::cancel::CancelToken token;
    const Harness h = make_harness({.cancel = token});
    Books b;
    b.tallies = vok_runtime::harness::start_tallies(h, *s.engine, s.project,
                                                    vok_core::time::DateTime::now());
    s.tool->waiting = 0;
    auto calls = calls_of("b.wait", 4, serial);
    std::atomic<std::chrono::steady_clock::time_point> cancelled_at{};
    std::jthread canceller([&] {
      std::unique_lock lock(s.tool->mutex);
      s.tool->all_waiting.wait(lock, [&] { return s.tool->waiting.load() == 4; });
      lock.unlock();
      cancelled_at = std::chrono::steady_clock::now();
      token.cancel();
    });
    vok_runtime::harness::CallStep step{h, *s.engine, s.profile, s.project, false, kSink};
    auto flow = vok_runtime::harness::run_tool_calls(step, calls, kNoMeta, b.books(), b.round);
    auto returned = std::chrono::steady_clock::now();
    canceller.join();
    if (!flow || *flow != CallFlow::Cancelled) {
      state.SkipWithError("the stage did not report cancelled");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(returned - cancelled_at.load()).count());
  }
}
BENCHMARK(BM_CancelLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_StagePerCall(benchmark::State& state) {
  Setup s;
  const int n = static_cast<int>(state.range(0));
  Harness h = make_harness();
  int serial = 0;
  Books b;
  b.tallies =
      vok_runtime::harness::start_tallies(h, *s.engine, s.project, vok_core::time::DateTime::now());
  vok_runtime::harness::CallStep step{h, *s.engine, s.profile, s.project, false, kSink};
  for (auto _ : state) {
    auto calls = calls_of("b.noop", n, serial);
    b.round.clear();
    auto flow = vok_runtime::harness::run_tool_calls(step, calls, kNoMeta, b.books(), b.round);
    if (!flow) {
      state.SkipWithError(flow.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(b.round.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StagePerCall)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

void BM_EngineRunPerCall(benchmark::State& state) {
  Setup s;
  int serial = 0;
  for (auto _ : state) {
    auto calls = calls_of("b.noop", 1, serial);
    auto inv = vok_runtime::engine::run_action(*s.engine,
                                               {.project = s.project,
                                                .action = calls[0].name,
                                                .input = calls[0].arguments,
                                                .gated = true,
                                                .approved = true},
                                               vok_os::sync::CancelToken::never());
    if (!inv) {
      state.SkipWithError(inv.error().message().c_str());
      break;
    }
    auto card = vok_runtime::distill::distill(*inv, s.profile.distillers);
    if (!s.store->research().put_card(s.project, card)) {
      state.SkipWithError("card not stored");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineRunPerCall)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
