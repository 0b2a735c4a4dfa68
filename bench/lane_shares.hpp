// What the lane benchmarks report of how evenly the lanes were served: "fairness" is the
// fewest requests any lane got divided by the most (1.0: every lane served alike), "spread"
// the standard deviation over the mean.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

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
