// A page of work (the router's "work_list", 50 items of the default page) on a project with
// 1,000 work items, each a client's request admitted for the default chat agent, against the
// window's "hello" on the same host (target for the page: at most 20 ms).
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host_window.hpp"
#include "vok_orchestrate/project/project_orchestrator.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_server/served_host.hpp"

namespace {

using Json = nlohmann::ordered_json;

constexpr int kWorkItems = 1000;

// One method as the window's own page calls it.
auto page_call(vok_host::Host& host, std::string_view method, Json params) {
  return host.call(vok_server::HostCaller::window_page("main"), method, std::move(params),
                   vok_os::sync::CancelToken::never());
}

// Only builds the params of a "resource" call; the caller sends them. Each use makes a "summary"
// call first, because the ref needs the project's location, and throws if that fails. Keep it out
// of timed loops.
Json resource_call(vok_host::Host& host, std::string_view kind, Json input) {
  auto summary = page_call(host, "summary", Json::object());
  if (!summary) throw std::runtime_error(summary.error().chain());
  Json params{{"ref", {{"location", (*summary)["location"]}, {"kind", "project"}, {"id", ""}}},
              {"operation", {{"kind", kind}, {"input", std::move(input)}}}};
  return params;
}

// Holds the window, which owns access to the host, and the finished work_list params, so a timed
// pass repeats one call without a summary before it.
struct WorkHost {
  std::unique_ptr<vok_bench::HostWindow> window;
  Json list;
};

// The static local is built on the first call and shared by both benchmarks, so whichever runs
// first pays for the 1,000 admissions, before its loop starts. If the setup throws, the static
// stays unset and the next call builds it anew.
WorkHost& work_host() {
  static WorkHost made = [] {
    WorkHost w;
    w.window = vok_bench::open_host_window(
        [](vok_interact::interaction::App app) {
          return std::move(app).with_orchestrate(
              std::make_shared<vok_orchestrate::core::ProjectOrchestratorFactory>());
        },
        nullptr);
    vok_host::Host& host = *w.window->host;
    for (int i = 0; i < kWorkItems; ++i) {
      // Objective and request_id both carry i, so item 7 is sent as bench-7 and no two requests
      // share an id.
      Json admit = resource_call(
          host, "work_admit",
          Json{{"target", {{"kind", "general"}, {"model", nullptr}}},
               {"task", {{"objective", fmt::format("Summarise the notes of week {}", i)}}},
               {"request_id", fmt::format("bench-{}", i)}});
      auto admitted = page_call(host, "resource", std::move(admit));
      if (!admitted) throw std::runtime_error(admitted.error().chain());
    }
    // The empty input names no page size, which leaves the default.
    w.list = resource_call(host, "work_list", Json::object());
    return w;
  }();
  return made;
}

void BM_WorkListOf1000Items(benchmark::State& state) {
  WorkHost& w = work_host();
  std::size_t items = 0;
  for (auto _ : state) {
    auto page = page_call(*w.window->host, "resource", w.list);
    if (!page) {
      state.SkipWithError(page.error().chain().c_str());
      return;
    }
    // Overwritten on each pass, so the counter reports the length of the last page, not a sum over
    // passes or the project's total.
    items = (*page)["items"].size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_WorkListOf1000Items)->Unit(benchmark::kMillisecond);

// Goes through work_host() too, so "hello" is timed with the same 1,000 items present even when
// this benchmark runs alone.
void BM_HelloBesideWork(benchmark::State& state) {
  WorkHost& w = work_host();
  for (auto _ : state) {
    auto hello = page_call(*w.window->host, "hello", Json::object());
    if (!hello) {
      state.SkipWithError(hello.error().chain().c_str());
      return;
    }
    benchmark::DoNotOptimize(hello);
  }
}
BENCHMARK(BM_HelloBesideWork)->Unit(benchmark::kMillisecond);

}  // namespace
