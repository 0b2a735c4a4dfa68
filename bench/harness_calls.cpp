// Model calls of a turn: the delay from a provider's text callback to the "text_delta" event
// at the turn's sink, and how soon a stopped turn gets its model call back (cancel to
// `call_model` returning none) while the request is in flight and while a retry waits.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "vok_core/json/value.hpp"  // the events hold boxed values; a copy needs the whole type
#include "vok_model/provider.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/harness/model_call.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vok_model::Completion;
using vok_model::ProviderError;
using vok_runtime::events::HarnessEvent;
using vok_runtime::harness::Harness;
using vok_runtime::harness::ModelRouter;

// A provider whose behaviour each benchmark sets: `stream` sends pieces one at a time, each
// only after the sink has taken the one before (so each delay is one hand-over, not a queue);
// `hang` waits for its cancel token; `fail` answers 429 at once.
class Bench final : public vok_model::Provider {
 public:
  enum class Mode { stream, hang, fail };
  explicit Bench(Mode mode) : mode_(mode) {}

  int pieces = 100;
  // Stamp of the piece being handed over, and how many the sink has taken.
  mutable std::atomic<Clock::rep> sent_at{0};
  mutable std::atomic<int> taken{0};
  mutable std::atomic<bool> started{false};

  bool host_controls_tools() const override { return true; }
  vok_model::Result<Completion> complete(std::string_view, std::span<const vok_model::Message>,
                                         std::span<const vok_model::ToolDef>,
                                         const vok_model::CancelToken&) const override {
    return Completion{};
  }
  vok_model::Result<Completion> complete_streaming(
      std::string_view, std::span<const vok_model::Message>, std::span<const vok_model::ToolDef>,
      const vok_model::OnText& on_text, const vok_model::CancelToken& cancel) const override {
    started.store(true);
    started.notify_all();
    switch (mode_) {
      case Mode::stream:
        for (int i = 0; i < pieces; ++i) {
          sent_at.store(Clock::now().time_since_epoch().count());
          on_text("piece ");
          taken.wait(i);  // until the sink has taken it
        }
        return Completion{};
      case Mode::hang:
        (void)cancel.sleep_for(10min);
        return std::unexpected(ProviderError::cancelled());
      case Mode::fail:
        return std::unexpected(ProviderError::Status{"bench", 429, "slow down", std::nullopt});
    }
    return Completion{};
  }
  std::string describe() const override { return "bench model"; }
  std::string model_id() const override { return "model"; }

 private:
  Mode mode_;
};

vok_runtime::harness::ModelCallInput request(bool stream) {
  vok_runtime::harness::ModelCallInput input;
  input.system = "s";
  input.stream = stream;
  return input;
}

void BM_TextCallbackToSink(benchmark::State& state) {
  auto provider = std::make_shared<Bench>(Bench::Mode::stream);
  Harness harness{ModelRouter(provider)};
  double total_ns = 0;
  double worst_ns = 0;
  std::int64_t count = 0;
  for (auto _ : state) {
    provider->taken.store(0);
    auto metrics = vok_runtime::events::Metrics::start();
    const vok_runtime::events::EventSink sink = [&](HarnessEvent e) {
      if (!std::holds_alternative<HarnessEvent::TextDelta>(e.kind)) return;
      const auto now = Clock::now().time_since_epoch().count();
      const double ns =
          std::chrono::duration<double, std::nano>(Clock::duration(now - provider->sent_at.load()))
              .count();
      total_ns += ns;
      worst_ns = std::max(worst_ns, ns);
      ++count;
      provider->taken.fetch_add(1);
      provider->taken.notify_all();
    };
    auto out = vok_runtime::harness::call_model(harness, request(true), metrics, sink);
    benchmark::DoNotOptimize(out);
  }
  state.counters["delta_mean_us"] =
      total_ns / static_cast<double>(std::max<std::int64_t>(count, 1)) / 1e3;
  state.counters["delta_worst_us"] = worst_ns / 1e3;
  state.SetItemsProcessed(count);
}
BENCHMARK(BM_TextCallbackToSink)->Unit(benchmark::kMillisecond);

// Cancel latency: one stopped call per iteration; the iteration's time is cancel → return.
void cancel_latency(benchmark::State& state, Bench::Mode mode) {
  // Each retry logs a warning; the lines would swamp the report.
  vok_os::log::set_filter(*vok_os::log::Filter::parse("error"));
  for (auto _ : state) {
    auto provider = std::make_shared<Bench>(mode);
    vok_runtime::cancel::CancelToken turn;
    const Harness harness(ModelRouter(provider),
                          {.retry = {.base_delay = 10min, .max_delay = 10min}, .cancel = turn});
    std::atomic<bool> waiting{false};
    auto metrics = vok_runtime::events::Metrics::start();
    const vok_runtime::events::EventSink sink = [&](HarnessEvent e) {
      if (std::holds_alternative<HarnessEvent::Retry>(e.kind)) {
        waiting.store(true);
        waiting.notify_all();
      }
    };
    std::atomic<Clock::rep> cancelled_at{0};
    std::thread canceller([&] {
      if (mode == Bench::Mode::hang) {
        provider->started.wait(false);
      } else {
        waiting.wait(false);
      }
      std::this_thread::sleep_for(1ms);  // let the caller settle into its wait
      cancelled_at.store(Clock::now().time_since_epoch().count());
      turn.cancel();
    });
    auto out = vok_runtime::harness::call_model(harness, request(false), metrics, sink);
    const auto returned = Clock::now().time_since_epoch().count();
    canceller.join();
    if (!out || *out) state.SkipWithError("the call was not stopped");
    state.SetIterationTime(
        std::chrono::duration<double>(Clock::duration(returned - cancelled_at.load())).count());
  }
}
void BM_CancelDuringRequest(benchmark::State& state) {
  cancel_latency(state, Bench::Mode::hang);
}
void BM_CancelDuringRetryWait(benchmark::State& state) {
  cancel_latency(state, Bench::Mode::fail);
}
BENCHMARK(BM_CancelDuringRequest)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CancelDuringRetryWait)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
