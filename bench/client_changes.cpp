// A paired phone's settled changes and the client server's idle tick. N changes of one device
// ("attention.answer" for a question nobody asks any more, so each settles at once), each
// carrying K KiB beside its answer, go through the client port as the mutations route hands
// them over; then the replay the server runs before it serves and on every tick (every 250 ms)
// runs with nothing left open. Reports the store's size (meta.db and its log), the resident
// memory after the changes and after the ticks (VmRSS) and its peak (VmHWM), and one tick's
// CPU time as the share of a core four ticks a second take.
//
//   VOK_BENCH_CHANGES=1500 VOK_BENCH_CHANGE_KIB=900 build/default/bench/vok_bench_client_changes
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "host_window.hpp"
#include "vok_protocol/mutations.hpp"
#include "vok_server/served_host.hpp"

namespace {

std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// A line of /proc/self/status ("VmRSS", "VmHWM") in MB.
double status_mb(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  return 0;
}

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double store_mb(const std::filesystem::path& root) {
  std::uintmax_t bytes = 0;
  for (const char* name : {"meta.db", "meta.db-wal"}) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(root / name, ec);
    if (!ec) bytes += size;
  }
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

void BM_IdleTickAfterSettledChanges(benchmark::State& state) {
  const std::uint64_t changes = setting("VOK_BENCH_CHANGES", 1500);
  const std::uint64_t kib = setting("VOK_BENCH_CHANGE_KIB", 900);
  auto window = vok_bench::open_host_window({}, {});
  const auto client = window->host->served().client;
  const auto never = vok_os::sync::CancelToken::never();
  const std::string device(64, 'd');
  const std::string epoch(64, 'e');
  if (!client->resume_client_mutations(never)) {
    state.SkipWithError("the first replay failed");
    return;
  }
  const nlohmann::ordered_json input{{"choiceId", "allow"}, {"note", std::string(kib << 10, 'n')}};
  for (std::uint64_t i = 1; i <= changes; ++i) {
    const vok_protocol::MutationRequest request{epoch, std::to_string(i),    "attention.answer",
                                                "77",  std::string(64, '0'), input};
    auto settled = client->apply_client_mutation(device, request, never);
    if (!settled || settled->status == "accepted") {
      state.SkipWithError(("change " + std::to_string(i) + " did not settle").c_str());
      return;
    }
  }
  state.counters["changes"] = static_cast<double>(changes);
  state.counters["store_mb"] = store_mb(window->root.path());
  state.counters["rss_after_changes_mb"] = status_mb("VmRSS");
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    if (!client->resume_client_mutations(never)) {
      state.SkipWithError("the replay failed");
      return;
    }
  }
  state.counters["rss_after_ticks_mb"] = status_mb("VmRSS");
  state.counters["rss_peak_mb"] = status_mb("VmHWM");
  // One tick's CPU time over the 250 ms between ticks: the share of a core an idle server takes.
  state.counters["idle_core_share"] =
      (process_cpu_seconds() - cpu_before) * 4.0 / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_IdleTickAfterSettledChanges)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8)
    ->MeasureProcessCPUTime();

BENCHMARK_MAIN();
