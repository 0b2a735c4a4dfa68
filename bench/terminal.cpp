// Terminals: a keystroke's echo, as the page waits for it, on the project's Terminal (the
// person's shell, here /bin/sh so that no line editor's redrawing is measured), beside a bare
// forkpty echo in the same process, in the same run:
//
//   served      "terminal_write" of one character, POST /rpc to the client server over the
//               host, until the "term" event of its echo has arrived on GET /events;
//   in-process  the same write through Host::call, until the event leaves the host's feed;
//   forkpty     the same shell on a pseudo-terminal of its own: the character written to the
//               controlling side, until its echo is read back.
//
// Counters p50_us and p99_us per benchmark; target: the served p99 within 5 ms.
//
//   build/default/bench/vok_bench_terminal
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "loopback.hpp"
#include "vok_host/feed.hpp"
#include "vok_host/host.hpp"
#include "vok_host/open.hpp"
#include "vok_host/setup.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/sync/fd_wait.hpp"
#include "vok_server/feed_subscription.hpp"
#include "vok_server/serve/server.hpp"
#include "vok_server/served_host.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_turn/approval/channel.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void report(benchmark::State& state, const std::vector<double>& us) {
  state.counters["p50_us"] = percentile(us, 0.50);
  state.counters["p99_us"] = percentile(us, 0.99);
}

// The keys of one run: a character and its erasure in turn, so the line stays short.
std::string key(std::size_t i) {
  return i % 2 == 0 ? "x" : "\x7f";
}

// A host over a store of its own, its project's Terminal open on /bin/sh, served on loopback.
struct Served {
  vok_test::TempDir root;
  std::shared_ptr<vok_host::Host> host;
  std::optional<vok_server::serve::ClientServer> server;
  Json ref;
  std::uint64_t sequence = 1;

  Served() {
    ::setenv("VOK_PROVIDER", "mock", 1);
    ::setenv("VOK_MOCK_SCRIPT", root.write("script.json", "[]").c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    vok_interact::interaction::App app("VOK");
    app.builder = vok_sdk::Vok::builder().store_root(root.path()).critic(false);
    auto [approver, rx] = vok_turn::approval::ChannelApprover::channel();
    auto opened = vok_interact::interaction::App::open(std::move(app), {}, approver);
    if (!opened) throw std::runtime_error(opened.error().chain());
    host = vok_host::open_host(std::move(opened->interaction), std::move(rx));
    auto summary = call("summary", Json::object());
    // The project's Terminal opens in the folder chosen for it.
    std::filesystem::create_directories(root.path() / "work");
    call("project_folder",
         Json{{"id", summary["location"]["project"]}, {"path", (root.path() / "work").string()}});
    auto terminal = call("project_terminal_open",
                         Json{{"project", summary["location"]["project"]}, {"cols", 120}});
    ref = terminal["ref"];
    server.emplace(vok_bench::serve_loopback(host->served(),
                                             vok_server::serve::FixedToken{std::string(kToken)}));
  }

  Json call(std::string_view method, Json params) {
    auto answer = host->call(vok_server::HostCaller::window_page("main"), method, std::move(params),
                             vok_os::sync::CancelToken::never());
    if (!answer) throw std::runtime_error(answer.error().chain());
    return *answer;
  }
  Json write(std::string_view data) {
    return Json{{"ref", ref},
                {"operation",
                 {{"kind", "terminal_write"},
                  {"input", {{"data", std::string(data)}, {"sequence", sequence++}}}}}};
  }
};

Served& served() {
  static Served* made = new Served();
  return *made;
}

bool read_until(int fd, std::string& buffer, std::string_view text) {
  char chunk[8192];
  while (buffer.find(text) == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

std::string post(std::uint16_t port, const Json& call) {
  const std::string body = call.dump();
  return "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nx-vok-token: " + std::string(kToken) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

void BM_KeystrokeEchoServed(benchmark::State& state) {
  Served& s = served();
  const std::uint16_t port = s.server->port();
  const int stream = vok_bench::connect_loopback(port);
  const std::string open = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nx-vok-token: " + std::string(kToken) + "\r\n\r\n";
  (void)!::send(stream, open.data(), open.size(), MSG_NOSIGNAL);
  std::string events;
  if (!read_until(stream, events, ": ready")) {
    state.SkipWithError("the event stream did not open");
    return;
  }
  events.clear();
  std::vector<double> us;
  std::size_t i = 0;
  for (auto _ : state) {
    Json call{{"method", "resource"}, {"params", s.write(key(i++))}};
    const std::string request = post(port, call);
    const auto t0 = Clock::now();
    const int fd = vok_bench::connect_loopback(port);
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    // The echo's event, after the answer of the write or before it.
    if (!read_until(stream, events, "\"kind\":\"term\"") || !read_until(stream, events, "\n\n")) {
      state.SkipWithError("no Terminal event came");
      ::close(fd);
      break;
    }
    const double took = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    us.push_back(took);
    state.SetIterationTime(took / 1e6);
    (void)read_until(fd, answer, "\"ok\":");
    if (answer.find("\"ok\":true") == std::string::npos) {
      (void)read_until(fd, answer, "}");
      state.SkipWithError(("the write failed: " + answer).c_str());
      ::close(fd);
      break;
    }
    ::close(fd);
    // Whatever else the echo drew comes in the same breath; leave it behind.
    events.clear();
    auto ready = vok_os::sync::wait_readable(stream, vok_os::sync::CancelToken::never(),
                                             vok_os::sync::Clock::now() + 5ms);
    while (ready && *ready == vok_os::sync::FdWait::ready) {
      char drop[8192];
      if (::recv(stream, drop, sizeof drop, 0) <= 0) break;
      ready = vok_os::sync::wait_readable(stream, vok_os::sync::CancelToken::never(),
                                          vok_os::sync::Clock::now() + 5ms);
    }
  }
  ::close(stream);
  report(state, us);
}
BENCHMARK(BM_KeystrokeEchoServed)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400);

void BM_KeystrokeEchoInProcess(benchmark::State& state) {
  Served& s = served();
  auto feed = s.host->subscribe();
  std::vector<double> us, calls;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    (void)s.call("resource", s.write(key(i++)));
    calls.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    bool seen = false;
    while (!seen) {
      auto next = feed->next(vok_os::sync::CancelToken::never(), vok_os::sync::Clock::now() + 5s);
      if (next.kind != vok_server::FeedNext::Kind::event) break;
      seen = next.event->value("kind", "") == "term";
    }
    if (!seen) {
      state.SkipWithError("no Terminal event came");
      break;
    }
    const double took = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    us.push_back(took);
    state.SetIterationTime(took / 1e6);
    // The rest of the echo, when it came in pieces.
    while (feed->next(vok_os::sync::CancelToken::never(), vok_os::sync::Clock::now() + 5ms).kind ==
           vok_server::FeedNext::Kind::event) {
    }
  }
  report(state, us);
  // The share of the write's call itself (its entry checks read the project from the store).
  state.counters["call_p50_us"] = percentile(calls, 0.50);
}
BENCHMARK(BM_KeystrokeEchoInProcess)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(400);

void BM_KeystrokeEchoForkpty(benchmark::State& state) {
  auto started = vok_os::process::std_command("/bin/sh").spawn_terminal({.cols = 120, .rows = 24});
  if (!started) {
    state.SkipWithError(started.error().message().c_str());
    return;
  }
  const int master = started->master.fd();
  char buffer[8192];
  // The first prompt.
  (void)vok_os::sync::wait_readable(master, vok_os::sync::CancelToken::never(),
                                    vok_os::sync::Clock::now() + 5s);
  while (::read(master, buffer, sizeof buffer) > 0) {
  }
  std::vector<double> us;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string k = key(i++);
    const auto t0 = Clock::now();
    (void)!::write(master, k.data(), k.size());
    auto ready = vok_os::sync::wait_readable(master, vok_os::sync::CancelToken::never(),
                                             vok_os::sync::Clock::now() + 5s);
    if (!ready || *ready != vok_os::sync::FdWait::ready ||
        ::read(master, buffer, sizeof buffer) <= 0) {
      state.SkipWithError("no echo came");
      break;
    }
    const double took = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    us.push_back(took);
    state.SetIterationTime(took / 1e6);
    while (::read(master, buffer, sizeof buffer) > 0) {
    }
  }
  (void)started->child.kill();
  (void)started->child.wait(vok_os::sync::CancelToken::never());
  report(state, us);
}
BENCHMARK(BM_KeystrokeEchoForkpty)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400);

}  // namespace

BENCHMARK_MAIN();
