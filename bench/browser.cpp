// The browser tool with the real browser on a loopback fixture site: browser.open cold (a
// new service: start of the browser, a context and a page, then the load, the settle and
// the read), warm (the owner's page exists), click → settle → read, and warm opens by 4
// agents at once (each its own owner and context in the one fresh browser).
//
// Every open and click waits for the page to settle, which costs at least 350 ms (150 ms
// before the first look, 200 ms after the document is complete); the counter
// "beyond_settle_ms" is the time one open or click took beyond that floor, for one agent
// (with 4 threads, "Time" is the wall time divided by all agents' opens; the counter is the
// latency each agent saw).
//
//   build/default/bench/vok_bench_browser
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "fixture_site.hpp"
#include "vok_browser/browser.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using vok_browser::Browser;
using vok_browser::BrowserService;
using vok_browser::Json;
using vok_browser::testing::FixtureSite;

constexpr double kSettleFloorMs = 350.0;

class NoBlobs final : public vok_tools::BlobResolver {
 public:
  std::optional<std::filesystem::path> path(std::string_view) const override { return {}; }
  vok_tools::Result<std::string> read(std::string_view id) const override {
    return std::unexpected(vok_tools::AdapterError::ArtifactNotFound{std::string(id)});
  }
};

FixtureSite& site() {
  static FixtureSite* s = new FixtureSite();
  return *s;
}

vok_test::TempDir& folder() {
  static vok_test::TempDir* d = new vok_test::TempDir();
  return *d;
}

std::shared_ptr<BrowserService> warm_service() {
  static auto service = BrowserService::create(FixtureSite::options(folder().path() / "warm"));
  return service;
}

bool run(Browser& tool, std::string_view action, const Json& input) {
  NoBlobs blobs;
  vok_tools::RunCtx ctx(blobs);
  return tool.run(action, input, ctx, vok_os::sync::CancelToken::never()).has_value();
}

void beyond_floor(benchmark::State& state, double total_seconds) {
  const double per = total_seconds * 1000.0 / static_cast<double>(state.iterations());
  // Each thread's own figure; the report shows their mean.
  state.counters["beyond_settle_ms"] =
      benchmark::Counter(per - kSettleFloorMs, benchmark::Counter::kAvgThreads);
}

void BM_OpenCold(benchmark::State& state) {
  int round = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto service = BrowserService::create(
        FixtureSite::options(folder().path() / ("cold-" + std::to_string(round++))));
    Browser tool("agent:cold", service);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (!run(tool, "browser.open", Json{{"url", site().url("/form")}}))
      state.SkipWithError("open failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    service.reset();  // the browser ends here, outside the timing
    state.ResumeTiming();
  }
  beyond_floor(state, seconds);
}
BENCHMARK(BM_OpenCold)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenWarm(benchmark::State& state) {
  Browser tool("agent:warm-" + std::to_string(state.thread_index()), warm_service());
  if (!run(tool, "browser.open", Json{{"url", site().url("/")}}))
    state.SkipWithError("open failed");
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    if (!run(tool, "browser.open", Json{{"url", site().url("/form")}}))
      state.SkipWithError("open failed");
  beyond_floor(state,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}
BENCHMARK(BM_OpenWarm)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenWarm)->Iterations(10)->Threads(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClickSettleRead(benchmark::State& state) {
  Browser tool("agent:click", warm_service());
  if (!run(tool, "browser.open", Json{{"url", site().url("/form")}}))
    state.SkipWithError("open failed");
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    if (!run(tool, "browser.click", Json{{"ref", 4}})) state.SkipWithError("click failed");
  beyond_floor(state,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}
BENCHMARK(BM_ClickSettleRead)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
