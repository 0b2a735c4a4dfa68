// Acting on a real GTK window under Xvfb through the engine, beside xdotool doing the same in
// the same run: a verified click on the test application's "Count" button (the engine's
// ref-action road: strict re-resolution, actionability, the lease, the platform's chain, the
// read-back), the read-back and the surface listing a click makes after itself, each alone,
// typing 200 characters into its "Name" entry with XTEST, and a picture of a 1280x1024
// window.
//
// Targets: the click at most 50 ms beyond the element read-back it makes; typing at most 2x
// xdotool's `type`; the picture 30 ms.
//
//   build/default/bench/vok_bench_computer_act
//
// The program runs itself again inside its own X server and session bus, like the desktop
// tests.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "desktop.hpp"
#include "drovik_core/context.hpp"
#include "drovik_core/observe/snapshot.hpp"
#include "drovik_core/ref_action/ref_action.hpp"
#include "drovik_macos/x11/window_records.hpp"

namespace {

using namespace drovik_test;

struct Scene {
  std::unique_ptr<TestApp> app;
  drovik_core::WindowInfo act;
  drovik_core::WindowInfo big;
  drovik_core::RefEntry count;
  drovik_core::RefEntry name;
};

std::string sh(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

Scene& scene() {
  static Scene s = [] {
    Scene x;
    x.app = TestApp::launch({"--act"}, 4);
    x.act = x.app->window("Drovik Act");
    x.big = x.app->window("Drovik List");
    auto& platform = Desktop::get().platform();
    (void)platform.window_op(x.big, {drovik_core::WindowOp::Move{0, 0}}, deadline_ms(5000));
    (void)platform.window_op(x.big, {drovik_core::WindowOp::Resize{1280, 1024}}, deadline_ms(5000));
    x.big = x.app->window("Drovik List");
    drovik_core::SnapshotOptions options;
    options.include_bounds = true;
    auto snap = drovik_core::snapshot::build(platform, options, x.act.app_name, x.act.id,
                                             deadline_ms(60'000));
    if (!snap) throw std::runtime_error(snap.error().message());
    for (const auto& [ref, entry] : snap->refs.entries()) {
      if (entry->identity.role == "button" && entry->identity.name == "Count") x.count = *entry;
      if (entry->identity.role == "textfield" && entry->identity.name == "Name") x.name = *entry;
    }
    return x;
  }();
  return s;
}

drovik_core::Result<drovik_core::ActionResult> engine_act(const drovik_core::RefEntry& entry,
                                                          drovik_core::Action action, bool headed) {
  drovik_core::ActionRequest r;
  r.action = std::move(action);
  r.allow_focus_change = headed;
  r.allow_cursor_move = headed;
  r.timeout_ms = 5000;
  const drovik_core::CommandContext context;
  return drovik_core::ref_action::execute_entry_with_context(Desktop::get().platform(), entry, r,
                                                             context);
}

void BM_VerifiedClickOnCount(benchmark::State& state) {
  Scene& s = scene();
  // The large window lies over the action window: bring the action window forward.
  (void)Desktop::get().platform().focus_window(s.act, deadline_ms(5000));
  for (auto _ : state) {
    auto r = engine_act(s.count, drovik_core::Action::of(drovik_core::ActionKind::click), false);
    if (!r) {
      const auto* details = r.error().details();
      const std::string why =
          r.error().message() + (details ? " " + details->dump() : std::string());
      state.SkipWithError(why.c_str());
      return;
    }
  }
}
BENCHMARK(BM_VerifiedClickOnCount)->Iterations(20)->Unit(benchmark::kMillisecond);

// The element read-back a verified click makes, alone.
void BM_ReadBackOfCount(benchmark::State& state) {
  Scene& s = scene();
  (void)Desktop::get().platform().focus_window(s.act, deadline_ms(5000));
  auto& platform = Desktop::get().platform();
  for (auto _ : state) {
    auto h = platform.resolve_element_strict(s.count, deadline_ms(5000));
    if (!h) {
      state.SkipWithError(h.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(platform.get_live_element(**h, deadline_ms(5000)));
  }
}
BENCHMARK(BM_ReadBackOfCount)->Iterations(20)->Unit(benchmark::kMillisecond);

// The surfaces a click collects once it is delivered (the application's windows, menus,
// sheets and alerts), alone.
void BM_SurfacesAfterAClick(benchmark::State& state) {
  Scene& s = scene();
  auto& platform = Desktop::get().platform();
  const drovik_core::ProcessIdentity process{s.count.pid, s.count.process_instance.value_or("")};
  for (auto _ : state) {
    auto listed = platform.list_surfaces(process, deadline_ms(5000));
    if (!listed) {
      state.SkipWithError(listed.error().message().c_str());
      return;
    }
    state.counters["surfaces"] = static_cast<double>(listed->size());
  }
}
BENCHMARK(BM_SurfacesAfterAClick)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_XdotoolClickOnCount(benchmark::State& state) {
  Scene& s = scene();
  const auto number = drovik_macos::x11::parse_window_number(s.act.id);
  (void)Desktop::get().platform().focus_window(s.act, deadline_ms(5000));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        sh("xdotool mousemove --window " + std::to_string(*number) + " 250 40 click 1"));
}
BENCHMARK(BM_XdotoolClickOnCount)->Iterations(20)->Unit(benchmark::kMillisecond);

const std::string kText(200, 'x');

void BM_TypeTwoHundredCharacters(benchmark::State& state) {
  Scene& s = scene();
  (void)Desktop::get().platform().focus_window(s.act, deadline_ms(5000));
  for (auto _ : state) {
    auto r = engine_act(s.name,
                        drovik_core::Action::with_text(drovik_core::ActionKind::type, kText), true);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_TypeTwoHundredCharacters)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_XdotoolTypeTwoHundredCharacters(benchmark::State& state) {
  Scene& s = scene();
  (void)Desktop::get().platform().focus_window(s.act, deadline_ms(5000));
  for (auto _ : state) benchmark::DoNotOptimize(sh("xdotool type --delay 4 " + kText));
}
BENCHMARK(BM_XdotoolTypeTwoHundredCharacters)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PictureOfA1280x1024Window(benchmark::State& state) {
  Scene& s = scene();
  drovik_core::ScreenshotTarget target;
  target.kind = drovik_core::ScreenshotTarget::Kind::window;
  target.window = s.big;
  for (auto _ : state) {
    auto shot = Desktop::get().platform().screenshot(target, deadline_ms(5000));
    if (!shot) {
      state.SkipWithError(shot.error().message().c_str());
      return;
    }
    state.counters["width"] = shot->width;
    state.counters["height"] = shot->height;
  }
}
BENCHMARK(BM_PictureOfA1280x1024Window)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  enter_desktop_session(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
