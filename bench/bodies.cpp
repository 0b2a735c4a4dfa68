// What a large request body costs the client server before and after its caller is known:
// the peak resident memory (VmHWM) of a server process over the fake host, in token-file mode,
// after one body of `[0,0,…]` just under 32 MiB (the largest "/rpc" takes) sent to a route (one
// request per fresh server process, so each figure is that request's own peak), beside the same
// server given no request; and the JSON reader alone on the same text (the ordered value read
// directly, and through a document).
//
//   build/default/bench/vok_bench_bodies
//
// Counters: peak_MiB (the process's VmHWM), status (the HTTP status answered; 0 for the
// reader alone).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fstream>
#include <string>
#include <thread>

#include "fake_host.hpp"
#include "loopback.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_server/access/token_file.hpp"
#include "vok_server/serve/server.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using vok_server::testing::FakeHost;
namespace access = vok_server::access;

constexpr std::size_t kBody = (32u << 20) - 1;  // odd, as `zeros` needs, within /rpc's limit
constexpr std::string_view kOwner = "vok_owner-token-of-the-benchmark";
constexpr std::string_view kDevice = "voks_device-session-of-the-benchmark";

// `[0,0,…,0]` of exactly `size` bytes (size odd).
std::string zeros(std::size_t size) {
  std::string text(size, ',');
  text.front() = '[';
  text.back() = ']';
  for (std::size_t i = 1; i + 1 < size; i += 2) text[i] = '0';
  return text;
}

double peak_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// A server in a child process, with an owner token and a device session in its token file.
struct ServerProcess {
  pid_t pid = -1;
  std::uint16_t port = 0;
  vok_test::TempDir dir;

  ServerProcess() {
    const auto now = access::now_ms();
    access::File file;
    file.tokens.push_back(access::Entry{.name = "Desk",
                                        .created_ms = now,
                                        .expires_ms = std::nullopt,
                                        .scope = access::CredentialScope::owner,
                                        .installation_id = std::nullopt,
                                        .sha256 = access::hash(kOwner)});
    file.tokens.push_back(access::Entry{.name = "Desk \u203a Phone",
                                        .created_ms = now,
                                        .expires_ms = now + 3'600'000,
                                        .scope = access::CredentialScope::owner,
                                        .installation_id = std::nullopt,
                                        .sha256 = access::hash(kDevice)});
    (void)access::write(dir / "access.json", file);
    int ports[2];
    if (::pipe(ports) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ports[0]);
      auto listener = vok_server::serve::Listener::bind("127.0.0.1:0", true, true);
      if (!listener) ::_exit(1);
      vok_server::serve::ServeOptions options;
      options.host = std::make_shared<FakeHost>()->served();
      options.check = access::Tokens::in_store(dir.path());
      auto server =
          vok_server::serve::ClientServer::start(std::move(*listener), std::move(options));
      if (!server) ::_exit(1);
      const std::uint16_t bound = server->port();
      (void)!::write(ports[1], &bound, sizeof bound);
      while (true) ::pause();
    }
    ::close(ports[1]);
    (void)!::read(ports[0], &port, sizeof port);
    ::close(ports[0]);
  }
  ~ServerProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // One request; the status code answered (0 when none came).
  int send(const std::string& request) const {
    const int fd = vok_bench::connect_loopback(port);
    if (fd < 0) return 0;
    // The server may answer before the body is sent: the rest of it is then refused.
    std::thread writer([&] {
      std::string_view rest = request;
      while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    });
    std::string got;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
      got.append(buffer, static_cast<std::size_t>(n));
    ::shutdown(fd, SHUT_RDWR);
    writer.join();
    ::close(fd);
    return got.size() > 12 ? std::stoi(got.substr(9, 3)) : 0;
  }
};

std::string request(const ServerProcess& server, std::string_view path, std::string_view headers,
                    const std::string& body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) + "\r\n" +
         std::string(headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

void route(benchmark::State& state, std::string_view path, std::string headers) {
  for (auto _ : state) {
    const ServerProcess server;  // forked before the body is made: none of its pages are shared
    const std::string body = path.empty() ? std::string() : zeros(kBody);
    const int status = path.empty() ? 0 : server.send(request(server, path, headers, body));
    state.counters["status"] = status;
    state.counters["peak_MiB"] = peak_mib(server.pid);
  }
}

void BM_ServerGivenNoRequest(benchmark::State& state) {
  route(state, "", "");
}
void BM_SessionRouteWithoutCredential(benchmark::State& state) {
  route(state, "/session", "Sec-Fetch-Site: same-origin\r\n");
}
void BM_DevicePairRouteWithoutCredential(benchmark::State& state) {
  route(state, "/client/v1/pair", "");
}
void BM_RpcWithAWrongToken(benchmark::State& state) {
  route(state, "/rpc", "x-vok-token: wrong\r\n");
}
void BM_RpcOfAPairedDevice(benchmark::State& state) {
  route(state, "/rpc", "x-vok-token: " + std::string(kDevice) + "\r\n");
}
void BM_RpcOfTheOwner(benchmark::State& state) {
  route(state, "/rpc", "x-vok-token: " + std::string(kOwner) + "\r\n");
}

// The reader alone, in a child process each: the peak less the text's own pages.
template <class Read>
void reader(benchmark::State& state, Read read) {
  for (auto _ : state) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string text = zeros(kBody);
      const bool ok = read(text);
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    state.counters["peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["status"] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
}

void BM_ReadAValue(benchmark::State& state) {
  reader(state, [](const std::string& text) { return vok_core::json::parse(text).has_value(); });
}
void BM_ReadADocumentThenItsValue(benchmark::State& state) {
  reader(state, [](const std::string& text) {
    const auto doc = vok_core::json::Doc::parse(text);
    return doc && !doc->to_value(vok_core::json::Doc::root).is_null();
  });
}

BENCHMARK(BM_ServerGivenNoRequest)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionRouteWithoutCredential)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DevicePairRouteWithoutCredential)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RpcWithAWrongToken)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RpcOfAPairedDevice)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RpcOfTheOwner)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAValue)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadADocumentThenItsValue)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
