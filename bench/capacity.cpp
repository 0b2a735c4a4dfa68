// Account limiter benchmarks: 20 lanes (threads) sending requests through one account's
// limiter. BM_Limiter_Throughput/<max_concurrent> counts permits granted per second with a
// short critical section; the "fairness" counter is the fewest permits any lane got divided
// by the most (1.0: every lane served alike), "spread" the standard deviation over the mean.
#include <atomic>
#include <latch>
#include <thread>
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
    std::vector<std::uint64_t> got(kLanes, 0);
    std::atomic<bool> stop{false};
    std::latch start(kLanes);  // every lane asks from the same moment on
    std::vector<std::thread> lanes;
    const auto token = CancelToken::never();
    for (int lane = 0; lane < kLanes; ++lane)
      lanes.emplace_back([&, lane] {
        start.arrive_and_wait();
        // Every lane runs until the first one has made kPerLane requests, so the counts
        // show how evenly the permits went round while all lanes were asking.
        while (!stop.load(std::memory_order_relaxed)) {
          auto permit = limiter->acquire(token);
          if (!permit) break;
          benchmark::DoNotOptimize(++got[lane]);
          if (got[lane] == kPerLane) stop = true;
        }
      });
    for (auto& t : lanes) t.join();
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
