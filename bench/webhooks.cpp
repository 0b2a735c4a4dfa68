// Webhook deliveries over loopback HTTP, 8 senders at once, each request a new connection:
//   - BM_SignedDeliveryTo202: the client server and the host's delivery handler (admission,
//     header rules, HMAC check, event decoding, the run admitted and started) answering 202,
//     against an in-memory orchestrator role that admits every event (the store's admission
//     is the orchestrator's and is measured by its own benchmarks);
//   - BM_AsioResponderTo202: a minimal Boost.Asio responder reading the same request and
//     answering 202, in the same run: what loopback HTTP alone costs;
//   - BM_StoredDeliveryTo202: the real host, store and orchestrator (the webhook automation
//     set up, verified and armed; every delivery admitted in the store and its run started),
//     its 8 senders paced below one endpoint's admission rate (4 a second), so its figures are
//     of a handful of samples;
//   - BM_AtTheLimit: the same deliveries under the real admission (buckets and permits), 8
//     senders from 8 peer addresses to 8 endpoints as fast as they can for 2 seconds: how
//     many are admitted a second, and how fast the refusals (429) are answered.
// Counters: p50_ms and p99_ms of the answers; admitted, admitted_per_s_after_burst (beyond the
// shared bucket's first 16), refused, refusal_p50_ms and refusal_p99_ms.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "armed_webhook.hpp"
#include "automation_fixture.hpp"
#include "core_orchestrator.hpp"
#include "fake_host.hpp"
#include "host_window.hpp"
#include "loopback.hpp"
#include "refusing_webhooks.hpp"
#include "vok_connect/secrets/file_secrets.hpp"
#include "vok_host/webhook_ingress.hpp"
#include "vok_host/webhook_signing.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_store/store.hpp"
#include "webhook_service.hpp"

namespace {

namespace automation = vok_orchestrate::automation;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSecret = "bench-secret-text-of-forty-three-characters";
constexpr int kSenders = 8;

// Admits every event as a run of its own name, and keeps no log.
struct MemoryWebhooks final : vok_host::testing::RefusingWebhooks {
  vok_orchestrate::Result<automation::WebhookAdmission> admit_webhook_event(
      std::string_view, std::string_view, std::string_view event, std::uint64_t,
      const automation::Inputs&) override {
    automation::Run run;
    run.id = "ar-" + std::string(event);
    run.work = "wk";
    run.conversation = "cv";
    return automation::WebhookAdmission{.run = std::move(run), .duplicate = false};
  }
};

// The client server's host for the webhook paths: every route is an endpoint with an active
// connection "hc-bench" signed with kSecret.
class WebhookHost final : public vok_server::testing::FakeHost {
 public:
  explicit WebhookHost(bool limited) : limited_(limited) {}

  std::shared_ptr<const void> admit_webhook_request(std::string_view peer,
                                                    std::string_view route) override {
    (void)route;  // the route's bucket is spent once the signature verified
    if (limited_) return state_.ingress.admit(peer);
    return std::make_shared<const bool>(true);
  }
  vok_core::Expected<vok_server::WebhookReply, vok_server::HostError> receive_webhook(
      std::string_view peer, std::string_view route,
      const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
      const vok_os::sync::CancelToken&) override {
    automation::WebhookEndpoint endpoint;
    endpoint.id = std::string(route);
    endpoint.account = "local";
    endpoint.automation = "a-bench";
    endpoint.draft.id = "hc-bench";
    endpoint.active = automation::WebhookConnection{.id = "hc-bench"};
    const vok_host::webhooks::DeliveryPorts ports{
        .webhooks = role_,
        .execute = [](std::string_view) -> vok_host::Status { return {}; },
        .secret = [](std::string_view) -> vok_host::Result<std::string> {
          return std::string(kSecret);
        },
        .clock = [] { return vok_host::webhooks::now_ms(); },
        .state = state_,
        .peer = std::string(peer)};
    return vok_host::webhooks::handle_delivery(ports, endpoint, headers, body);
  }

 private:
  bool limited_;
  MemoryWebhooks role_;
  vok_host::webhooks::State state_;
};

// A signed delivery of `event` to `route`, as the bytes of one request.
std::string signed_request(std::string_view route, std::string_view event, std::uint16_t port) {
  const std::string body = R"({"inputs":{"topic":{"kind":"text","value":"rain"}}})";
  const vok_host::webhook::Source source({.endpoint = std::string(route),
                                          .connection = "hc-bench",
                                          .secret = std::string(kSecret),
                                          .account = {},
                                          .automation = {},
                                          .now_ms = 0});
  auto now = vok_host::webhooks::now_ms();
  std::string out = "POST /webhooks/v1/" + std::string(route) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Type: application/json\r\n";
  for (const auto& [name, value] :
       vok_host::webhook::signed_headers(source, false, *now, event, body))
    out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

// One exchange from `peer` (an address of 127/8); the status of the answer, 0 on failure.
int exchange(std::uint16_t port, const std::string& request, const char* peer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, peer, &local.sin_addr);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    std::string answer;
    char buffer[4096];
    while (true) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    if (answer.size() > 12) status = std::atoi(answer.c_str() + 9);
  }
  ::close(fd);
  return status;
}

double percentile_ms(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Outcome {
  std::vector<double> answered_ms;
  std::vector<double> refused_ms;
  int admitted = 0;
  int failed = 0;
};

// kSenders threads, each from its own peer to its own route, until `each` requests are sent
// or `until` passes.
Outcome send_from_senders(std::uint16_t port, int each, Clock::time_point until) {
  Outcome all;
  std::mutex m;
  std::atomic<int> serial{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      Outcome mine;
      const std::string peer = "127.0.0." + std::to_string(10 + s);
      const std::string route = "wh-bench-" + std::to_string(s);
      for (int i = 0; i < each && Clock::now() < until; ++i) {
        const std::string request = signed_request(route, "ev-" + std::to_string(++serial), port);
        const auto start = Clock::now();
        const int status = exchange(port, request, peer.c_str());
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (status == 202) {
          ++mine.admitted;
          mine.answered_ms.push_back(ms);
        } else if (status == 429) {
          mine.refused_ms.push_back(ms);
        } else {
          ++mine.failed;
        }
      }
      std::lock_guard lock(m);
      all.admitted += mine.admitted;
      all.failed += mine.failed;
      all.answered_ms.insert(all.answered_ms.end(), mine.answered_ms.begin(),
                             mine.answered_ms.end());
      all.refused_ms.insert(all.refused_ms.end(), mine.refused_ms.begin(), mine.refused_ms.end());
    });
  }
  for (auto& t : senders) t.join();
  return all;
}

void report_latency(benchmark::State& state, const Outcome& o) {
  state.counters["p50_ms"] = percentile_ms(o.answered_ms, 0.50);
  state.counters["p99_ms"] = percentile_ms(o.answered_ms, 0.99);
  state.counters["answered"] = static_cast<double>(o.answered_ms.size());
  state.counters["failed"] = o.failed;
}

void BM_SignedDeliveryTo202(benchmark::State& state) {
  auto host = std::make_shared<WebhookHost>(false);
  auto server =
      vok_bench::serve_loopback(host->served(), vok_server::serve::FixedToken{"bench-token"});
  Outcome o;
  for (auto _ : state) o = send_from_senders(server.port(), 250, Clock::time_point::max());
  report_latency(state, o);
}
BENCHMARK(BM_SignedDeliveryTo202)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads one request (head, then Content-Length bytes) and answers 202 with a body of the
// delivery handler's size.
void respond_202(boost::asio::ip::tcp::socket socket) {
  boost::system::error_code ec;
  boost::asio::streambuf in;
  const std::size_t head = boost::asio::read_until(socket, in, "\r\n\r\n", ec);
  if (ec) return;
  const std::string text(boost::asio::buffers_begin(in.data()),
                         boost::asio::buffers_begin(in.data()) + static_cast<long>(head));
  const auto at = text.find("Content-Length: ");
  const std::size_t length = at == std::string::npos ? 0 : std::stoul(text.substr(at + 16));
  if (in.size() - head < length)
    boost::asio::read(socket, in, boost::asio::transfer_exactly(length - (in.size() - head)), ec);
  static const std::string answer =
      "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: 70\r\n"
      "Connection: close\r\n\r\n"
      R"({"run":"ar-ev-000000","work":"wk","conversation":"cv","duplicate":false})";
  boost::asio::write(socket, boost::asio::buffer(answer), ec);
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
}

void BM_AsioResponderTo202(benchmark::State& state) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  std::mutex accepting;
  for (int i = 0; i < kSenders; ++i) {
    workers.emplace_back([&] {
      // Each worker ends on the first connection it takes after the stop.
      while (true) {
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket socket(io);
        {
          std::lock_guard lock(accepting);
          acceptor.accept(socket, ec);
        }
        if (stop) return;
        if (!ec) respond_202(std::move(socket));
      }
    });
  }
  Outcome o;
  for (auto _ : state) o = send_from_senders(port, 250, Clock::time_point::max());
  stop = true;
  // One connection for each worker, which it takes and closes unanswered.
  for (int i = 0; i < kSenders; ++i) (void)exchange(port, "", "127.0.0.1");
  for (auto& t : workers) t.join();
  report_latency(state, o);
}
BENCHMARK(BM_AsioResponderTo202)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The real host with a webhook automation "a-hook" set up at its served listener, verified
// and armed as activation leaves it.
struct StoredHook {
  std::unique_ptr<vok_bench::HostWindow> window;
  std::optional<vok_server::serve::ClientServer> server;
  std::shared_ptr<const vok_store::Store> store;
  std::shared_ptr<vok_orchestrate::Orchestrator> orchestrator;
  std::string project, endpoint, connection, secret;

  StoredHook() {
    auto factory = std::make_shared<vok_interact::interaction::CoreGeneralWorkFactory>();
    window = vok_bench::open_host_window(
        [&](vok_interact::interaction::App app) {
          app.orchestrate = factory;
          return app;
        },
        [&](vok_interact::interaction::Interaction& ix) {
          project = ix.project().id.str();
          store = ix.vok().engine()->store();
          orchestrator = ix.orchestrator();
        });
    if (!orchestrator) throw std::runtime_error("no orchestrator");
    auto draft = vok_orchestrate::testing::result_draft();
    draft.trigger = automation::trigger::Webhook{};
    const std::uint64_t now = *vok_host::webhooks::now_ms();
    vok_orchestrate::testing::save_automation(*store, project, "a-hook", 1, draft, false, now);
    server.emplace(
        vok_bench::serve_loopback(window->host->served(), vok_server::serve::FixedToken{"t"}));
    const std::string base = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
    auto& hooks = orchestrator->webhooks();
    auto receipt = hooks.configure_webhook("a-hook", 1, "r-1", base, 1000);
    if (!receipt) throw std::runtime_error(receipt.error().message());
    endpoint = receipt->endpoint;
    connection = receipt->connection.id;
    secret = std::string(kSecret);
    auto secrets = vok_connect::secrets::FileSecrets::in_store(store->root());
    if (!secrets || !(*secrets)->set("automation-webhook/" + connection, secret))
      throw std::runtime_error("the secret was not stored");
    auto probed = hooks.record_webhook_probe(endpoint, connection, true);
    if (!probed) throw std::runtime_error(probed.error().message());
    auto armed = vok_host::testing::arm_webhook(*store, project, "a-hook", *probed, now);
    if (!armed) throw std::runtime_error(armed.error().message());
  }

  std::string request(std::string_view event) const {
    const std::string body = R"({"inputs":{"topic":{"kind":"text","value":"rain"}}})";
    const vok_host::webhook::Source source({.endpoint = endpoint,
                                            .connection = connection,
                                            .secret = secret,
                                            .account = {},
                                            .automation = {},
                                            .now_ms = 0});
    std::string out = "POST /webhooks/v1/" + endpoint +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                      "\r\nContent-Type: application/json\r\n";
    for (const auto& [name, value] : vok_host::webhook::signed_headers(
             source, false, *vok_host::webhooks::now_ms(), event, body))
      out += name + ": " + value + "\r\n";
    return out + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
};

void BM_StoredDeliveryTo202(benchmark::State& state) {
  StoredHook hook;
  constexpr int kRounds = 4;
  Outcome all;
  std::mutex m;
  std::map<int, int> statuses;
  for (auto _ : state) {
    std::vector<std::thread> senders;
    const auto start = Clock::now();
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        const std::string peer = "127.0.0." + std::to_string(30 + s);
        for (int round = 0; round < kRounds; ++round) {
          std::this_thread::sleep_until(start + std::chrono::milliseconds(2100 * round));
          const std::string request =
              hook.request("ev-" + std::to_string(s) + "-" + std::to_string(round));
          const auto sent = Clock::now();
          const int status = exchange(hook.server->port(), request, peer.c_str());
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
          std::lock_guard lock(m);
          ++statuses[status];
          if (status == 202) {
            ++all.admitted;
            all.answered_ms.push_back(ms);
          } else {
            ++all.failed;
          }
        }
      });
    }
    for (auto& t : senders) t.join();
  }
  report_latency(state, all);
  for (const auto& [status, count] : statuses)
    state.counters["status_" + std::to_string(status)] = count;
}
BENCHMARK(BM_StoredDeliveryTo202)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AtTheLimit(benchmark::State& state) {
  auto host = std::make_shared<WebhookHost>(true);
  auto server =
      vok_bench::serve_loopback(host->served(), vok_server::serve::FixedToken{"bench-token"});
  constexpr auto kFor = std::chrono::seconds(2);
  Outcome o;
  for (auto _ : state) o = send_from_senders(server.port(), 1 << 30, Clock::now() + kFor);
  // The burst the shared bucket starts with, then its rate.
  state.counters["admitted"] = o.admitted;
  state.counters["admitted_per_s_after_burst"] =
      (o.admitted - vok_host::webhooks::kSharedBucket.capacity) / 2.0;
  state.counters["refused"] = static_cast<double>(o.refused_ms.size());
  state.counters["refusal_p50_ms"] = percentile_ms(o.refused_ms, 0.50);
  state.counters["refusal_p99_ms"] = percentile_ms(o.refused_ms, 0.99);
  state.counters["failed"] = o.failed;
}
BENCHMARK(BM_AtTheLimit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
