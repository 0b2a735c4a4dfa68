// Schedules: the next occurrence of cron rules (When::next_after) against croniter
// (python3-croniter, the system's Python) on the same 1,000 rules in the same run. The program
// prints croniter's time per rule, the ratio of croniter's time to ours, and how many rules the
// two answer differently: none outside the starred-step rules, which croniter counts otherwise
// ("*/2" in one day field with the other restricted is an "or" there, an "and" here; "5/1" is
// minute 5 alone here).
//
//   build/default/bench/vok_bench_schedules
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vok_core/schedule/when.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace schedule = vok_core::schedule;

// Monday 2 March 2026, 10:00 UTC.
constexpr std::int64_t kStart = 1'772'445'600'000;

// 1,000 rules of the shapes people write: fixed and stepped minutes and hours, days of the
// month, months and weekdays, named and numbered.
std::vector<std::string> agreeing_rules() {
  const char* hours[] = {"9", "*/2", "8-18", "1,13", "*", "6-22/4", "0", "23"};
  const char* days[] = {"*", "1,15", "13", "1-7", "28-31", "*", "10", "*"};
  const char* months[] = {"*", "*", "1,7", "jan-mar", "*", "6", "*", "*/3"};
  const char* weekdays[] = {"*", "1-5", "sat,sun", "5", "*", "mon,wed,fri", "0", "*"};
  std::vector<std::string> rules;
  for (int i = 0; rules.size() < 1000; ++i) {
    const std::string minute =
        i % 5 == 0 ? fmt::format("*/{}", 5 + i % 25) : std::to_string((i * 7) % 60);
    rules.push_back(fmt::format("{} {} {} {} {}", minute, hours[i % 8], days[(i / 8) % 8],
                                months[(i / 64) % 8], weekdays[(i / 3) % 8]));
  }
  return rules;
}

std::vector<std::string> starred_step_rules() {
  return {"0 9 */2 * 1", "0 9 1 * */2", "5/1 9 * * *", "30 8 */3 * mon-fri"};
}

constexpr const char* kCroniter = R"(
import sys, time
from datetime import datetime, timezone
from croniter import croniter
lines = sys.stdin.read().splitlines()
start = datetime.fromtimestamp(int(lines[0]) / 1000, timezone.utc)
rules = lines[1:]
answers = [int(croniter(r, start).get_next(float) * 1000) for r in rules]
best = None
for _ in range(5):
    t0 = time.perf_counter_ns()
    for r in rules:
        croniter(r, start).get_next(float)
    took = time.perf_counter_ns() - t0
    best = took if best is None else min(best, took)
print(best / len(rules))
for a in answers:
    print(a)
)";

struct Oracle {
  double ns_per_rule = 0;
  std::vector<std::int64_t> answers;
};

// croniter's answers and its best time per rule over five passes.
Oracle croniter(const std::vector<std::string>& rules) {
  vok_test::TempDir dir;
  std::ofstream(dir / "oracle.py") << kCroniter;
  {
    std::ofstream in(dir / "rules");
    in << kStart << "\n";
    for (const auto& r : rules) in << r << "\n";
  }
  const std::string command = fmt::format("/usr/bin/python3 '{}' < '{}'",
                                          (dir / "oracle.py").string(), (dir / "rules").string());
  Oracle out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char line[256];
  bool first = true;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    if (first) {
      out.ns_per_rule = std::stod(line);
      first = false;
    } else {
      out.answers.push_back(std::stoll(line));
    }
  }
  ::pclose(pipe);
  return out;
}

std::vector<schedule::When> as_rules(const std::vector<std::string>& texts) {
  std::vector<schedule::When> out;
  for (const auto& t : texts) out.push_back(schedule::When{.cron = t, .tz = "UTC"});
  return out;
}

schedule::Calendar utc() {
  return {.now_ms = kStart, .local = vok_core::time::Zone::locate("UTC")};
}

void NextAfterOfCronRules(benchmark::State& state) {
  const auto rules = as_rules(agreeing_rules());
  const schedule::Calendar calendar = utc();
  for (auto _ : state) {
    for (const auto& rule : rules) benchmark::DoNotOptimize(rule.next_after(kStart, calendar));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rules.size()));
}
BENCHMARK(NextAfterOfCronRules)->Unit(benchmark::kMillisecond);

// Normalising a cron rule also checks its next fifty occurrences.
void NormalizeCronRule(benchmark::State& state) {
  const schedule::When rule{.cron = "*/15 9-17 * * 1-5", .tz = "Europe/Madrid"};
  const schedule::Calendar calendar = utc();
  for (auto _ : state) benchmark::DoNotOptimize(rule.normalized(calendar));
}
BENCHMARK(NormalizeCronRule)->Unit(benchmark::kMicrosecond);

// How many rules the two answer differently.
std::size_t disagreements(const std::vector<std::string>& texts, const Oracle& oracle) {
  const auto rules = as_rules(texts);
  std::size_t differ = 0;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const auto ours = rules[i].next_after(kStart, utc());
    if (i >= oracle.answers.size() || ours.value_or(-1) != oracle.answers[i]) ++differ;
  }
  return differ;
}

// Keeps each run's time per item.
class Reporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.benchmark_name() == "NextAfterOfCronRules")
        ns_per_rule_ = run.GetAdjustedRealTime() * 1e6 / 1000.0;  // ms per 1,000 rules
    ConsoleReporter::ReportRuns(runs);
  }
  double ns_per_rule() const { return ns_per_rule_; }

 private:
  double ns_per_rule_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const auto rules = agreeing_rules();
  const Oracle oracle = croniter(rules);
  const Oracle starred = croniter(starred_step_rules());
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("croniter next occurrence: %.0f ns per rule\n", oracle.ns_per_rule);
  if (reporter.ns_per_rule() > 0) {
    std::printf("next_after: %.0f ns per rule\n", reporter.ns_per_rule());
    std::printf("croniter / next_after: %.1f\n", oracle.ns_per_rule / reporter.ns_per_rule());
  }
  std::printf("rules answered otherwise than croniter: %zu of %zu\n", disagreements(rules, oracle),
              rules.size());
  std::printf(
      "starred-step rules answered otherwise (croniter counts them its own way): %zu of %zu\n",
      disagreements(starred_step_rules(), starred), starred_step_rules().size());
  benchmark::Shutdown();
  return 0;
}
