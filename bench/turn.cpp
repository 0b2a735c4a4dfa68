// A whole agent turn through the scripted model at zero delay: 40 steps, each reply asking
// for four reads, then an answer. Measures the loop's own time per step apart from the model
// call and the engine runs, the turn's peak memory, and the latency from cancelling a turn to
// its `cancelled` event while a model call is in flight, while the loop waits to retry a
// failed model call, and while a batch of four reads runs.
//
// What is counted where (BM_Turn_FortySteps):
// - model: the time inside the provider's `complete_streaming` (the scripted model building
//   its reply and usage estimate), on the call's worker thread while the turn's thread waits.
//   Handing the request to that thread and the reply back is the loop's.
// - engine: the wall time during which at least one `engine::run_action` of the turn
//   is under way (the four runs of a batch overlap, so their union is what the turn waits
//   for): the action's own run and the engine's records (the invocation created, then
//   replaced by the finished one). The call is timed by wrapping its symbol at link time
//   (bench/CMakeLists.txt), so the engine itself carries no timing code.
// - loop: everything else of the turn's wall time: the opening, the request of each step
//   (memory recall, working set, context report, tool definitions), the call gate, starting
//   and joining the batch's threads, the evidence cards and their store records, the tool
//   messages and events, the research state, the ending (note, checkpoint).
// - of which store: the loop's own SQLite work, on the turn's thread: each step's commit of
//   the batch's cards, the lookups of reusable cards, the memory reads, the ending's records.
//   Timed by wrapping the store's statement and transaction calls the same way; the store
//   calls of the engine runs are the engine's, not counted here.
// - own: the loop without its store calls.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "sqlite/database.hpp"  // the store's SQLite calls, timed below
#include "vok_core/json/value.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_runtime/cancel/cancel_token.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/run.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_store/store.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/adapter.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vok_core::Invocation;
using vok_core::json::Value;
using vok_runtime::engine::Engine;
using vok_runtime::harness::Harness;
using Event = vok_runtime::events::HarnessEvent;
using EngineResult = vok_runtime::Result<Invocation>;

constexpr int kSteps = 40;
constexpr int kReadsPerStep = 4;

// The union of the wall intervals during which at least one engine run is under way.
class BusyClock {
 public:
  void enter() {
    std::lock_guard lock(mutex_);
    if (active_++ == 0) since_ = Clock::now();
  }
  void leave() {
    std::lock_guard lock(mutex_);
    if (--active_ == 0) busy_ += Clock::now() - since_;
  }
  Clock::duration take() {
    std::lock_guard lock(mutex_);
    return std::exchange(busy_, {});
  }

 private:
  std::mutex mutex_;
  int active_ = 0;
  Clock::time_point since_;
  Clock::duration busy_{};
};

BusyClock g_engine_clock;

// Wall time of the store calls made on the thread that runs the measured turn, outside the
// engine runs (the turn's thread runs one call of each batch itself).
thread_local bool t_turn_thread = false;
thread_local bool t_in_engine = false;
Clock::duration g_store_time{};

}  // namespace

// How the store's calls are timed here (store_wraps.hpp).
namespace bench_store {
template <class F>
auto timed(F&& call) {
  if (!t_turn_thread || t_in_engine) return call();
  const auto start = Clock::now();
  auto result = call();
  g_store_time += Clock::now() - start;
  return result;
}
}  // namespace bench_store

#include "store_wraps.hpp"  // after bench_store::timed, which its wrappers call

// `engine::run_action` as the turn loop calls it: the linker sends the loop's calls here
// (--wrap) and `real_run_action` names the engine's own definition, with its parameters.
EngineResult real_run_action(const Engine& engine, vok_runtime::engine::RunRequest request,
                             const vok_os::sync::CancelToken& cancel) asm(VOK_BENCH_REAL_RUN);
EngineResult timed_run_action(const Engine& engine, vok_runtime::engine::RunRequest request,
                              const vok_os::sync::CancelToken& cancel) asm(VOK_BENCH_WRAP_RUN);
EngineResult timed_run_action(const Engine& engine, vok_runtime::engine::RunRequest request,
                              const vok_os::sync::CancelToken& cancel) {
  g_engine_clock.enter();
  t_in_engine = true;
  auto result = real_run_action(engine, std::move(request), cancel);
  t_in_engine = false;
  g_engine_clock.leave();
  return result;
}

namespace {

// The scripted model, with the time spent inside its calls added up.
class TimedProvider final : public vok_model::Provider {
 public:
  explicit TimedProvider(std::shared_ptr<const vok_model::Provider> inner)
      : inner_(std::move(inner)) {}
  bool host_controls_tools() const override { return inner_->host_controls_tools(); }
  vok_model::Result<vok_model::Completion> complete(
      std::string_view system, std::span<const vok_model::Message> messages,
      std::span<const vok_model::ToolDef> tools,
      const vok_model::CancelToken& cancel) const override {
    const auto start = Clock::now();
    auto answer = inner_->complete(system, messages, tools, cancel);
    busy_ += (Clock::now() - start).count();
    return answer;
  }
  vok_model::Result<vok_model::Completion> complete_streaming(
      std::string_view system, std::span<const vok_model::Message> messages,
      std::span<const vok_model::ToolDef> tools, const vok_model::OnText& on_text,
      const vok_model::CancelToken& cancel) const override {
    const auto start = Clock::now();
    auto answer = inner_->complete_streaming(system, messages, tools, on_text, cancel);
    busy_ += (Clock::now() - start).count();
    return answer;
  }
  std::string describe() const override { return inner_->describe(); }
  std::string model_id() const override { return inner_->model_id(); }

  Clock::duration busy() const { return Clock::duration(busy_.load()); }

 private:
  std::shared_ptr<const vok_model::Provider> inner_;
  mutable std::atomic<Clock::rep> busy_{0};
};

// A model that only ever fails with a passing overload, so the loop waits to retry.
class OverloadedProvider final : public vok_model::Provider {
 public:
  bool host_controls_tools() const override { return true; }
  vok_model::Result<vok_model::Completion> complete(std::string_view,
                                                    std::span<const vok_model::Message>,
                                                    std::span<const vok_model::ToolDef>,
                                                    const vok_model::CancelToken&) const override {
    return std::unexpected(vok_model::ProviderError(
        vok_model::ProviderError::Overloaded{.provider = "bench", .detail = "busy"}));
  }
  std::string describe() const override { return "bench overloaded"; }
  std::string model_id() const override { return "overloaded"; }
};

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

// Reads that block until they are cancelled; `started` counts down as each begins.
class BlockingReads final : public vok_tools::Adapter {
 public:
  std::string name() override { return "slow"; }
  std::vector<vok_tools::ActionDescriptor> actions() override {
    return {
        vok_tools::ActionDescriptor::create("slow.read", "reads slowly", vok_core::RiskTier::Read)};
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view, Value, const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken& cancel) override {
    if (started) started->count_down();
    if (!cancel.sleep_for(std::chrono::seconds(30))) {
      return std::unexpected(vok_tools::AdapterError::Tool{"cancelled"});
    }
    return vok_tools::ActionOutput(Value{{"rows", Value::array()}});
  }

  std::latch* started = nullptr;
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

double ms_of(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A store, an engine over `adapter` and a project, for one benchmark.
struct Bench {
  vok_test::TempDir dir;
  std::shared_ptr<vok_store::Store> store;
  std::optional<Engine> engine;
  vok_runtime::profile::AgentProfile profile = vok_runtime::profile::AgentProfile::defaults();
  vok_core::Project project = vok_core::Project::create("bench", "rows");

  explicit Bench(std::shared_ptr<vok_tools::Adapter> adapter) {
    store = std::make_shared<vok_store::Store>(VOK_MUST(vok_store::Store::open(dir.path())));
    vok_tools::Registry registry;
    registry.register_adapter(std::move(adapter));
    engine.emplace(Engine::create(store, std::move(registry)));
    VOK_MUST(store->projects().put(project));
  }
};

// Argument: rows per read output. With 1 row the engine's and the store's work per call is
// small; with 1,024 rows each output is about 64 KiB of JSON. Counters, per step (41 a turn):
// step_ms the whole; model_ms, engine_ms and loop_ms its parts as counted above.
void BM_Turn_FortySteps(benchmark::State& state) {
  Bench b(std::make_shared<BigReads>(static_cast<std::size_t>(state.range(0))));
  b.profile.core_actions = {"data.read"};
  const long rss_before = peak_rss_kib();
  std::uint64_t events = 0;
  Clock::duration wall{};
  Clock::duration model{};
  Clock::duration engine{};
  (void)g_engine_clock.take();
  g_store_time = {};
  t_turn_thread = true;
  for (auto _ : state) {
    auto provider = std::make_shared<TimedProvider>(
        std::make_shared<vok_model::mock::MockProvider>(script(), std::chrono::milliseconds(0)));
    const Harness harness(vok_runtime::router::ModelRouter(provider),
                          {.chat = "bench", .max_steps = kSteps + 1, .critic = false});
    const auto start = Clock::now();
    auto outcome = harness.run_turn(*b.engine, b.profile, b.project.id, "read every part",
                                    [&](Event) { ++events; });
    wall += Clock::now() - start;
    model += provider->busy();
    engine += g_engine_clock.take();
    if (!outcome || outcome->steps != kSteps + 1) state.SkipWithError("the turn did not run");
  }
  t_turn_thread = false;
  if (engine == Clock::duration{}) state.SkipWithError("the engine runs were not timed");
  if (g_store_time == Clock::duration{}) state.SkipWithError("the store calls were not timed");
  const double steps = static_cast<double>(state.iterations()) * (kSteps + 1);
  state.counters["step_ms"] = ms_of(wall) / steps;
  state.counters["model_ms"] = ms_of(model) / steps;
  state.counters["engine_ms"] = ms_of(engine) / steps;
  state.counters["loop_ms"] = ms_of(wall - model - engine) / steps;
  state.counters["loop_store_ms"] = ms_of(g_store_time) / steps;
  state.counters["loop_own_ms"] = ms_of(wall - model - engine - g_store_time) / steps;
  state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
  state.counters["peak_rss_growth_kib"] = static_cast<double>(peak_rss_kib() - rss_before);
}
BENCHMARK(BM_Turn_FortySteps)
    ->Arg(1)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// Runs one turn and cancels it from another thread 5 ms after it is armed: by the first
// event `arm_on` accepts, or, with `arm_now`, once that latch is open. Answers the seconds
// from the cancel to the `cancelled` event.
template <class ArmOn>
double cancel_latency_seconds(benchmark::State& state, Bench& b,
                              const vok_model::SharedProvider& provider, std::string_view input,
                              ArmOn arm_on, std::latch* arm_now) {
  vok_runtime::cancel::CancelToken cancel;
  const Harness harness(
      vok_runtime::router::ModelRouter(provider),
      {.chat = "bench",
       .retry = {.base_delay = std::chrono::seconds(20), .max_delay = std::chrono::seconds(20)},
       .cancel = cancel});
  Clock::time_point cancelled_at;
  Clock::time_point event_at;
  std::jthread canceller;
  const auto arm = [&] {
    canceller = std::jthread([&] {
      // Reads that never began (a fault) still get their cancel, after ten seconds.
      const auto give_up = Clock::now() + std::chrono::seconds(10);
      while (arm_now && !arm_now->try_wait() && Clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      cancelled_at = Clock::now();
      cancel.cancel();
    });
  };
  if (arm_now) arm();
  auto outcome = harness.run_turn(*b.engine, b.profile, b.project.id, input, [&](Event e) {
    if (!arm_now && !canceller.joinable() && arm_on(e)) arm();
    if (e.tag() == "cancelled") event_at = Clock::now();
  });
  canceller = {};
  if (!outcome || !outcome->cancelled) state.SkipWithError("the turn was not cancelled");
  return std::chrono::duration<double>(event_at - cancelled_at).count();
}

// Cancel → `cancelled` event while the turn's model call is in flight (the scripted model
// streams its reply slowly, so the call is still running when the cancel comes).
void BM_Turn_CancelDuringModelCall(benchmark::State& state) {
  Bench b(std::make_shared<BigReads>());
  for (auto _ : state) {
    std::deque<vok_model::Completion> one;
    one.push_back({.text = std::string(4000, 'x') + " y", .tool_calls = {}, .usage = {}});
    auto provider =
        std::make_shared<vok_model::mock::MockProvider>(std::move(one), std::chrono::seconds(5));
    state.SetIterationTime(cancel_latency_seconds(
        state, b, provider, "a question", [](const Event& e) { return e.tag() == "context"; },
        nullptr));
  }
}
BENCHMARK(BM_Turn_CancelDuringModelCall)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// Cancel → `cancelled` event while the loop waits to retry a model call that failed with a
// passing overload (the wait is 10 to 20 seconds, so it is under way when the cancel comes).
void BM_Turn_CancelDuringRetryWait(benchmark::State& state) {
  Bench b(std::make_shared<BigReads>());
  auto provider = std::make_shared<OverloadedProvider>();
  for (auto _ : state) {
    state.SetIterationTime(cancel_latency_seconds(
        state, b, provider, "a question", [](const Event& e) { return e.tag() == "retry"; },
        nullptr));
  }
}
BENCHMARK(BM_Turn_CancelDuringRetryWait)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// Cancel → `cancelled` event while a batch of four reads runs, each blocking until it is
// cancelled (the cancel comes once all four have begun).
void BM_Turn_CancelDuringReadBatch(benchmark::State& state) {
  auto reads = std::make_shared<BlockingReads>();
  Bench b(reads);
  b.profile.core_actions = {"slow.read"};
  for (auto _ : state) {
    std::latch started(kReadsPerStep);
    reads->started = &started;
    std::deque<vok_model::Completion> one;
    vok_model::Completion reply;
    reply.text = "Reading.";
    for (int r = 0; r < kReadsPerStep; ++r) {
      reply.tool_calls.push_back({"c" + std::to_string(r), "slow.read", Value{{"part", r}}});
    }
    one.push_back(std::move(reply));
    auto provider = std::make_shared<vok_model::mock::MockProvider>(std::move(one),
                                                                    std::chrono::milliseconds(0));
    state.SetIterationTime(cancel_latency_seconds(
        state, b, provider, "read the parts", [](const Event&) { return false; }, &started));
    reads->started = nullptr;
  }
}
BENCHMARK(BM_Turn_CancelDuringReadBatch)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
