// The console reporter of benchmarks that compare two runs of one process: it keeps each
// run's adjusted real time by benchmark name, and `ratio` prints the first over the second.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace vok_bench {

class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints "<label>: <ratio>" when both runs were measured and the second took time.
  void ratio(const char* label, const std::string& first, const std::string& second) const {
    const auto a = times_.find(first);
    const auto b = times_.find(second);
    if (a != times_.end() && b != times_.end() && b->second > 0)
      std::printf("%s: %.2f\n", label, a->second / b->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace vok_bench
