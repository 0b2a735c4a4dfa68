// The computer tool through the served program, beside the engine's own work in the same run,
// on the test application under Xvfb: one `computer.click` on its "Count" button (the tool's
// time for the call as the served program reports it in the call's result event: the gates,
// the verified click, the 400 ms settle and the fresh look it answers with) beside the engine's
// verified click and its look of the same window; one `computer.look` at the 2,008-element
// "Drovik List" window beside the engine's snapshot of it alone; the person's take-back while a
// look runs, from "computer_stop" to the feed's "stopped".
//
// Targets: the click at most 150 ms beyond the engine's own action (its click, the settle and
// its look; the program shows the agent cursor, so the engine's click is timed with the
// cursor too); the look at most 1.5x the snapshot; the take-back within 100 ms.
//
//   build/default/bench/vok_bench_computer_served
//   DROVIK_HOME=off build/default/bench/vok_bench_computer_served   (the program without the
//                                                                    agent cursor)
//
// The program runs itself again inside its own X server and session bus, like the desktop
// tests; the served program is the window's composition served on loopback (only the window
// uses the computer: src/tests/child/window_host.cpp) with the mock model scripting the calls.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "desktop.hpp"
#include "drovik_core/context.hpp"
#include "drovik_core/observe/snapshot.hpp"
#include "drovik_core/ref_action/ref_action.hpp"
#include "drovik_macos/system/cursor_overlay.hpp"
#include "drovik_macos/system/roles.hpp"
#include "serve_process.hpp"
#include "vok_computer/desktop/reduzuv.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace drovik_test;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kServedApp = "drovik_test_app";

std::string env_of(const char* name) {
  const char* v = std::getenv(name);
  return std::string(name) + "=" + (v ? v : "");
}

// The served program: started with the mock model's script, its address read from its first
// line, stopped with SIGTERM.
struct ServedProgram {
  pid_t pid = -1;
  vok_desktop_e2e::Served at;

  ServedProgram(const vok_test::TempDir& dir, const json& script) {
    const std::string store = (dir / "store").string();
    const std::string script_path = dir.write("script.json", script.dump()).string();
    std::vector<std::string> env = {"TERM=dumb",
                                    "HOME=" + dir.path().string(),
                                    "VOK_PROVIDER=mock",
                                    "VOK_MOCK_SCRIPT=" + script_path,
                                    "VOK_MOCK_RULES=1",
                                    env_of("DISPLAY"),
                                    env_of("XAUTHORITY"),
                                    env_of("DBUS_SESSION_BUS_ADDRESS"),
                                    env_of("XDG_RUNTIME_DIR"),
                                    env_of("PATH")};
    // DROVIK_HOME given to the benchmark reaches the program: a relative one ("off") leaves
    // the engine no state root, so the program's actions run without the agent cursor.
    if (std::getenv("DROVIK_HOME")) env.push_back(env_of("DROVIK_HOME"));
    std::vector<std::string> args = {VOK_BENCH_PROGRAM, "--serve", "127.0.0.1:0", "--store", store};
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    auto served = vok_desktop_e2e::served(line);
    if (!served) throw std::runtime_error("no address line: " + line);
    at = *served;
  }
  ~ServedProgram() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  json rpc(const std::string& method, const json& params = json::object()) const {
    return vok_desktop_e2e::rpc(at.base, at.token, method, params);
  }
};

struct Scene {
  vok_test::TempDir dir;
  std::unique_ptr<TestApp> app;
  drovik_core::WindowInfo act;
  drovik_core::WindowInfo list;
  drovik_core::RefEntry count;
  std::uint64_t count_ref = 0;
  std::unique_ptr<ServedProgram> program;
  std::unique_ptr<vok_desktop_e2e::EventStream> events;
};

Scene& scene() {
  // Made once and kept for the process (the served program and the app end with the desktop).
  static Scene* s = [] {
    auto* x = new Scene;
    x->app = TestApp::launch({"--act"}, 4);
    x->act = x->app->window("Drovik Act");
    x->list = x->app->window("Drovik List");
    auto& platform = Desktop::get().platform();
    (void)platform.focus_window(x->act, deadline_ms(5000));
    drovik_core::SnapshotOptions options;
    options.include_bounds = true;
    auto snap = drovik_core::snapshot::build(platform, options, x->act.app_name, x->act.id,
                                             deadline_ms(60'000));
    if (!snap) throw std::runtime_error(snap.error().message());
    for (const auto& [ref, entry] : snap->refs.entries())
      if (entry->identity.role == "button" && entry->identity.name == "Count") x->count = *entry;
    // The number the served program's look gives Count: the same worker's look.
    auto worker = vok_computer::desktop::Reduzuv::start(x->dir / "probe");
    auto look = worker->look(kServedApp);
    if (!look) throw std::runtime_error(look.error().message());
    for (const auto& e : look->elements)
      if (e.role == "button" && e.name == "Count") x->count_ref = e.ref;
    const json look_call = {{"name", "computer.look"}, {"arguments", {{"app", kServedApp}}}};
    const json click_call = {
        {"name", "computer.click"},
        {"arguments", {{"app", kServedApp}, {"ref", x->count_ref}, {"name", "Count"}}}};
    const json script = json::array({
        json{{"when", {{"words", {"click count"}}}},
             {"tool_calls", json::array({look_call, click_call})}},
        json{{"when", {{"words", {"look at the list"}}}}, {"tool_calls", json::array({look_call})}},
        json{{"when", {{"after_tool", true}}}, {"content", "Done."}},
        json{{"content", "Done."}},
    });
    x->program = std::make_unique<ServedProgram>(x->dir, script);
    x->events =
        std::make_unique<vok_desktop_e2e::EventStream>(x->program->at.port, x->program->at.token);
    (void)x->program->rpc("capability_turn", {{"id", "computer"}, {"on", true}});
    return x;
  }();
  return *s;
}

// Sends `text`, approves until the turn finishes, and gives the reported durations (ms) of the
// results of `action`, in order.
std::vector<double> served_turn(Scene& s, const std::string& text, const std::string& action) {
  std::vector<double> durations;
  (void)s.program->rpc("send", {{"text", text}});
  while (auto e = s.events->next()) {
    const std::string kind = e->value("kind", "");
    if (kind == "approval")
      (void)s.program->rpc("approve", {{"id", (*e)["id"]}, {"decision", "allow_once"}});
    if (kind == "event" && (*e)["event"].value("type", "") == "tool_result" &&
        (*e)["event"].value("action", "") == action && (*e)["event"].contains("duration_ms"))
      durations.push_back((*e)["event"]["duration_ms"].get<double>());
    if (kind == "turn_finished") break;
  }
  return durations;
}

void BM_EngineVerifiedClickOnCount(benchmark::State& state) {
  Scene& s = scene();
  (void)Desktop::get().platform().focus_window(s.act, deadline_ms(5000));
  for (auto _ : state) {
    drovik_core::ActionRequest r;
    r.action = drovik_core::Action::of(drovik_core::ActionKind::click);
    r.timeout_ms = 5000;
    const drovik_core::CommandContext context;
    auto done = drovik_core::ref_action::execute_entry_with_context(Desktop::get().platform(),
                                                                    s.count, r, context);
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_EngineVerifiedClickOnCount)->Iterations(10)->Unit(benchmark::kMillisecond);

// The same click with the agent cursor on, as the served program runs it: a session of the
// benchmark's own (its manifest turns the overlay on, under a state folder of its own) and
// this program drawing the cursor (its entry takes the overlay's role): the cursor's travel
// before the click and its effect after it are part of the engine's action.
void BM_EngineVerifiedClickOnCountWithCursor(benchmark::State& state) {
  Scene& s = scene();
  namespace fs = std::filesystem;
  const fs::path root = s.dir / "drovik";
  const fs::path folder = root / "sessions" / "bench-cursor";
  fs::create_directories(folder);
  for (const fs::path& p : {root, root / "sessions", folder}) ::chmod(p.c_str(), 0700);
  std::ofstream(folder / "session.json")
      << R"({"id":"bench-cursor","created_at":1,"cursor_overlay":{"enabled":true}})";
  ::chmod((folder / "session.json").c_str(), 0600);
  ::setenv("DROVIK_HOME", root.c_str(), 1);
  (void)Desktop::get().platform().focus_window(s.act, deadline_ms(5000));
  drovik_core::CommandContext context;
  context.session_id = "bench-cursor";
  context.cursor_overlay.enabled = true;
  auto click = [&] {
    drovik_core::ActionRequest r;
    r.action = drovik_core::Action::of(drovik_core::ActionKind::click);
    r.timeout_ms = 5000;
    return drovik_core::ref_action::execute_entry_with_context(Desktop::get().platform(), s.count,
                                                               r, context);
  };
  (void)click();  // the first starts the overlay
  for (auto _ : state) {
    auto done = click();
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      break;
    }
  }
  (void)drovik_macos::system::cursor_overlay::spawn::update(drovik_core::CursorOverlayControl{
      drovik_core::CursorOverlayControl::Disable{"bench-cursor"}});
  ::unsetenv("DROVIK_HOME");
}
BENCHMARK(BM_EngineVerifiedClickOnCountWithCursor)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_EngineSnapshotOf(benchmark::State& state, bool list) {
  Scene& s = scene();
  const drovik_core::WindowInfo& w = list ? s.list : s.act;
  (void)Desktop::get().platform().focus_window(w, deadline_ms(5000));
  for (auto _ : state) {
    drovik_core::SnapshotOptions options;
    options.include_bounds = true;
    auto snap = drovik_core::snapshot::build(Desktop::get().platform(), options, w.app_name, w.id,
                                             deadline_ms(60'000));
    if (!snap) {
      state.SkipWithError(snap.error().message().c_str());
      return;
    }
    state.counters["nodes"] = static_cast<double>(snap->nodes_observed);
  }
}
BENCHMARK_CAPTURE(BM_EngineSnapshotOf, act_window, false)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineSnapshotOf, list_window, true)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// The served tool's own time for each call, as its result event reports it.
void BM_ServedClickOnCount(benchmark::State& state) {
  Scene& s = scene();
  (void)Desktop::get().platform().focus_window(s.act, deadline_ms(5000));
  (void)served_turn(s, "click count", "computer.click");  // the first turn starts the worker
  for (auto _ : state) {
    const auto d = served_turn(s, "click count", "computer.click");
    if (d.empty()) {
      state.SkipWithError("no result of computer.click");
      return;
    }
    state.SetIterationTime(d.front() / 1000.0);
  }
}
BENCHMARK(BM_ServedClickOnCount)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ServedLookAtTheList(benchmark::State& state) {
  Scene& s = scene();
  (void)Desktop::get().platform().focus_window(s.list, deadline_ms(5000));
  (void)served_turn(s, "look at the list", "computer.look");
  for (auto _ : state) {
    const auto d = served_turn(s, "look at the list", "computer.look");
    if (d.empty()) {
      state.SkipWithError("no result of computer.look");
      return;
    }
    state.SetIterationTime(d.front() / 1000.0);
  }
}
BENCHMARK(BM_ServedLookAtTheList)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The person's take-back while the agent's look runs: from the page's "computer_stop" to the
// feed's "stopped" activity (the hold ended, the epoch moved; the look's result is then
// refused).
void BM_ServedTakeBackDuringALook(benchmark::State& state) {
  Scene& s = scene();
  (void)Desktop::get().platform().focus_window(s.act, deadline_ms(5000));
  for (auto _ : state) {
    (void)s.program->rpc("send", {{"text", "click count"}});
    std::optional<std::chrono::steady_clock::time_point> asked;
    double took = -1;
    while (auto e = s.events->next()) {
      const std::string kind = e->value("kind", "");
      if (kind == "approval")
        (void)s.program->rpc("approve", {{"id", (*e)["id"]}, {"decision", "allow_once"}});
      if (kind == "computer_action" && !asked && (*e)["activity"].is_object() &&
          (*e)["activity"].value("phase", "") == "acting") {
        asked = std::chrono::steady_clock::now();
        (void)s.program->rpc("computer_stop");
      }
      if (kind == "computer_action" && asked && took < 0 && (*e)["activity"].is_object() &&
          (*e)["activity"].value("phase", "") == "stopped")
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - *asked).count();
      if (kind == "turn_finished") break;
    }
    if (took < 0) {
      state.SkipWithError("no stopped activity after the take-back");
      return;
    }
    state.SetIterationTime(took);
  }
}
BENCHMARK(BM_ServedTakeBackDuringALook)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Started again as the agent cursor of the engine's own click.
  if (const auto role = drovik_macos::system::roles::enter()) return *role;
  enter_desktop_session(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
