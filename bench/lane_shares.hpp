// The lane benchmarks' common part: lanes (threads) that start together and send requests
// until the first of them has made its quota, and what they report of how evenly the lanes
// were served: "fairness" is the fewest requests any lane got divided by the most (1.0: every
// lane served alike), "spread" the standard deviation over the mean.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <latch>
#include <numeric>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

struct LaneShares {
  double fairness = 1;
  double spread = 0;
  double total = 0;
};

inline LaneShares lane_shares(const std::vector<std::uint64_t>& got) {
  LaneShares s;
  if (got.empty()) return s;
  const auto [lo, hi] = std::minmax_element(got.begin(), got.end());
  s.fairness = *hi == 0 ? 1 : static_cast<double>(*lo) / static_cast<double>(*hi);
  s.total = std::accumulate(got.begin(), got.end(), 0.0);
  const double n = static_cast<double>(got.size());
  const double mean = s.total / n;
  double var = 0;
  for (const auto g : got) var += (static_cast<double>(g) - mean) * (static_cast<double>(g) - mean);
  s.spread = mean == 0 ? 0 : std::sqrt(var / n) / mean;
  return s;
}

// Runs `lanes` threads from the same moment on; each calls `request(lane, made)` (true: one
// request made) until the first lane has made `per_lane` requests or its request fails, so
// the counts show how evenly the lanes were served while all of them were asking. Answers
// the requests each lane made.
template <class Request>
std::vector<std::uint64_t> run_lanes(int lanes, std::uint64_t per_lane, const Request& request) {
  std::vector<std::uint64_t> got(static_cast<std::size_t>(lanes), 0);
  std::atomic<bool> stop{false};
  std::latch start(lanes);
  std::vector<std::thread> threads;
  for (int lane = 0; lane < lanes; ++lane)
    threads.emplace_back([&, lane] {
      auto& made = got[static_cast<std::size_t>(lane)];
      start.arrive_and_wait();
      while (!stop.load(std::memory_order_relaxed)) {
        if (!request(lane, made)) break;
        benchmark::DoNotOptimize(++made);
        if (made == per_lane) stop = true;
      }
    });
  for (auto& t : threads) t.join();
  return got;
}
