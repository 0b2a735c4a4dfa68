// The desktop-automation engine's own share of a look and an action, over the scripted fake
// desktop (whose reads cost nothing): a snapshot of a 2,000- and a 50,000-element window, a
// live locator query with `text` and `has` on them, one headless click through the whole
// ref-action road, and the interaction lease's acquire and release.
//
// Targets: snapshot 5 ms / 150 ms, locator query 10 ms / 250 ms, click 0.5 ms, lease 100 us.
// For scale: reading a 2,008-element GTK window over AT-SPI takes about a second, so the
// core's share of a real look stays around 1 % of the platform's.
//
//   build/default/bench/vok_bench_computer_core
#include <benchmark/benchmark.h>

#include <string>

#include "drovik_core/observe/live_locator.hpp"
#include "drovik_core/observe/snapshot.hpp"
#include "drovik_core/ref_action/ref_action.hpp"
#include "drovik_core/session/interaction_lease.hpp"
#include "fake_desktop.hpp"

namespace {

using namespace drovik_core;
using namespace drovik_fake;

// A window of about `elements` elements: a list of sections of up to 1,000 rows (a child
// list stays within the observation's 4,096 children per node), each row with a label, a
// value, an "Open" button and a checkbox.
struct Window {
  FakeDesktop d;
  int app = d.add_app("Files", 4242);
  int w = d.add_window(app, "w-1", "Files", Rect{0, 0, 1280, 1024});
  int rows = 0;

  explicit Window(int elements) {
    const int list = d.add(d.window_root(w), el("list", "Files").at({0, 40, 1280, 980}));
    rows = std::max(1, (elements - 2) * 1000 / 5001);
    int section = -1;
    for (int i = 0; i < rows; ++i) {
      if (i % 1000 == 0) section = d.add(list, el("group", "Section " + std::to_string(i / 1000)));
      const double y = 40 + 20.0 * i;
      const int row = d.add(section, el("row").at({0, y, 1280, 20}).with_states({"selectable"}));
      d.add(row, el("statictext", "Item " + std::to_string(i)).at({0, y, 400, 20}));
      d.add(row, el("statictext").with_value(std::to_string(i * 7) + " KB").at({400, y, 200, 20}));
      d.add(row, el("button", "Open").at({600, y, 80, 20}).with_actions({"Click"}));
      d.add(row, el("checkbox", "Keep").at({700, y, 20, 20}).with_actions({"Toggle"}));
    }
  }
};

void BM_Snapshot(benchmark::State& state) {
  Window window(static_cast<int>(state.range(0)));
  SnapshotOptions options;
  options.include_bounds = true;
  for (auto _ : state) {
    auto snap = snapshot::build(window.d, options, std::nullopt, std::nullopt,
                                *Deadline::detached_after(60'000));
    if (!snap) state.SkipWithError(snap.error().message().c_str());
    benchmark::DoNotOptimize(snap);
    window.d.clear_calls();
  }
  state.counters["elements"] =
      static_cast<double>(snapshot::build(window.d, options, std::nullopt, std::nullopt,
                                          *Deadline::detached_after(60'000))
                              ->nodes_observed);
}
BENCHMARK(BM_Snapshot)->Arg(2000)->Arg(50'000)->Unit(benchmark::kMillisecond);

void BM_LocatorTextAndHas(benchmark::State& state) {
  Window window(static_cast<int>(state.range(0)));
  const auto root = ObservationRoot::window(
      *window.d.resolve_window_strict(window_named("w-1"), *Deadline::detached_after(1000)));
  LocatorQuery query;
  query.role = "row";
  query.text = "item " + std::to_string(window.rows - 1);
  query.has = std::make_unique<LocatorQuery>();
  query.has->role = "button";
  query.has->name = "open";
  for (auto _ : state) {
    LocatorQueryOptions options{LocatorSelection{LocatorSelection::All{}},
                                *Deadline::detached_after(60'000), RefMode::selected, std::nullopt,
                                50};
    auto found = resolve::resolve_query(window.d, query, root, options);
    if (!found || found->matches.size() != 1) state.SkipWithError("the row was not found once");
    benchmark::DoNotOptimize(found);
    window.d.clear_calls();
  }
}
BENCHMARK(BM_LocatorTextAndHas)->Arg(2000)->Arg(50'000)->Unit(benchmark::kMillisecond);

void BM_HeadlessClick(benchmark::State& state) {
  FakeDesktop d;
  const int app = d.add_app("Editor", 42);
  const int w = d.add_window(app, "w-1", "Untitled", Rect{0, 0, 800, 600});
  d.add(d.window_root(w), el("button", "Save").at({10, 10, 80, 24}).with_actions({"Click"}));
  SnapshotOptions options;
  options.include_bounds = true;
  const auto snap =
      *snapshot::build(d, options, std::nullopt, std::nullopt, *Deadline::detached_after(5000));
  const RefEntry save = *snap.refs.get("@e1");
  const CommandContext command;
  for (auto _ : state) {
    ActionRequest request;
    request.action = Action::of(ActionKind::click);
    request.timeout_ms = 8000;
    auto done = ref_action::execute_entry_with_context(d, save, request, command);
    if (!done) state.SkipWithError(done.error().message().c_str());
    benchmark::DoNotOptimize(done);
    d.clear_calls();
    d.executed.clear();
  }
}
BENCHMARK(BM_HeadlessClick)->Unit(benchmark::kMicrosecond);

void BM_LeaseAcquireRelease(benchmark::State& state) {
  FakeDesktop d;  // its private lease folder
  for (auto _ : state) {
    auto lease =
        acquire_unix_interaction_lease(*Deadline::detached_after(1000), d.lease_location());
    if (!lease) state.SkipWithError(lease.error().message().c_str());
    benchmark::DoNotOptimize(lease);
  }
}
BENCHMARK(BM_LeaseAcquireRelease)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
