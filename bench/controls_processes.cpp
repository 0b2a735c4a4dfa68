// The person's controls over project processes, through Host::call as the page makes its
// calls, on a host whose process service is full: it keeps at most 8 running and the 8
// newest ended processes, so 7 sleep, 8 have ended and one place is left for the printer:
//   - "/processes" (the command) and the page's "processes" list: target ≤ 20 ms each;
//   - a process that prints 1 MB/s (a thousand lines of about 1 KB, each stamped with the
//     monotonic clock when it was written) while the page watches: the time from the write
//     to the "proc" event in the feed, target p99 ≤ 50 ms (counters p50_ms, p99_ms, max_ms).
//
//   build/default/bench/vok_bench_controls --benchmark_filter=Process
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "vok_host/host.hpp"
#include "vok_host/open.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_proc/processes.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_server/feed_subscription.hpp"
#include "vok_store/store.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_turn/approval/channel.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Together these make the 15 rows that both list benchmarks require. Raising kRunning to 8 would
// take the place that ProcessOutputToFeed needs for its printer.
constexpr int kRunning = 7;
constexpr int kEnded = 8;

struct ProcessWindow {
  vok_test::TempDir root;
  // The host is given this same service when it opens. The benchmarks start processes here
  // directly and then look at them through the host, as the page would.
  std::optional<vok_proc::Processes> service;
  std::shared_ptr<vok_host::Host> host;
  std::filesystem::path folder;
  Json location;
};

vok_host::Result<Json> call(vok_host::Host& host, std::string_view method, Json params) {
  return host.call(vok_server::HostCaller::window_page("main"), method, std::move(params),
                   vok_os::sync::CancelToken::never());
}

Json process_ref(const ProcessWindow& w, std::string id = "") {
  // With an empty id the ref names no single process; the "processes" operation is asked for that
  // way.
  return Json{{"location", w.location}, {"kind", "process"}, {"id", std::move(id)}};
}

// One host with kRunning processes that sleep and kEnded that ended, made once.
ProcessWindow& window() {
  // Built on the first call and never deleted, so no destructor of the host or the service runs at
  // exit. A step that fails throws, since there is no benchmark state here to mark as skipped.
  static ProcessWindow* made = [] {
    auto* w = new ProcessWindow();
    ::setenv("VOK_PROVIDER", "mock", 1);
    ::setenv("VOK_MOCK_SCRIPT", w->root.write("script.json", "[]").c_str(), 1);
    // Stands in for the person's shell, so no startup files of theirs are read. When the first
    // argument is -i, it drops that and the one after it: "-i X -c ls" runs as "/bin/sh -c ls". It
    // needs mode 0755 because it is started as a program.
    const auto shell = w->root.write(
        "fake-shell", "#!/bin/sh\nif [ \"$1\" = -i ]; then shift 2; fi\nexec /bin/sh \"$@\"\n",
        0755);
    auto catalog = vok_proc::install::Catalog::parse("[]");
    if (!catalog) throw std::runtime_error("the empty catalog does not read");
    w->service = vok_proc::Processes::open_with(w->root.path() / "procs",
                                                vok_proc::shell::Shell(shell), *catalog);
    vok_interact::interaction::App app("VOK");
    app.builder = vok_sdk::Vok::builder()
                      .store_root(w->root.path())
                      .critic(false)
                      .features({.processes = {.on = true, .given = *w->service}});
    auto [approver, rx] = vok_turn::approval::ChannelApprover::channel();
    auto opened = vok_interact::interaction::App::open(std::move(app), {}, approver);
    if (!opened) throw std::runtime_error(opened.error().chain());
    // A reference into opened, good only until the interaction is moved into open_host below; the
    // workspace folder is therefore looked up first.
    auto& ix = opened->interaction;
    auto folder =
        vok_runtime::workspace::workspace_dir(*ix.vok().engine()->store(), ix.project().id.str());
    if (!folder) throw std::runtime_error(folder.error().message());
    // The processes are started in the project's own workspace folder, which ties them to the
    // location the lists are asked for.
    w->folder = *folder;
    w->host = vok_host::open_host(std::move(opened->interaction), std::move(rx));
    auto summary = call(*w->host, "summary", Json::object());
    if (!summary) throw std::runtime_error(summary.error().chain());
    w->location = (*summary)["location"];
    const auto start = [&](std::string command) {
      auto started = w->service->start(w->folder, vok_proc::Start{.command = std::move(command),
                                                                  .folder = "",
                                                                  .open = std::nullopt,
                                                                  .port = std::nullopt});
      if (!started) throw std::runtime_error(started.error().message());
      return *started;
    };
    // These come first and one at a time, each waited for up to 10 seconds, so they don't use up
    // running places before the sleepers start.
    for (int i = 0; i < kEnded; ++i) {
      const auto ended = start("sh -c 'echo done " + std::to_string(i) + "'");
      (void)w->service->wait_end(ended.id, 10s, vok_os::sync::CancelToken::never());
    }
    // The shell takes "# 0", "# 1" and so on as a comment; it only makes the seven command texts
    // differ. The sleep has to outlast the benchmarks, or a sleeper would move to the ended ones.
    for (int i = 0; i < kRunning; ++i) start("sleep 600 # " + std::to_string(i));
    return w;
  }();
  return *made;
}

void run(benchmark::State& state, std::string_view method, const Json& params,
         std::size_t expected) {
  auto& w = window();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto answer = call(*w.host, method, params);
    if (!answer) {
      state.SkipWithError(answer.error().chain().c_str());
      return;
    }
    // The two methods answer in different shapes: "resource" with a plain array, "command" with a
    // report whose first block holds the rows.
    rows = answer->is_array() ? answer->size() : (*answer)["report"]["blocks"][0]["rows"].size();
    benchmark::DoNotOptimize(answer);
  }
  // Checked once after the loop, on the last answer. Fewer rows than expected fail the benchmark,
  // more are accepted.
  if (rows < expected) state.SkipWithError("not every process was listed");
  state.counters["rows"] = static_cast<double>(rows);
}

void ProcessesCommand(benchmark::State& state) {
  run(state, "command", Json{{"line", "/processes"}}, kRunning + kEnded);
}
BENCHMARK(ProcessesCommand)->Unit(benchmark::kMillisecond);

void ProcessesList(benchmark::State& state) {
  auto& w = window();
  run(state, "resource", Json{{"ref", process_ref(w)}, {"operation", Json{{"kind", "processes"}}}},
      kRunning + kEnded);
}
BENCHMARK(ProcessesList)->Unit(benchmark::kMillisecond);

// Percentile `p` (0..1) of sorted samples.
double percentile(const std::vector<double>& sorted, double p) {
  // Also keeps size() - 1 below from wrapping around on an empty vector.
  if (sorted.empty()) return 0;
  // Adding 0.5 before the cast rounds to the nearest index: for 101 samples p = 0.99 gives 99.5,
  // so index 99; for 4 samples p = 0.5 gives 1.5 + 0.5, so index 2.
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

void ProcessOutputToFeed(benchmark::State& state) {
  auto& w = window();
  // Passed to the printer as its running time and used again for the deadline and for MB_per_s, so
  // the three stay in step.
  const int seconds = 4;
  // Each line: "T <monotonic ns> <padding>", a thousand a second, paced to the clock.
  const std::string program = w.root.write("emit.py", R"(import os, sys, time
pad = b'x' * 990
seconds = int(sys.argv[1])
start = time.monotonic()
n = 0
while time.monotonic() - start < seconds:
    n += 1
    delay = start + n * 0.001 - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    os.write(1, b'T %d %s\n' % (time.monotonic_ns(), pad))
)");
  std::vector<double> latencies;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    // Subscribed before the process starts, so its first lines can't be missed. The list is then
    // asked for as the page does it.
    auto feed = w.host->subscribe();
    if (!call(*w.host, "resource",
              Json{{"ref", process_ref(w)}, {"operation", Json{{"kind", "processes"}}}})) {
      state.SkipWithError("the page's list failed");
      return;
    }
    auto started = w.service->start(
        w.folder, vok_proc::Start{.command = "python3 " + program + " " + std::to_string(seconds),
                                  .folder = "",
                                  .open = std::nullopt,
                                  .port = std::nullopt});
    if (!started) {
      state.SkipWithError(started.error().message().c_str());
      return;
    }
    // The 20 extra seconds leave room for Python to start and for the last output to arrive.
    const auto until = vok_os::sync::Clock::now() + std::chrono::seconds(seconds + 20);
    bool ended = false;
    while (!ended) {
      auto next = feed->next(vok_os::sync::CancelToken::never(), until);
      // Anything but an event ends the wait with ended still false, which is reported as an error
      // after the loop.
      if (next.kind != vok_server::FeedNext::Kind::event) break;
      const Json& e = *next.event;
      // Other kinds of event, and those of other processes such as the sleepers, are passed over.
      if (e.value("kind", "") != "proc" || e["ref"].value("id", "") != started->id) continue;
      const Json& ev = e["event"];
      if (ev.value("type", "") == "changed" && ev["process"].value("state", "") != "running") {
        ended = true;
        continue;
      }
      if (ev.value("type", "") != "output") continue;
      // Taken once per event and before the lines are parsed, so parsing adds nothing to the
      // latencies. Lines that arrive together share this time. On Linux, steady_clock and Python's
      // time.monotonic_ns read the same clock, which is what makes the subtraction across two
      // processes meaningful.
      const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
      const std::string& data = ev["data"].get_ref<const std::string&>();
      bytes += data.size();
      std::istringstream lines(data);
      for (std::string line; std::getline(lines, line);) {
        // A piece that begins in the middle of a line has no stamp; it counts towards bytes but
        // gives no latency.
        if (!line.starts_with("T ")) continue;
        // In "T 123456 xxx" the next space after position 2 is at 8, so the six characters from 2
        // on are the stamp. Written at 5,000,000 ns and seen at 17,000,000 ns makes 12 ms.
        const long long written = std::stoll(line.substr(2, line.find(' ', 2) - 2));
        latencies.push_back(static_cast<double>(now - written) / 1e6);
      }
    }
    if (!ended) {
      state.SkipWithError("the process's end did not reach the feed");
      return;
    }
  }
  std::ranges::sort(latencies);
  state.counters["lines"] = static_cast<double>(latencies.size());
  // Divides by the planned time, 4 seconds for each of the 2 iterations, not by a measured one.
  // The percentiles, too, cover the lines of both iterations together.
  state.counters["MB_per_s"] =
      static_cast<double>(bytes) / 1e6 / static_cast<double>(seconds * state.iterations());
  state.counters["p50_ms"] = percentile(latencies, 0.50);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["max_ms"] = latencies.empty() ? 0 : latencies.back();
}
// A fixed count, because one iteration lasts at least 4 seconds. The printed iteration time is
// mostly the printer's own running time; the result is in the counters.
BENCHMARK(ProcessOutputToFeed)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
