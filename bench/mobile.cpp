// Mobile continuity's front door: a paired phone's hello (GET /client/v1/hello with its
// credential) through the local TLS front door against the same request on the loopback
// client server behind it, each on a connection of its own as a phone makes them (the
// connection and handshake made before the timed request, the door's session tickets read
// with the handshake), the TLS handshake alone, a returning phone's resumed handshake and the
// whole phone request. Printed after the runs: the door's request time over the loopback one,
// and the handshake's time. The phone's side offers its key exchange groups as a phone does
// (X25519 first): this machine's default order (P-384 first) would time a handshake no phone
// makes.
//
//   build/default/bench/vok_bench_mobile
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <thread>

#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_mobile/lan/ports.hpp"
#include "vok_mobile/listener.hpp"
#include "vok_os/sync/broadcast.hpp"
#include "vok_server/broadcast_feed.hpp"
#include "vok_server/feed_subscription.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace json = vok_core::json;
using namespace vok_mobile;

constexpr lan::Ipv4 kWifi = (10U << 24) | 5U;

class QuietHost final : public vok_server::HostMethods, public vok_server::HostFeed {
 public:
  vok_core::Expected<json::Value, vok_server::HostError> call(
      const vok_server::HostCaller&, std::string_view, json::Value,
      const vok_os::sync::CancelToken&) override {
    return json::Value::object();
  }
  json::Value manifest(std::string_view) override { return json::Value::object(); }
  bool has_orchestration() const override { return false; }
  std::unique_ptr<vok_server::FeedSubscription> subscribe() override {
    return std::make_unique<vok_server::BroadcastFeedSubscription>(sender_.subscribe());
  }
  std::optional<std::vector<vok_server::FeedEvent>> replay_after(std::uint64_t) override {
    return std::vector<vok_server::FeedEvent>{};
  }
  std::shared_ptr<const void> open_stream(std::string_view) override { return nullptr; }

 private:
  vok_os::sync::Broadcast<vok_server::FeedEvent>::Sender sender_ =
      vok_os::sync::Broadcast<vok_server::FeedEvent>::channel(16);
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// The runtime: the real listener with its client server and front door, one paired phone.
struct Runtime {
  vok_test::TempDir store;
  vok_server::access::Tokens tokens = vok_server::access::Tokens::in_store(store.path());
  RuntimeListener listener{
      tokens, store.path(), std::nullopt, lan::FrontOptions{.addresses = [] {
        return MobileResult<std::vector<lan::Ipv4>>(std::vector<lan::Ipv4>{kWifi});
      }}};
  std::uint16_t loopback = 0;
  std::uint16_t door = 0;
  std::string credential;
  SSL_CTX* tls = SSL_CTX_new(TLS_client_method());

  Runtime() {
    // The phone's side as a phone's TLS offers it (X25519 first, whatever this machine's
    // default order is), reading a record with what follows it.
    SSL_CTX_set1_groups_list(tls, "X25519:P-256:P-384:P-521");
    SSL_CTX_set_read_ahead(tls, 1);
    auto host = std::make_shared<QuietHost>();
    listener.attach_host(vok_server::ServedHost{.methods = host,
                                                .feed = host,
                                                .webhooks = nullptr,
                                                .terminals = nullptr,
                                                .client = nullptr});
    VOK_MUST(listener.start("route-bench", "owner"));
    loopback = *listener.client_port();
    door = *lan::read_port(store / lan::kLanPortFile);
    const std::string code = VOK_MUST(tokens.external_client_pair_code(
        "QR code", std::chrono::seconds(600), std::chrono::seconds(7'776'000), std::nullopt));
    const std::string body =
        R"({"code":")" + code + R"(","deviceName":"Bench","installationNonce":"n"})";
    const std::string answer = plain(
        "POST /client/v1/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    credential = VOK_MUST(json::parse(answer.substr(answer.find("\r\n\r\n") + 4)))
                     .at("credential")
                     .get<std::string>();
  }
  ~Runtime() { SSL_CTX_free(tls); }

  std::string hello(const std::string& host) const {
    return "GET /client/v1/hello HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " +
           credential + "\r\nConnection: close\r\n\r\n";
  }

  std::string plain(const std::string& request) const {
    const int fd = connect_to(loopback);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, n);
    ::close(fd);
    return out;
  }

  // A TLS connection to the door, its handshake done (resuming `session` when given); the
  // caller frees it.
  SSL* handshake(int& fd, SSL_SESSION* session = nullptr) const {
    fd = connect_to(door);
    SSL* ssl = SSL_new(tls);
    SSL_set_fd(ssl, fd);
    if (session) SSL_set_session(ssl, session);
    if (SSL_connect(ssl) != 1) {
      SSL_free(ssl);
      return nullptr;
    }
    return ssl;
  }

  // Reads what the door sent after the handshake (its session tickets) without waiting, as a
  // phone's TLS does once they arrive: they belong to the handshake, not to the request.
  static void take_tickets(SSL* ssl, int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    char none[1];  // no byte of the answer can come: nothing was asked yet
    std::size_t n = 0;
    (void)SSL_read_ex(ssl, none, sizeof none, &n);
    ERR_clear_error();
    ::fcntl(fd, F_SETFL, flags);
  }

  std::string secure(const std::string& request) const {
    int fd = -1;
    SSL* ssl = handshake(fd);
    std::string out;
    std::size_t n = 0;
    if (ssl && SSL_write_ex(ssl, request.data(), request.size(), &n) == 1) {
      char buffer[4096];
      while (SSL_read_ex(ssl, buffer, sizeof buffer, &n) == 1) out.append(buffer, n);
    }
    if (ssl) SSL_free(ssl);
    ::close(fd);
    return out;
  }
};

Runtime& runtime() {
  static Runtime* r = new Runtime();
  return *r;
}

// One request on a connection made beforehand (outside the timing): what a request costs once
// its connection stands, plain and through the door.
void BM_LoopbackHello(benchmark::State& state) {
  auto& rt = runtime();
  const std::string request = rt.hello("127.0.0.1:" + std::to_string(rt.loopback));
  for (auto _ : state) {
    state.PauseTiming();
    const int fd = connect_to(rt.loopback);
    state.ResumeTiming();
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    ::close(fd);
    if (!answer.starts_with("HTTP/1.1 200")) state.SkipWithError("the hello was refused");
  }
}
BENCHMARK(BM_LoopbackHello)->UseRealTime();

void BM_FrontDoorHello(benchmark::State& state) {
  auto& rt = runtime();
  const std::string request = rt.hello("10.0.0.5:" + std::to_string(rt.door));
  for (auto _ : state) {
    state.PauseTiming();
    int fd = -1;
    SSL* ssl = rt.handshake(fd);
    // The door connects to the client server once the handshake is done, and sends its
    // session tickets; let that settle so the timed part is the request alone, as on the
    // loopback side.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (ssl) Runtime::take_tickets(ssl, fd);
    state.ResumeTiming();
    std::string answer;
    std::size_t n = 0;
    if (ssl && SSL_write_ex(ssl, request.data(), request.size(), &n) == 1) {
      char buffer[4096];
      while (SSL_read_ex(ssl, buffer, sizeof buffer, &n) == 1) answer.append(buffer, n);
    }
    if (ssl) SSL_free(ssl);
    ::close(fd);
    if (!answer.starts_with("HTTP/1.1 200")) state.SkipWithError("the hello was refused");
  }
}
BENCHMARK(BM_FrontDoorHello)->UseRealTime();

// A whole phone request: connection, handshake, request.
void BM_FrontDoorHelloWhole(benchmark::State& state) {
  auto& rt = runtime();
  const std::string request = rt.hello("10.0.0.5:" + std::to_string(rt.door));
  for (auto _ : state) {
    const std::string answer = rt.secure(request);
    if (!answer.starts_with("HTTP/1.1 200")) state.SkipWithError("the hello was refused");
  }
}
BENCHMARK(BM_FrontDoorHelloWhole)->UseRealTime();

void BM_FrontDoorHandshake(benchmark::State& state) {
  auto& rt = runtime();
  for (auto _ : state) {
    int fd = -1;
    SSL* ssl = rt.handshake(fd);
    if (!ssl) state.SkipWithError("no handshake");
    SSL_free(ssl);
    ::close(fd);
  }
}
BENCHMARK(BM_FrontDoorHandshake)->UseRealTime();

// A returning phone's handshake: the session of an earlier connection resumed (no certificate,
// no signature).
void BM_FrontDoorResumedHandshake(benchmark::State& state) {
  auto& rt = runtime();
  int first_fd = -1;
  SSL* first = rt.handshake(first_fd);
  if (!first) {
    state.SkipWithError("no handshake");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Runtime::take_tickets(first, first_fd);
  SSL_SESSION* session = SSL_get1_session(first);
  // Closed properly: a connection dropped unclosed makes its session one not to resume.
  (void)SSL_shutdown(first);
  SSL_free(first);
  ::close(first_fd);
  for (auto _ : state) {
    int fd = -1;
    SSL* ssl = rt.handshake(fd, session);
    if (!ssl || SSL_session_reused(ssl) != 1) state.SkipWithError("the session was not resumed");
    if (ssl) {
      (void)SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::close(fd);
  }
  SSL_SESSION_free(session);
}
BENCHMARK(BM_FrontDoorResumedHandshake)->UseRealTime();

class Reporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void summary() const {
    const double loop = times_.at("BM_LoopbackHello/real_time");
    const double door = times_.at("BM_FrontDoorHello/real_time");
    const double whole = times_.at("BM_FrontDoorHelloWhole/real_time");
    const double shake = times_.at("BM_FrontDoorHandshake/real_time");
    const double resumed = times_.at("BM_FrontDoorResumedHandshake/real_time");
    std::printf("front door after the handshake / loopback: %.2f\n", door / loop);
    std::printf(
        "handshake: %.2f ms (resumed: %.2f ms); whole phone request through the door: %.2f ms\n",
        shake / 1e6, resumed / 1e6, whole / 1e6);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (!benchmark::GetBenchmarkFilter().empty() && benchmark::GetBenchmarkFilter() != "all" &&
      benchmark::GetBenchmarkFilter() != ".")
    return 0;
  reporter.summary();
  benchmark::Shutdown();
  return 0;
}
