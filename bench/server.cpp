// The client server: "/rpc" round trips on loopback with keep-alive off (a new connection per
// request, the server closing after its answer), 16 clients at once, beside a minimal
// Boost.Asio responder that reads the same request and writes a fixed answer, in the same run;
// and the delay from a feed event to a server-sent event client (page and device streams),
// and to the last of 10 page streams beside a minimal Boost.Asio relay writing the same frame
// to 10 connections.
//
//   build/default/bench/vok_bench_server
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "fake_host.hpp"
#include "loopback.hpp"
#include "vok_server/serve/server.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using vok_server::testing::FakeHost;

constexpr int kClients = 16;
constexpr int kRequestsPerClient = 150;
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// ---- the minimal responder ----

// One event loop thread: accept, read the head and the announced body, write a fixed answer,
// close. What any HTTP server on Asio does at the least for this request.
class MinimalResponder {
 public:
  MinimalResponder()
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~MinimalResponder() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    void start() {
      asio::async_read_until(
          socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
          [self = shared_from_this()](boost::system::error_code ec, std::size_t head) {
            if (ec) return;
            self->read_body(head);
          });
    }
    void read_body(std::size_t head) {
      std::size_t length = 0;
      const auto at = buffer.find("Content-Length: ");
      if (at != std::string::npos && at < head) length = std::stoul(buffer.substr(at + 16));
      const std::size_t have = buffer.size() - head;
      if (have >= length) return respond();
      asio::async_read(socket, asio::dynamic_buffer(buffer), asio::transfer_exactly(length - have),
                       [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                         if (!ec) self->respond();
                       });
    }
    void respond() {
      static const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 34\r\n"
          "Connection: close\r\n\r\n{\"ok\":true,\"result\":{\"pong\":true}}";
      asio::async_write(socket, asio::buffer(answer),
                        [self = shared_from_this()](boost::system::error_code, std::size_t) {
                          boost::system::error_code ignored;
                          self->socket.close(ignored);
                        });
    }
    asio::ip::tcp::socket socket;
    std::string buffer;
  };

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (!ec) std::make_shared<Session>(std::move(s))->start();
      accept();
    });
  }

  asio::io_context io_{1};
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// ---- clients ----

// One request on a new connection, read until the server closes: whether a 200 came.
bool round_trip(std::uint16_t port, const std::string& request) {
  const int fd = vok_bench::connect_loopback(port);
  if (fd < 0) return false;
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buffer[4096];
  std::string got;
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
    got.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return got.starts_with("HTTP/1.1 200");
}

struct Load {
  double seconds = 0;
  std::vector<double> latencies_us;
  int failures = 0;
};

Load load(std::uint16_t port, const std::string& request) {
  Load out;
  std::vector<std::vector<double>> per(kClients);
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c)
    threads.emplace_back([&, c] {
      per[c].reserve(kRequestsPerClient);
      for (int i = 0; i < kRequestsPerClient; ++i) {
        const auto t0 = Clock::now();
        if (!round_trip(port, request)) ++failures;
        per[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  for (auto& t : threads) t.join();
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& p : per) out.latencies_us.insert(out.latencies_us.end(), p.begin(), p.end());
  out.failures = failures.load();
  return out;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

std::string rpc_request(std::uint16_t port, const std::string& token) {
  const std::string body = R"({"method":"ping","params":{}})";
  return "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nx-vok-token: " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

vok_server::serve::ClientServer start_server(std::shared_ptr<FakeHost> host,
                                             std::optional<vok_server::access::Tokens> tokens) {
  auto listener = vok_server::serve::Listener::bind("127.0.0.1:0", tokens.has_value(), true);
  vok_server::serve::ServeOptions options;
  options.host = host->served();
  if (tokens) {
    options.check = *tokens;
  } else {
    options.check = vok_server::serve::FixedToken{std::string(kToken)};
  }
  return std::move(
      *vok_server::serve::ClientServer::start(std::move(*listener), std::move(options)));
}

// Each iteration loads the minimal responder, then the client server, with the same clients
// and the same request; the counters give both rates, their ratio and both p99 latencies.
// Argument 0: the server checks a fixed token; 1: it reads the token file for every request
// (a saved token of a file holding a few credentials).
void BM_RpcRoundTrip_SideBySide(benchmark::State& state) {
  vok_test::TempDir dir;
  std::optional<vok_server::access::Tokens> tokens;
  std::string token(kToken);
  if (state.range(0) == 1) {
    tokens = vok_server::access::Tokens::in_store(dir.path());
    for (int i = 0; i < 4; ++i) (void)tokens->create("other-" + std::to_string(i));
    token = *tokens->create("Desk");
  }
  auto host = std::make_shared<FakeHost>();
  host->answer([](std::string_view, const vok_core::json::Value&,
                  const auto&) -> vok_core::Expected<vok_core::json::Value, vok_server::HostError> {
    return vok_core::json::Value{{"pong", true}};
  });
  auto server = start_server(host, tokens);
  MinimalResponder responder;
  const std::string to_server = rpc_request(server.port(), token);
  const std::string to_responder = rpc_request(responder.port(), token);
  (void)load(server.port(), to_server);  // warm the kept threads and the caches
  (void)load(responder.port(), to_responder);

  double server_seconds = 0, responder_seconds = 0;
  std::vector<double> server_lat, responder_lat;
  int failures = 0;
  for (auto _ : state) {
    const Load r = load(responder.port(), to_responder);
    const Load s = load(server.port(), to_server);
    responder_seconds += r.seconds;
    server_seconds += s.seconds;
    responder_lat.insert(responder_lat.end(), r.latencies_us.begin(), r.latencies_us.end());
    server_lat.insert(server_lat.end(), s.latencies_us.begin(), s.latencies_us.end());
    failures += r.failures + s.failures;
    state.SetIterationTime(s.seconds);
  }
  const double n = static_cast<double>(state.iterations()) * kClients * kRequestsPerClient;
  state.counters["server_rps"] = n / server_seconds;
  state.counters["asio_rps"] = n / responder_seconds;
  state.counters["ratio"] = responder_seconds / server_seconds;
  state.counters["server_p99_us"] = percentile(server_lat, 0.99);
  state.counters["asio_p99_us"] = percentile(responder_lat, 0.99);
  state.counters["failures"] = failures;
}
BENCHMARK(BM_RpcRoundTrip_SideBySide)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// ---- feed event to stream client ----

// Reads from `fd` until `text` arrives.
bool read_until(int fd, std::string& buffer, std::string_view text) {
  char chunk[4096];
  while (buffer.find(text) == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// Emits an event and times until its frame has arrived at the client, one event at a time.
void stream_latency(benchmark::State& state, bool device) {
  vok_test::TempDir dir;
  auto host = std::make_shared<FakeHost>(8192, 64);
  std::optional<vok_server::access::Tokens> tokens;
  std::string auth = "x-vok-token: " + std::string(kToken);
  std::string path = "/events";
  if (device) {
    tokens = vok_server::access::Tokens::in_store(dir.path());
    const auto code = tokens->external_client_pair_code("Desk", std::chrono::minutes(10),
                                                        std::chrono::hours(1), std::nullopt);
    const auto session = tokens->redeem_as_scope(
        *code, "Bench", vok_server::access::CredentialScope::external_client);
    auth = "Authorization: Bearer " + (*session)->token;
    path = "/client/v1/events";
  }
  auto server = start_server(host, tokens);
  const int fd = vok_bench::connect_loopback(server.port());
  const std::string open = "GET " + path +
                           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                           "\r\n" + auth + "\r\n\r\n";
  (void)!::send(fd, open.data(), open.size(), MSG_NOSIGNAL);
  std::string buffer;
  if (!read_until(fd, buffer, ": ping\n\n")) {
    state.SkipWithError("the stream did not open");
    return;
  }
  buffer.clear();
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::uint64_t seq = host->emit({{"kind", "changed"}, {"session", "s1"}});
    const std::string marker = device ? "\"sequence\":\"" + std::to_string(seq) + "\""
                                      : "{\"seq\":" + std::to_string(seq) + ",";
    if (!read_until(fd, buffer, marker) || !read_until(fd, buffer, "\n\n")) {
      state.SkipWithError("the stream ended");
      break;
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    latencies.push_back(us);
    state.SetIterationTime(us / 1e6);
    buffer.erase(0, buffer.rfind("\n\n") + 2);
  }
  ::close(fd);
  state.counters["p50_us"] = percentile(latencies, 0.50);
  state.counters["p99_us"] = percentile(latencies, 0.99);
}

void BM_FeedToPageStream(benchmark::State& state) {
  stream_latency(state, false);
}
void BM_FeedToDeviceStream(benchmark::State& state) {
  stream_latency(state, true);
}
BENCHMARK(BM_FeedToPageStream)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3000);
BENCHMARK(BM_FeedToDeviceStream)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3000);

// ---- one feed event to many page streams ----

constexpr int kWatchers = 10;

// One event loop thread that keeps every connection it accepts and writes a frame to all of
// them when asked: what a relay of server-sent events does at the least.
class MinimalRelay {
 public:
  MinimalRelay() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~MinimalRelay() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t connected() {
    std::promise<std::size_t> count;
    asio::post(io_, [&] { count.set_value(sockets_.size()); });
    return count.get_future().get();
  }
  void broadcast(std::string frame) {
    asio::post(io_, [this, shared = std::make_shared<std::string>(std::move(frame))] {
      for (auto& socket : sockets_)
        asio::async_write(*socket, asio::buffer(*shared),
                          [shared](boost::system::error_code, std::size_t) {});
    });
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (!ec) sockets_.push_back(std::make_unique<asio::ip::tcp::socket>(std::move(s)));
      accept();
    });
  }

  asio::io_context io_{1};
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets_;
  std::thread thread_;
};

// Waits until every watcher has read a frame holding `marker`, each read to its frame's end.
bool all_read(const std::vector<int>& fds, std::vector<std::string>& buffers,
              const std::string& marker) {
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (!read_until(fds[i], buffers[i], marker) || !read_until(fds[i], buffers[i], "\n\n"))
      return false;
    buffers[i].erase(0, buffers[i].rfind("\n\n") + 2);
  }
  return true;
}

// From an emitted feed event until the last of kWatchers page streams has its frame; the
// relay's figure is from the same frame's broadcast until the last of its kWatchers clients
// has it, alternating with the server's in the same iteration.
void BM_FeedToTenPageStreams(benchmark::State& state) {
  auto host = std::make_shared<FakeHost>(8192, 64);
  auto server = start_server(host, std::nullopt);
  MinimalRelay relay;
  const std::string open =
      "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
      "\r\nx-vok-token: " + std::string(kToken) + "\r\n\r\n";
  std::vector<int> streams;
  std::vector<int> relayed;
  std::vector<std::string> stream_buffers(kWatchers);
  std::vector<std::string> relay_buffers(kWatchers);
  for (int i = 0; i < kWatchers; ++i) {
    streams.push_back(vok_bench::connect_loopback(server.port()));
    (void)!::send(streams.back(), open.data(), open.size(), MSG_NOSIGNAL);
    if (!read_until(streams.back(), stream_buffers[i], ": ping\n\n")) {
      state.SkipWithError("a stream did not open");
      return;
    }
    stream_buffers[i].clear();
    relayed.push_back(vok_bench::connect_loopback(relay.port()));
  }
  while (relay.connected() < kWatchers) std::this_thread::yield();
  std::vector<double> server_lat;
  std::vector<double> relay_lat;
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const std::uint64_t seq = host->emit({{"kind", "changed"}, {"session", "s1"}});
    if (!all_read(streams, stream_buffers, "{\"seq\":" + std::to_string(seq) + ",")) {
      state.SkipWithError("a stream ended");
      break;
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    server_lat.push_back(us);
    state.SetIterationTime(us / 1e6);
    const std::string marker = "{\"seq\":" + std::to_string(++n) + ",";
    t0 = Clock::now();
    relay.broadcast("data: " + marker + "\"kind\":\"changed\",\"session\":\"s1\"}\n\n");
    if (!all_read(relayed, relay_buffers, marker)) {
      state.SkipWithError("the relay ended");
      break;
    }
    relay_lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  for (const int fd : streams) ::close(fd);
  for (const int fd : relayed) ::close(fd);
  state.counters["server_p50_us"] = percentile(server_lat, 0.50);
  state.counters["server_p99_us"] = percentile(server_lat, 0.99);
  state.counters["relay_p50_us"] = percentile(relay_lat, 0.50);
  state.counters["relay_p99_us"] = percentile(relay_lat, 0.99);
  state.counters["p99_ratio"] = percentile(server_lat, 0.99) / percentile(relay_lat, 0.99);
}
BENCHMARK(BM_FeedToTenPageStreams)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(3000);

}  // namespace

BENCHMARK_MAIN();
