// Another computer reached over ssh (a real sshd on loopback standing for it,
// vok_test::Sshd), through the window's composition served on loopback (the window adds other
// computers, a served vok-desktop does not: src/tests/child/window_host.cpp): adding the
// computer again when this program's server build is already there (connect, look, no copy, the
// running service kept, pair, the tunnel up), timed from "computer_add" on /rpc to the feed's
// "done"; and a call to the other runtime ("hello") through the Unix-socket tunnel beside the same
// call on its own socket, in one run. Run from a "default" build:
// build/default/bench/vok_bench_computers.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "served_program.hpp"
#include "vok_client/client.hpp"
#include "vok_core/json/value.hpp"
#include "vok_reach/ssh.hpp"
#include "vok_test/sshd.hpp"
#include "vok_test/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vok_core::json::Value;

const fs::path kProgram = VOK_BENCH_PROGRAM;

// The served program on loopback with the sshd's client configuration, and the other
// computer set up once.
struct World {
  vok_test::TempDir dir;
  vok_test::Sshd sshd;
  pid_t served = -1;
  std::unique_ptr<vok_client::Client> here;
  std::string remote_socket, tunnel_socket, remote_token;

  World() {
    std::vector<std::string> env{
        "PATH=/usr/bin:/bin",
        "TERM=dumb",
        "VOK_PROVIDER=mock",
        "HOME=" + sshd.local_home().string(),
        "VOK_SSH_CONFIG=" + sshd.client_config().string(),
        "VOK_MOCK_SCRIPT=" + dir.write("script.json", R"([{"content":"Hello."}])").string()};
    here = bench_served::serve_on_loopback(kProgram, std::move(env), dir / "store", served);
    if (!add()) std::abort();  // the first add installs the build
    remote_socket = (sshd.remote_home() / ".local/state/vok-desktop/sock/serve.sock").string();
    const std::vector<std::string> texts{sshd.client_config().string(), "box", remote_socket};
    // The tunnel's socket, as the computers service names it, in its folder for sockets: the
    // store's (the program is given no runtime folder, and the store's path is short).
    tunnel_socket =
        (dir / "store" / "run" / "tunnels" / (vok_reach::ssh::short_hash(texts) + ".sock"))
            .string();
    char buf[256] = {};
    const std::string make =
        "HOME='" + sshd.remote_home().string() + "' '" +
        (sshd.remote_home() / ".local/share/vok-desktop/vok-desktop").string() +
        "' token create bench";
    FILE* p = ::popen(make.c_str(), "r");
    remote_token = fgets(buf, sizeof buf, p) ? buf : "";
    ::pclose(p);
    while (!remote_token.empty() && remote_token.back() == '\n') remote_token.pop_back();
  }
  ~World() {
    (void)here->call("computer_remove", Value{{"name", "box"}});
    if (served > 0) {
      ::kill(served, SIGTERM);
      ::waitpid(served, nullptr, 0);
    }
  }

  // "computer_add" of box, and its "done" on the feed.
  bool add() {
    auto events = here->events_alive();
    if (!events) return false;
    auto started = here->call("computer_add", Value{{"target", "box"}});
    if (!started) return false;
    while (auto e = events->next(vok_os::sync::CancelToken::never(), std::chrono::seconds(120))) {
      if (!e->is_object() || e->value("kind", "") != "computer_setup") continue;
      if (e->contains("done")) return true;
      if (e->contains("failure")) return false;
    }
    return false;
  }
};

World& world() {
  static World w;
  return w;
}

void BM_AddAgainWhenTheBuildIsThere(benchmark::State& state) {
  World& w = world();
  for (auto _ : state)
    if (!w.add()) state.SkipWithError("the computer was not added");
}
BENCHMARK(BM_AddAgainWhenTheBuildIsThere)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

void BM_HelloOnItsOwnSocket(benchmark::State& state) {
  World& w = world();
  const vok_client::Client there("unix:" + w.remote_socket, w.remote_token);
  for (auto _ : state)
    if (auto h = there.hello(); !h) {
      state.SkipWithError(
          ("no hello: " + h.error().message() + " token " + w.remote_token).c_str());
      break;
    }
}
BENCHMARK(BM_HelloOnItsOwnSocket)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HelloThroughTheTunnel(benchmark::State& state) {
  World& w = world();
  const vok_client::Client there("unix:" + w.tunnel_socket, w.remote_token);
  for (auto _ : state)
    if (auto h = there.hello(); !h) {
      state.SkipWithError(("no hello through the tunnel: " + h.error().message()).c_str());
      break;
    }
}
BENCHMARK(BM_HelloThroughTheTunnel)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
