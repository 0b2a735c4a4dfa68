// The window's first call and its chat list on a store with 1,000 conversations: "hello"
// (target ≤ 20 ms) and "sessions" of the current project (target ≤ 20 ms), both through
// Host::call as a page makes them. The conversations are made once, before timing, in the
// window's project.
//
//   build/default/bench/vok_bench_host_views
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "host_window.hpp"

namespace {

constexpr int kConversations = 1000;

// One store with kConversations conversations and the host over the newest.
vok_bench::HostWindow& window() {
  // Kept to the end of the process, as the benchmark's threads may still use it.
  static auto* made =
      vok_bench::open_host_window({}, [](auto& ix) {
        for (int i = 1; i < kConversations; ++i) {
          if (!ix.conversation().new_session())
            throw std::runtime_error("a conversation could not be made");
          (void)ix.conversation().rename_session(std::nullopt, "Conversation " + std::to_string(i));
        }
      }).release();
  return *made;
}

void run(benchmark::State& state, std::string_view method, const nlohmann::ordered_json& params) {
  auto& host = *window().host;
  std::size_t size = 0;
  for (auto _ : state) {
    auto answer = host.call(vok_server::HostCaller::window_page("main"), method, params,
                            vok_os::sync::CancelToken::never());
    if (!answer) {
      state.SkipWithError(answer.error().chain().c_str());
      break;
    }
    size = answer->is_array() ? answer->size() : answer->dump().size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["answer"] = static_cast<double>(size);
}

void BM_Hello(benchmark::State& state) {
  run(state, "hello", {{"tz", "Europe/Zurich"}});
}
void BM_Sessions(benchmark::State& state) {
  run(state, "sessions", nlohmann::ordered_json::object());
}

BENCHMARK(BM_Hello)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Sessions)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
