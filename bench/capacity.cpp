// Account limiter benchmarks: 20 lanes (threads) sending requests through one account's
// limiter. BM_Limiter_Throughput/<max_concurrent> counts permits granted per second with a
// short critical section; the "fairness" counter is the fewest permits any lane got divided
// by the most (1.0: every lane served alike), "spread" the standard deviation over the mean.
#include <vector>

#include <benchmark/benchmark.h>

#include "lane_shares.hpp"
#include "vok_model/capacity/limiter.hpp"

namespace {

using vok_model::capacity::Capacity;
using vok_model::capacity::Limiter;
using vok_os::sync::CancelToken;

constexpr int kLanes = 20;
constexpr int kPerLane = 2000;

void BM_Limiter_Throughput(benchmark::State& state) {
  const auto max_concurrent = static_cast<std::size_t>(state.range(0));
  double fairness = 1;
  double spread = 0;
  std::uint64_t total = 0;
  for (auto _ : state) {
    const auto limiter = Limiter::create("claude", Capacity{max_concurrent, 0, 8});
    const auto token = CancelToken::never();
    const auto got = run_lanes(kLanes, kPerLane, [&](int, std::uint64_t) {
      auto permit = limiter->acquire(token);  // released at once: the shortest critical section
      return permit.has_value();
    });
    const LaneShares shares = lane_shares(got);
    fairness = shares.fairness;
    spread = shares.spread;
    total += static_cast<std::uint64_t>(shares.total);
  }
  state.counters["permits_per_s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["fairness"] = fairness;
  state.counters["spread"] = spread;
}
BENCHMARK(BM_Limiter_Throughput)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
