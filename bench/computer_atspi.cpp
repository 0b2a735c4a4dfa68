// The Linux layer's look at a real GTK window over AT-SPI, under Xvfb: a snapshot of the
// test application's 2,008-element "Drovik List" window through the project's own client,
// the same walk (role, name, description, states, extents, children of every element) by
// python3-pyatspi in the same run, and a live locator query that finds the window's one
// "Save" button.
//
// Targets: the snapshot at most 0.5 times pyatspi's walk; the locator query 100 ms.
//
//   build/default/bench/vok_bench_computer_atspi
//
// The program runs itself again inside its own X server and session bus (xvfb-run,
// dbus-run-session) with openbox, like the desktop tests.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <vector>

#include "desktop.hpp"
#include "drovik_core/locator/observation.hpp"
#include "drovik_core/observe/live_locator.hpp"

namespace {

using namespace drovik_test;

struct Scene {
  std::unique_ptr<TestApp> app;
  drovik_core::WindowInfo window;
};

Scene& scene() {
  static Scene s = [] {
    Scene x;
    x.app = TestApp::launch();
    x.window = x.app->window("Drovik List");
    // The toolkit creates its accessible objects on the first read: not part of a look.
    drovik_core::SnapshotOptions options;
    (void)Desktop::get().platform().observe_tree(
        drovik_core::ObservationRoot::window(x.window),
        drovik_core::ObservationRequest::snapshot(options, deadline_ms(30'000)));
    return x;
  }();
  return s;
}

// The application's own processor time (user and system), from /proc.
double app_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double best_snapshot = std::numeric_limits<double>::infinity();
double paired_ratio = std::numeric_limits<double>::quiet_NaN();
double best_pyatspi = std::numeric_limits<double>::infinity();

void BM_SnapshotListWindow(benchmark::State& state) {
  auto& s = scene();
  auto& platform = Desktop::get().platform();
  drovik_core::SnapshotOptions options;
  std::size_t nodes = 0;
  double app_cpu = 0;
  double calls = 0;
  for (auto _ : state) {
    const double cpu0 = app_cpu_seconds(s.app->pid());
    const auto t0 = std::chrono::steady_clock::now();
    auto tree = platform.observe_tree(
        drovik_core::ObservationRoot::window(s.window),
        drovik_core::ObservationRequest::snapshot(options, deadline_ms(30'000)));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!tree || !tree->complete()) {
      state.SkipWithError("incomplete snapshot");
      return;
    }
    nodes = tree->nodes().size();
    calls = static_cast<double>(tree->stats().reads.counts.attributes_requested);
    app_cpu += app_cpu_seconds(s.app->pid()) - cpu0;
    best_snapshot = std::min(best_snapshot, seconds);
    state.SetIterationTime(seconds);
  }
  state.counters["elements"] = static_cast<double>(nodes);
  // The application's processor time per snapshot: the share of a look spent answering.
  state.counters["app_cpu_ms"] = 1000 * app_cpu / static_cast<double>(state.iterations());
  state.counters["calls"] = calls;
}
BENCHMARK(BM_SnapshotListWindow)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_PyatspiWalkListWindow(benchmark::State& state) {
  auto& s = scene();
  std::size_t nodes = 0;
  double app_cpu = 0;
  for (auto _ : state) {
    const double cpu0 = app_cpu_seconds(s.app->pid());
    auto walk = oracle({"walk", std::to_string(s.app->pid()), "Drovik List"});
    const double seconds = walk["seconds"].get<double>();
    nodes = walk["count"].get<std::size_t>();
    best_pyatspi = std::min(best_pyatspi, seconds);
    app_cpu += app_cpu_seconds(s.app->pid()) - cpu0;
    state.SetIterationTime(seconds);
  }
  state.counters["elements"] = static_cast<double>(nodes);
  state.counters["app_cpu_ms"] = 1000 * app_cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PyatspiWalkListWindow)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Both walks one after the other, five times: the machine's load changes over a run, so the
// ratio is taken pair by pair (the median of the five is reported).
void BM_SnapshotOverPyatspiPairs(benchmark::State& state) {
  auto& s = scene();
  auto& platform = Desktop::get().platform();
  drovik_core::SnapshotOptions options;
  std::vector<double> ratios;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto tree = platform.observe_tree(
        drovik_core::ObservationRoot::window(s.window),
        drovik_core::ObservationRequest::snapshot(options, deadline_ms(30'000)));
    const double ours =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto walk = oracle({"walk", std::to_string(s.app->pid()), "Drovik List"});
    if (!tree || !tree->complete()) {
      state.SkipWithError("incomplete snapshot");
      return;
    }
    ratios.push_back(ours / walk["seconds"].get<double>());
    state.SetIterationTime(ours);
  }
  std::sort(ratios.begin(), ratios.end());
  paired_ratio = ratios[ratios.size() / 2];
  state.counters["median_ratio"] = paired_ratio;
}
BENCHMARK(BM_SnapshotOverPyatspiPairs)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void BM_LocatorFindsSave(benchmark::State& state) {
  auto& s = scene();
  auto& platform = Desktop::get().platform();
  drovik_core::LocatorQuery query;
  query.role = "button";
  query.name = "Save";
  query.exact = true;
  double app_cpu = 0;
  for (auto _ : state) {
    const double cpu0 = app_cpu_seconds(s.app->pid());
    drovik_core::LocatorQueryOptions options{drovik_core::LocatorSelection{}, deadline_ms(10'000),
                                             drovik_core::RefMode::selected, std::nullopt, 50};
    auto found = drovik_core::resolve::resolve_query(
        platform, query, drovik_core::ObservationRoot::window(s.window), options);
    if (!found || found->matches.size() != 1) {
      state.SkipWithError("the locator did not find one Save button");
      return;
    }
    benchmark::DoNotOptimize(found->matches.front().data.ref);
    app_cpu += app_cpu_seconds(s.app->pid()) - cpu0;
  }
  state.counters["app_cpu_ms"] = 1000 * app_cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LocatorFindsSave)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  enter_desktop_session(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (std::isfinite(best_snapshot) && std::isfinite(best_pyatspi))
    std::printf("snapshot / pyatspi walk (best of each): %.3f s / %.3f s = %.2f (target 0.5)\n",
                best_snapshot, best_pyatspi, best_snapshot / best_pyatspi);
  if (std::isfinite(paired_ratio))
    std::printf("snapshot / pyatspi walk (median of adjacent pairs): %.2f (target 0.5)\n",
                paired_ratio);
  benchmark::Shutdown();
  return 0;
}
