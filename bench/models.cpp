// Model catalog benchmarks against fake servers on loopback: the Ollama tags, the OpenCode
// Go list and four named endpoints.
//
// BM_Catalog_AllAnswer/<delay_ms>: every probe's server answers `delay_ms` after the
// catalog starts (all at once); "beyond_slowest_ms" is the catalog's time past that delay,
// what building it adds to its slowest probe.
// BM_Catalog_OneHangs/<which>: one server never answers (0: Ollama, limit 2 s; 1: an
// endpoint, limit 3 s; 2: the OpenCode Go list, limit 3 s), the others at once;
// "answered_s" is when the catalog answered, to compare with that probe's own limit.
#include <cstdlib>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "catalog/list_fetch.hpp"
#include "vok_model/catalog/catalog.hpp"
#include "vok_test/fake_server.hpp"

namespace {

namespace fake = vok_test::fake;
using Clock = std::chrono::steady_clock;

constexpr int kEndpoints = 4;

struct Servers {
  fake::Server ollama, go;
  std::vector<std::unique_ptr<fake::Server>> endpoints;

  Servers() {
    std::string list;
    for (int i = 0; i < kEndpoints; ++i) {
      endpoints.push_back(std::make_unique<fake::Server>());
      list += fmt::format("{}bench{}={}/v1", i ? "," : "", i, endpoints.back()->base());
      ::setenv(fmt::format("BENCH{}_API_KEY", i).c_str(), "sk-bench", 1);
    }
    ::setenv("VOK_ENDPOINTS", list.c_str(), 1);
    ::setenv("OLLAMA_HOST", ollama.base().c_str(), 1);
    ::setenv("VOK_OPENCODE_GO_ORIGIN", go.base().c_str(), 1);
    ::setenv("OPENCODE_GO_API_KEY", "sk-go", 1);
    ::setenv("VOK_CLAUDE_BIN", "/nonexistent/claude", 1);
    ::setenv("VOK_CODEX_BIN", "/nonexistent/codex", 1);
  }

  std::vector<fake::Server*> all() {
    std::vector<fake::Server*> out{&ollama, &go};
    for (auto& e : endpoints) out.push_back(e.get());
    return out;
  }

  static std::string reply(const fake::Server* s, const Servers& all) {
    const std::string body = s == &all.ollama ? R"({"models":[{"name":"qwen3:4b-instruct"}]})"
                             : s == &all.go   ? R"({"data":[{"id":"glm-5.3-flash"}]})"
                                              : R"({"data":[{"id":"m1"},{"id":"m2"}]})";
    return fake::whole(200, "application/json", body);
  }
};

Servers& servers() {
  static Servers s;
  return s;
}

void BM_Catalog_AllAnswer(benchmark::State& state) {
  const auto delay = std::chrono::milliseconds(state.range(0));
  auto& s = servers();
  double beyond_ms = 0;
  for (auto _ : state) {
    vok_model::catalog::detail::advance_cache_clock(std::chrono::seconds(301));
    std::vector<std::shared_ptr<fake::Gate>> gates;
    for (auto* server : s.all()) {
      gates.push_back(server->gate());
      server->reply(fake::Script{fake::Wait{gates.back()}, fake::Send{Servers::reply(server, s)}});
    }
    const auto start = Clock::now();
    std::thread opener([&] {
      std::this_thread::sleep_until(start + delay);
      for (auto& g : gates) g->open();
    });
    auto list = vok_model::catalog::catalog();
    const auto took = Clock::now() - start;
    opener.join();
    benchmark::DoNotOptimize(list);
    if (list.size() != 6 + kEndpoints || !list[6].ready) state.SkipWithError("a probe failed");
    beyond_ms += std::chrono::duration<double, std::milli>(took - delay).count();
  }
  state.counters["beyond_slowest_ms"] = beyond_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Catalog_AllAnswer)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Catalog_OneHangs(benchmark::State& state) {
  auto& s = servers();
  fake::Server* hanging = state.range(0) == 0   ? &s.ollama
                          : state.range(0) == 1 ? s.endpoints[0].get()
                                                : &s.go;
  double answered_s = 0;
  for (auto _ : state) {
    vok_model::catalog::detail::advance_cache_clock(std::chrono::seconds(301));
    auto gate = hanging->gate();
    for (auto* server : s.all())
      server->reply(server == hanging
                        ? fake::Script{fake::Wait{gate}, fake::Send{Servers::reply(server, s)}}
                        : fake::Script{fake::Send{Servers::reply(server, s)}});
    const auto start = Clock::now();
    auto list = vok_model::catalog::catalog();
    answered_s += std::chrono::duration<double>(Clock::now() - start).count();
    gate->open();
    benchmark::DoNotOptimize(list);
  }
  state.counters["answered_s"] = answered_s / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Catalog_OneHangs)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
