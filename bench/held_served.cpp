// One message of a chat held on another computer through the served programs: this computer is
// the window's composition served on loopback (the window adds other computers, a served
// vok-desktop does not: src/tests/child/window_host.cpp), the other computer ("box") the
// vok-desktop beside it, installed and served over the tests' sshd by the computer's own
// setup, reached through its ssh tunnel. Timed from POST /rpc "send" to this program to the held
// chat's "turn_finished" on this program's event stream (the message goes there as "chat_send", the
// turn runs there on the mock model, its events come back through the place's relay), beside the
// same message in a chat of this program itself; both stores hold 200 earlier chats of one message
// each. The in-process figure of the same road is vok_bench_held's.
//
//   build/default/bench/vok_bench_held_served
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "served_program.hpp"
#include "vok_client/client.hpp"
#include "vok_core/json/value.hpp"
#include "vok_test/sshd.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vok_core::json::Value;

const fs::path kProgram = VOK_BENCH_PROGRAM;
constexpr int kEarlier = 200;
// Every message answered at once, however many come.
constexpr const char* kScript =
    R"([{"content":"Noted.","when":{"words":["message"]}},{"content":"Noted."}])";

// The served program with box set up once, and a held chat there and a chat here.
struct HeldWorld {
  vok_test::TempDir dir;
  vok_test::Sshd sshd{{"VOK_PROVIDER=mock",
                       "VOK_MOCK_SCRIPT=" + dir.write("there.json", kScript).string(),
                       "VOK_MOCK_RULES=1", "VOK_MOCK_DELAY_MS=0"}};
  pid_t served = -1;
  std::unique_ptr<vok_client::Client> here;
  std::string held;
  std::string local;

  HeldWorld() {
    std::vector<std::string> env{"PATH=/usr/bin:/bin",
                                 "TERM=dumb",
                                 "VOK_PROVIDER=mock",
                                 "VOK_MOCK_DELAY_MS=0",
                                 "VOK_MOCK_RULES=1",
                                 "HOME=" + sshd.local_home().string(),
                                 "VOK_SSH_CONFIG=" + sshd.client_config().string(),
                                 "VOK_MOCK_SCRIPT=" + dir.write("here.json", kScript).string()};
    here = bench_served::serve_on_loopback(kProgram, std::move(env), dir / "store", served);
    if (!set_up()) std::abort();
    // Work at scale on both stores: 200 earlier chats of one message each, held there and
    // local here, before the chats measured.
    for (int i = 0; i < kEarlier; ++i)
      for (const Value& place : {Value{{"place", "box"}}, Value::object()}) {
        const std::string earlier = session_of(here->call("new_session", place));
        if (earlier.empty() || !message(earlier, nullptr)) std::abort();
      }
    local = session_of(here->call("new_session", Value::object()));
    held = session_of(here->call("new_session", Value{{"place", "box"}}));
    if (local.empty() || held.empty()) std::abort();
  }
  ~HeldWorld() {
    (void)here->call("computer_remove", Value{{"name", "box"}});
    if (served > 0) {
      ::kill(served, SIGTERM);
      ::waitpid(served, nullptr, 0);
    }
  }

  static std::string session_of(const vok_client::Result<Value>& made) {
    if (!made || !made->is_object()) return {};
    return (*made)["session"].value("id", "");
  }

  // "computer_add" of box, its "done" on the feed, then its link answering.
  bool set_up() {
    auto events = here->events_alive();
    if (!events) return false;
    if (!here->call("computer_add", Value{{"target", "box"}})) return false;
    while (auto e = events->next(vok_os::sync::CancelToken::never(), std::chrono::seconds(120))) {
      if (!e->is_object() || e->value("kind", "") != "computer_setup") continue;
      if (e->contains("failure")) return false;
      if (e->contains("done")) break;
    }
    for (int i = 0; i < 600; ++i) {
      auto list = here->call("computers", Value::object());
      if (list && list->is_object())
        for (const auto& c : (*list)["computers"])
          if (c.value("name", "") == "box" && c.value("state", "") == "ok") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Shows `session`, sends one message and waits for its "turn_finished"; the showing is not
  // timed.
  bool message(const std::string& session, benchmark::State* state) {
    if (state) state->PauseTiming();
    const bool opened = static_cast<bool>(here->call("open_session", Value{{"id", session}}));
    auto events = here->events_alive();
    if (state) state->ResumeTiming();
    if (!opened || !events) return false;
    if (!here->call("send", Value{{"text", "a message"}})) return false;
    while (auto e = events->next(vok_os::sync::CancelToken::never(), std::chrono::seconds(60)))
      if (e->is_object() && e->value("kind", "") == "turn_finished" &&
          e->value("session", "") == session)
        return true;
    return false;
  }
};

HeldWorld& held_world() {
  static HeldWorld w;
  return w;
}

void BM_HeldMessageThroughTheServedPrograms(benchmark::State& state) {
  HeldWorld& w = held_world();
  for (auto _ : state)
    if (!w.message(w.held, &state)) {
      state.SkipWithError("the held chat's message did not finish");
      break;
    }
}
BENCHMARK(BM_HeldMessageThroughTheServedPrograms)
    ->Name("held/message/served-programs")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();

void BM_LocalMessageOfTheServedProgram(benchmark::State& state) {
  HeldWorld& w = held_world();
  for (auto _ : state)
    if (!w.message(w.local, &state)) {
      state.SkipWithError("the local chat's message did not finish");
      break;
    }
}
BENCHMARK(BM_LocalMessageOfTheServedProgram)
    ->Name("held/message/local-served")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
