// Webhooks through the real parts: the host served by the client server on loopback and
// reached with the curl program (the front of the webhook paths, the listener's registration,
// the traffic limit, one peer's flood leaving another sender its share), and the probe sending
// its signed preview to receivers of the test's own on a registered loopback port.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <sys/wait.h>

#include "../../../vok-orchestrate/tests/automation_fixture.hpp"
#include "../../src/resource/call.hpp"
#include "../../src/webhook_service.hpp"
#include "../armed_webhook.hpp"
#include "../refusing_webhooks.hpp"
#include "client.hpp"
#include "host_fixture.hpp"
#include "resource_team.hpp"
#include "vok_connect/secrets/secrets.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_host/webhook_signing.hpp"
#include "vok_server/serve/listener.hpp"
#include "vok_server/serve/server.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/serving.hpp"
#include "vok_test/temp_dir.hpp"
#include "web_netns.hpp"

namespace vok_host::testing {
namespace {

namespace automation = vok_orchestrate::automation;
using vok_orchestrate::OrchError;

constexpr std::string_view kServedToken = "0123456789abcdef0123456789abcdef";

struct CurlAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

// One request with the curl program: `extra` are its further arguments.
CurlAnswer curl(const std::string& extra, const std::string& url) {
  vok_test::TempDir dir;
  const std::string head = (dir.path() / "head").string();
  const std::string command =
      "curl -s -o - -D '" + head + "' -w '\\n%{http_code}' " + extra + " '" + url + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  CurlAnswer a;
  const auto cut = out.rfind('\n');
  if (cut == std::string::npos) return a;
  a.body = out.substr(0, cut);
  a.status = std::atoi(out.c_str() + cut + 1);
  std::ifstream in(head);
  a.head.assign(std::istreambuf_iterator<char>(in), {});
  return a;
}

struct Served {
  HostFixture f{{}};
  std::optional<vok_server::serve::ClientServer> server;
  Served() {
    auto listener = vok_server::serve::Listener::bind("127.0.0.1:0", false, true);
    if (!listener) throw std::runtime_error(listener.error().message());
    vok_server::serve::ServeOptions options;
    options.host = f.served;
    options.check = vok_server::serve::FixedToken{std::string(kServedToken)};
    auto started = vok_server::serve::ClientServer::start(std::move(*listener), std::move(options));
    if (!started) throw std::runtime_error(started.error().message());
    server.emplace(std::move(*started));
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + std::string(path);
  }
};

TEST(WebhookServed, TheFrontOfTheWebhookPaths) {
  Served s;
  const std::string route = "/webhooks/v1/wh-" + std::string(64, 'a');
  CurlAnswer a = curl("", s.url(route));
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.body, R"({"error":"Use a signed POST request"})");
  EXPECT_NE(a.head.find("Content-Type: application/json"), std::string::npos) << a.head;
  a = curl("-X POST", s.url(route + "?a=1"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"({"error":"Webhook parameters belong in signed inputs"})");
  // A bare "?" is no query; an endpoint that does not exist is not verified, as any refusal.
  for (const std::string& path :
       std::vector<std::string>{route + "?", route, "/webhooks/v1/other/x"}) {
    a = curl("-X POST -H 'x-vok-mode: deliver' --data '{}'", s.url(path));
    EXPECT_EQ(a.status, 401) << path;
    EXPECT_EQ(a.body, R"({"error":"Request not verified"})") << path;
  }
}

TEST(WebhookServed, TheServingListenerIsRegisteredWhileItServes) {
  auto s = std::make_unique<Served>();
  const std::uint16_t port = s->server->port();
  const Context x = s->f.x();
  EXPECT_EQ(vok_core::json::dump(webhooks::webhook_options(x)),
            R"({"available":true,"base":["http://127.0.0.1:)" + std::to_string(port) + R"(/"]})");
  s->server.reset();
  EXPECT_EQ(vok_core::json::dump(webhooks::webhook_options(x)), R"({"available":false,"base":[]})");
}

TEST(WebhookServed, OnePeersFloodIsRefusedWithoutStarvingAnother) {
  Served s;
  const std::string route = s.url("/webhooks/v1/wh-flooded");
  CurlAnswer refused;
  int sent = 0;
  // However slowly the requests go, the flood meets its own bucket long before 200.
  for (; sent < 200 && refused.status != 429; ++sent)
    refused = curl("--interface 127.0.0.2 -X POST --data '{}'", route);
  ASSERT_EQ(refused.status, 429) << "after " << sent;
  EXPECT_EQ(refused.body, R"({"error":"webhook traffic limit reached","retry_after_secs":1})");
  EXPECT_NE(refused.head.find("Retry-After: 1\r\n"), std::string::npos) << refused.head;
  // The flood took at most half of the shared budget: another sender is served at once.
  const CurlAnswer other =
      curl("--interface 127.0.0.3 -X POST --data '{}'", s.url("/webhooks/v1/wh-other"));
  EXPECT_EQ(other.status, 401) << other.body;
}

// ---- the kinds ----

TEST(WebhookKinds, OnlyThisComputersOwnerSetsUpWebhooksAndAnyCallerReadsAndProbes) {
  ResourceTeam r;
  // The kind's handler, called as another runtime's call or as one the router did not mark
  // as the owner's.
  auto handled = [&](const std::string& kind, const Json& input, bool remote) {
    resource::Call call;
    call.kind = *vok_core::json::from_value<vok_core::resource::OperationKind>(Json(kind));
    call.input = input;
    call.remote = remote;
    call.by_owner = remote;
    return resource::row_of(call.kind).handler(r.t.f.x(), call, vok_os::sync::CancelToken::never());
  };
  const Json setup{{"base", "http://127.0.0.1:4455/"}, {"expected", 1}};
  auto refused = r.op("webhook_setup", setup, r.ref(), kTeamPhone);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "a paired device may not run this resource operation");
  for (const bool remote : {true, false}) {
    auto answer = handled("webhook_setup", setup, remote);
    ASSERT_FALSE(answer) << remote;
    EXPECT_EQ(answer.error().message(), "only this computer's owner may set up webhooks");
  }
  // The read and the probe carry no secret: a paired device and another runtime reach the
  // orchestrator, which answers for the automation and the endpoint as it does the owner.
  const std::vector<std::pair<std::string, Json>> kinds = {
      {"webhook_get", Json{{"automation", "a-1"}}},
      {"webhook_probe", Json{{"endpoint", "wh-x"}, {"connection", "hc-x"}}}};
  for (const auto& [kind, input] : kinds) {
    const std::string owners = r.error(kind, input);
    EXPECT_EQ(r.op(kind, input, r.ref(), kTeamPhone).error().message(), owners) << kind;
    EXPECT_NE(owners, "a paired device may not run this resource operation") << kind;
    EXPECT_NE(owners, "only this computer's owner may set up webhooks") << kind;
    for (const bool remote : {true, false}) {
      auto answer = handled(kind, input, remote);
      ASSERT_FALSE(answer) << kind;
      EXPECT_NE(answer.error().message(), "only this computer's owner may set up webhooks") << kind;
    }
  }
  // The owner, with no listener serving: the set-up refuses before reading anything.
  EXPECT_EQ(r.error("webhook_setup", Json::object()),
            "No webhook connection is available on this runtime.");
}

// ---- end to end ----

// Signs a delivery with the openssl program, as a sender without this runtime's code would.
std::string openssl_signature(const std::string& secret, const std::string& endpoint,
                              const std::string& connection, const std::string& timestamp,
                              const std::string& event, const std::string& body) {
  vok_test::TempDir dir;
  const auto file = dir.path() / "signed";
  std::ofstream(file, std::ios::binary) << "vok-webhook-v1\n"
                                        << endpoint << "\n"
                                        << connection << "\ndeliver\n"
                                        << timestamp << "\n"
                                        << event << "\n"
                                        << body;
  const std::string command = "openssl dgst -sha256 -hmac '" + secret + "' -binary '" +
                              file.string() + "' | base64 -w0 | tr '+/' '-_' | tr -d '='";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// A team host served on loopback whose project has the webhook automation "a-hook".
struct HookedTeam : ResourceTeam {
  std::optional<vok_server::serve::ClientServer> server;
  HookedTeam() {
    auto draft = vok_orchestrate::testing::result_draft();
    draft.trigger = automation::trigger::Webhook{};
    (void)orchestrator();
    vok_orchestrate::testing::save_automation(t.store(), project(), "a-hook", 1, draft, false,
                                              *webhooks::now_ms());
    auto listener = vok_server::serve::Listener::bind("127.0.0.1:0", false, true);
    vok_server::serve::ServeOptions options;
    options.host = t.f.served;
    options.check = vok_server::serve::FixedToken{std::string(kServedToken)};
    server.emplace(
        *vok_server::serve::ClientServer::start(std::move(*listener), std::move(options)));
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/"; }
  // What activation leaves for a webhook revision: the grant active with the verified draft
  // frozen in it, the automation on, the endpoint armed.
  void arm(const automation::WebhookEndpoint& endpoint) {
    armed_ms = *webhooks::now_ms();
    auto armed = arm_webhook(t.store(), project(), "a-hook", endpoint, armed_ms);
    ASSERT_TRUE(armed) << armed.error().message();
  }
  // A sender's timestamp for an event after the activation: an event of the activation's own
  // millisecond predates it (the clock may not have moved on since arm).
  std::string stamp() const { return std::to_string(std::max(*webhooks::now_ms(), armed_ms + 1)); }
  std::uint64_t armed_ms = 0;
};

TEST(WebhookEndToEnd, SetUpProbeAndSignedDeliveriesThroughTheServedListener) {
  HookedTeam r;
  const Json setup =
      r.ok("webhook_setup",
           Json{{"base", r.base()}, {"automation", "a-hook"}, {"expected", 1}, {"request", "r-1"}});
  ASSERT_EQ(keys_of(setup), (std::vector<std::string>{"receipt", "endpoint", "secret"}))
      << setup.dump();
  const std::string endpoint = setup["endpoint"]["id"];
  const std::string connection = setup["receipt"]["connection"]["id"];
  const std::string secret = setup["secret"];
  ASSERT_EQ(secret.size(), 43U);
  EXPECT_EQ(
      secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(setup["endpoint"]["draft"]["url"], r.base() + "webhooks/v1/" + endpoint);
  EXPECT_EQ(setup["receipt"]["connection"]["max_per_hour"], 60);
  // The same request again: the same connection and secret.
  const Json again =
      r.ok("webhook_setup",
           Json{{"base", r.base()}, {"automation", "a-hook"}, {"expected", 1}, {"request", "r-1"}});
  EXPECT_EQ(again["secret"], secret);
  EXPECT_EQ(again["receipt"]["connection"]["id"], connection);
  EXPECT_EQ(r.error("webhook_setup", Json{{"base", r.base()}, {"automation", "a-hook"}}),
            "which revision?");
  // A base that is no address is refused with the address reader's words, one webhooks cannot
  // use with the base rule's.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"not a url", "Bad scheme"},
      {"", "Bad scheme"},
      {"http://", "No host part in the URL"},
      {"https://hooks.example.com/path", std::string(webhooks::kNotABase)},
      {"https://" + std::string(4096, 'h') + "/", std::string(webhooks::kTooLong)},
  };
  for (const auto& [base, text] : refused)
    EXPECT_EQ(
        r.error("webhook_setup", Json{{"base", base}, {"automation", "a-hook"}, {"expected", 1}}),
        text)
        << base;

  // The probe sends its signed preview to this runtime's own listener and checks the reply.
  const Json probed =
      r.ok("webhook_probe", Json{{"endpoint", endpoint}, {"connection", connection}});
  EXPECT_TRUE(probed["draft"]["verified_ms"].is_number()) << probed.dump();
  const Json got = r.ok("webhook_get", Json{{"automation", "a-hook"}});
  ASSERT_EQ(keys_of(got), (std::vector<std::string>{"endpoint", "deliveries", "connection"}));
  ASSERT_EQ(got["deliveries"].size(), 1U) << got.dump();
  EXPECT_EQ(got["deliveries"][0]["state"], "preview");
  EXPECT_EQ(got["connection"], (Json{{"available", true}, {"base", Json::array({r.base()})}}));

  // Deliveries reach a connection only once activation armed it.
  r.arm(*vok_core::json::from_value<automation::WebhookEndpoint>(probed));
  const std::string body = R"({"inputs":{"topic":{"kind":"text","value":"rain"}}})";
  const std::string timestamp = r.stamp();
  const auto deliver = [&](const std::string& event, const std::string& signature) {
    vok_test::TempDir dir;
    std::ofstream(dir.path() / "body", std::ios::binary) << body;
    return curl(
        "-X POST -H 'content-type: application/json' -H 'x-vok-mode: deliver' "
        "-H 'x-vok-connection: " +
            connection + "' -H 'x-vok-timestamp: " + timestamp + "' -H 'x-vok-event: " + event +
            "' -H 'x-vok-signature: v1=" + signature + "' --data-binary @'" +
            (dir.path() / "body").string() + "'",
        r.base() + "webhooks/v1/" + endpoint);
  };
  const std::string signature =
      openssl_signature(secret, endpoint, connection, timestamp, "order-17", body);
  const CurlAnswer first = deliver("order-17", signature);
  ASSERT_EQ(first.status, 202) << first.body;
  const Json admitted = Json::parse(first.body);
  EXPECT_EQ(keys_of(admitted),
            (std::vector<std::string>{"run", "work", "conversation", "duplicate"}));
  EXPECT_EQ(admitted["duplicate"], false);
  const CurlAnswer second = deliver("order-17", signature);
  ASSERT_EQ(second.status, 202) << second.body;
  const Json repeated = Json::parse(second.body);
  EXPECT_EQ(repeated["duplicate"], true);
  EXPECT_EQ(repeated["run"], admitted["run"]);
  // A signature made for another event is refused and recorded once.
  const CurlAnswer forged = deliver("order-18", signature);
  EXPECT_EQ(forged.status, 401);
  EXPECT_EQ(forged.body, R"({"error":"Request not verified"})");

  const Json log = r.ok("webhook_get", Json{{"automation", "a-hook"}})["deliveries"];
  std::vector<std::string> states;
  for (const Json& d : log) states.push_back(d["state"]);
  EXPECT_EQ(states, (std::vector<std::string>{"preview", "admitted", "duplicate", "rejected"}))
      << log.dump();
  EXPECT_EQ(log[3]["reason"], "Request not verified");
  EXPECT_EQ(log[1]["run"], admitted["run"]);
  EXPECT_EQ(r.ok("automation_execution", Json{{"run", admitted["run"]}})["id"], admitted["run"]);
}

// The attacks from outside on the webhook paths, held at once: slow senders trickling their
// bodies, unsigned posts from four addresses and connections that never send a head, while a
// verified sender's deliveries are all admitted, the person's probe is never throttled by the
// program's own admission, and the owner's calls are answered.
TEST(WebhookEndToEnd, SlowAndUnsignedSendersLeaveAVerifiedSenderAndTheOwnerServed) {
  HookedTeam r;
  const Json setup =
      r.ok("webhook_setup",
           Json{{"base", r.base()}, {"automation", "a-hook"}, {"expected", 1}, {"request", "r-1"}});
  const std::string endpoint = setup["endpoint"]["id"];
  const std::string connection = setup["receipt"]["connection"]["id"];
  const std::string secret = setup["secret"];
  Json probed;
  for (int i = 0; i < 12; ++i) {
    probed = r.ok("webhook_probe", Json{{"endpoint", endpoint}, {"connection", connection}});
    ASSERT_TRUE(probed["draft"]["verified_ms"].is_number()) << i << " " << probed.dump();
  }
  r.arm(*vok_core::json::from_value<automation::WebhookEndpoint>(probed));
  const std::string route = r.base() + "webhooks/v1/" + endpoint;

  using vok_server::testing::RawSocket;
  const std::string slow_head = "POST /webhooks/v1/" + endpoint +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(r.server->port()) +
                                "\r\nContent-Length: 60000\r\n\r\n{\"in";
  std::vector<RawSocket> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(RawSocket::tcp_from("127.0.0.2", r.server->port()));
    slow.back().send(slow_head);
  }
  std::vector<RawSocket> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(RawSocket::tcp(r.server->port()));
  std::atomic<bool> done{false};
  std::atomic<int> unsigned_sent{0};
  std::thread unsigned_senders([&] {
    for (int i = 0; !done && i < 400; ++i) {
      const std::string from = "127.0.0." + std::to_string(3 + i % 4);
      const CurlAnswer a =
          curl("--interface " + from + " -X POST -H 'x-vok-mode: deliver' -H 'x-vok-connection: " +
                   connection + "' --data '{}'",
               route);
      if (a.status == 401 || a.status == 429) ++unsigned_sent;
    }
  });

  const std::string body = R"({"inputs":{"topic":{"kind":"text","value":"rain"}}})";
  vok_test::TempDir dir;
  std::ofstream(dir.path() / "body", std::ios::binary) << body;
  // As many as the endpoint's own budget takes at once (8, then 4 a second).
  int admitted = 0;
  for (int i = 0; i < 8; ++i) {
    const std::string event = "order-" + std::to_string(i);
    const std::string timestamp = r.stamp();
    const CurlAnswer a = curl(
        "--interface 127.0.0.7 -X POST -H 'content-type: application/json' "
        "-H 'x-vok-mode: deliver' -H 'x-vok-connection: " +
            connection + "' -H 'x-vok-timestamp: " + timestamp + "' -H 'x-vok-event: " + event +
            "' -H 'x-vok-signature: v1=" +
            openssl_signature(secret, endpoint, connection, timestamp, event, body) +
            "' --data-binary @'" + (dir.path() / "body").string() + "'",
        route);
    admitted += a.status == 202 ? 1 : 0;
    EXPECT_EQ(a.status, 202) << i << " " << a.body;
    const CurlAnswer owner = curl("-X POST -H 'x-vok-token: " + std::string(kServedToken) +
                                      "' --data '{\"method\":\"summary\",\"params\":{}}'",
                                  r.base() + "rpc");
    EXPECT_EQ(owner.status, 200) << i << " " << owner.body;
  }
  done = true;
  unsigned_senders.join();
  EXPECT_EQ(admitted, 8);
  EXPECT_GT(unsigned_sent.load(), 0);
  // The slow senders are held to their own share: the ones beyond it were told to retry.
  int told = 0;
  for (auto& s : slow) {
    const auto answer = s.read_until("\r\n", std::chrono::milliseconds(1500));
    told += answer && answer->starts_with("HTTP/1.1 429 Too Many Requests") ? 1 : 0;
  }
  EXPECT_EQ(told, 6);
}

// ---- the probe ----

struct ProbeRole final : RefusingWebhooks {
  automation::WebhookEndpoint endpoint;
  std::vector<bool> probes;  // the `local` flag of each recorded success
  int failures = 0;
  bool failure_record_fails = false;
  bool record_fails = false;

  vok_orchestrate::Result<automation::WebhookEndpoint> webhook_endpoint(
      std::string_view id) override {
    if (id != endpoint.id) return std::unexpected(automation::webhooks::unavailable());
    return endpoint;
  }
  vok_orchestrate::Result<automation::WebhookEndpoint> record_webhook_probe(std::string_view,
                                                                            std::string_view,
                                                                            bool local) override {
    probes.push_back(local);
    if (record_fails) return std::unexpected(OrchError::not_allowed("the store is full"));
    automation::WebhookEndpoint out = endpoint;
    out.draft.verified_ms = 1;
    return out;
  }
  vok_orchestrate::Status record_webhook_probe_failure(std::string_view,
                                                       std::string_view) override {
    ++failures;
    if (failure_record_fails) return std::unexpected(OrchError::not_allowed("the store is gone"));
    return {};
  }
};

// A receiver on a loopback port: `answer` writes the response to each preview it gets.
struct Receiver {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  explicit Receiver(std::function<void(const httplib::Request&, httplib::Response&)> answer) {
    server.Post(R"(/.*)", std::move(answer));
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // This version of httplib has no readiness event: the socket listens already, and
    // connections wait in its backlog until the loop runs.
  }
  ~Receiver() {
    vok_test::stop_serving(server);
    thread.join();
  }
};

// A secret store of the test's own that counts its reads.
struct CountingSecrets final : vok_connect::secrets::Secrets {
  std::map<std::string, std::string, std::less<>> values;
  int gets = 0;
  int sets = 0;
  vok_connect::ConnectResult<std::optional<std::string>> get(std::string_view key) override {
    ++gets;
    const auto found = values.find(key);
    if (found == values.end()) return std::optional<std::string>();
    return std::optional(found->second);
  }
  vok_connect::ConnectResult<void> set(std::string_view key, std::string_view value) override {
    ++sets;
    values.insert_or_assign(std::string(key), std::string(value));
    return {};
  }
  vok_connect::ConnectResult<void> remove(std::string_view key) override {
    values.erase(std::string(key));
    return {};
  }
};

// A connection's secret is read from the secret store once and then kept, so that deliveries
// do not read the store each time: a new one as set-up writes it, a stored one at its first
// read; a missing one is not kept (each request asks the store again, and fails).
TEST(WebhookSecrets, AConnectionsSecretIsReadOnceAndKept) {
  auto store = std::make_shared<CountingSecrets>();
  HostSetup setup;
  setup.secrets = store;
  HostFixture f({}, std::move(setup));
  const auto made = webhooks::webhook_secret(f.x(), "hc-1", true);
  ASSERT_TRUE(made) << made.error().chain();
  EXPECT_EQ(store->values.at("automation-webhook/hc-1"), *made);
  EXPECT_EQ(store->gets, 1);
  EXPECT_EQ(store->sets, 1);
  for (const bool create : {false, true}) {
    const auto again = webhooks::webhook_secret(f.x(), "hc-1", create);
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_EQ(*again, *made);
  }
  EXPECT_EQ(store->gets, 1);
  EXPECT_EQ(store->sets, 1);

  store->values["automation-webhook/hc-2"] = "an earlier run's secret";
  for (int i = 0; i < 3; ++i) {
    const auto stored = webhooks::webhook_secret(f.x(), "hc-2", false);
    ASSERT_TRUE(stored) << stored.error().chain();
    EXPECT_EQ(*stored, "an earlier run's secret");
  }
  EXPECT_EQ(store->gets, 2);

  for (int i = 0; i < 2; ++i) {
    const auto missing = webhooks::webhook_secret(f.x(), "hc-3", false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(), "the webhook credential needs setup recovery");
  }
  EXPECT_EQ(store->gets, 4);
  EXPECT_EQ(store->sets, 1);
}

struct Probe {
  HostFixture f{{}};
  ProbeRole role;
  std::string secret;
  std::vector<std::unique_ptr<webhooks::ListenerLease>> leases;

  Probe() {
    role.endpoint.id = "wh-" + std::string(64, 'b');
    role.endpoint.project = "p";
    role.endpoint.draft.id = "hc-draft";
    secret = *webhooks::webhook_secret(f.x(), "hc-draft", true);
  }
  void listen_on(int port, std::optional<std::string_view> origin = std::nullopt) {
    leases.push_back(*f.x().webhooks().listeners->lease(static_cast<std::uint16_t>(port), origin));
  }
  std::string probe(std::string url, std::string connection = "hc-draft") {
    role.endpoint.draft.url = std::move(url);
    auto done = webhooks::webhook_probe(f.x(), role, role.endpoint.id, connection,
                                        vok_os::sync::CancelToken::never());
    return done ? "verified" : done.error().message();
  }
  std::string path() const { return "/webhooks/v1/" + role.endpoint.id; }
  // A receiver that checks the preview as this runtime's own delivery handler does and signs
  // its reply with `key`.
  std::function<void(const httplib::Request&, httplib::Response&)> answering(std::string key) {
    return [this, key](const httplib::Request& req, httplib::Response& res) {
      webhook::Source source({.endpoint = role.endpoint.id,
                              .connection = "hc-draft",
                              .secret = secret,
                              .account = {},
                              .automation = {},
                              .now_ms = 0});
      webhook::Headers headers;
      for (const auto& [name, value] : req.headers)
        headers[vok_core::text::ascii_lower(name)] = value;
      auto now = webhooks::now_ms();
      auto verified = webhook::authenticate(source, headers, req.body, true, *now);
      if (!verified) {
        res.status = 401;
        return;
      }
      auto challenge = vok_core::json::from_text<webhook::Challenge>(req.body);
      source.secret = key;
      auto reply = webhook::preview_reply(source, verified->event, challenge->challenge);
      res.set_content(*vok_core::json::to_text(*reply), "application/json");
    };
  }
};

TEST(WebhookProbe, APreviewToThisRuntimesLoopbackListenerIsVerifiedAndLocal) {
  Probe p;
  Receiver good(p.answering(p.secret));
  p.listen_on(good.port);
  EXPECT_EQ(p.probe("http://127.0.0.1:" + std::to_string(good.port) + p.path()), "verified");
  EXPECT_EQ(p.role.probes, (std::vector<bool>{true}));
  EXPECT_EQ(p.role.failures, 0);
}

TEST(WebhookProbe, RefusalsBeforeAnythingIsSent) {
  Probe p;
  // No listener at all.
  EXPECT_EQ(p.probe("http://127.0.0.1:9" + p.path()), "The runtime has no webhook listener.");
  p.listen_on(4455);
  Receiver unregistered(p.answering(p.secret));
  const std::string port = std::to_string(unregistered.port);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:" + port + p.path(), "Use this runtime's actual local connection."},
      {"https://127.0.0.1" + p.path(), "Use this runtime's actual local connection."},
      {"https://127.0.0.1:8443" + p.path(), std::string(webhooks::kNotABase)},
      {"http://localhost:4455" + p.path(), std::string(webhooks::kNotABase)},
      {"https://hooks.example.com/webhooks/v1/wh-" + std::string(64, 'c'),
       "The webhook address names another endpoint."},
      {"http://127.0.0.1:4455" + p.path() + "?x=1", std::string(webhooks::kNotABase)},
  };
  int recorded = 1;  // the probe without a listener
  EXPECT_EQ(p.role.failures, recorded);
  for (const auto& [url, message] : cases) {
    EXPECT_EQ(p.probe(url), message) << url;
    EXPECT_EQ(p.role.failures, ++recorded) << url;
  }
  // A connection that is no longer the draft's is refused at once, and nothing is recorded.
  EXPECT_EQ(p.probe("http://127.0.0.1:4455" + p.path(), "hc-old"),
            "The webhook connection changed. Reload it before checking.");
  EXPECT_EQ(p.role.failures, recorded);
  EXPECT_TRUE(p.role.probes.empty());
}

TEST(WebhookProbe, NamesAreResolvedBoundedAndPublicUnlessTrusted) {
  Probe p;
  p.listen_on(0, "https://trusted.example/");
  const auto lookup_of = [](std::vector<vok_net::IpAddress> found) {
    return [found](std::string_view, std::uint16_t, const vok_os::sync::CancelToken&)
               -> vok_net::PublicOnlyResult<std::vector<vok_net::IpAddress>> { return found; };
  };
  const auto many = [](std::size_t n, vok_net::IpAddress a) {
    return std::vector<vok_net::IpAddress>(n, a);
  };
  const vok_net::IpAddress private_one = *vok_net::IpAddress::parse("10.0.0.5");
  const vok_net::IpAddress loopback = *vok_net::IpAddress::parse("127.0.0.1");
  const std::string path = p.path();
  auto& lookup = p.f.x().webhooks().lookup;

  lookup = lookup_of({private_one});
  EXPECT_EQ(p.probe("https://hooks.example.com" + path),
            "Choose a public HTTPS address or an existing trusted runtime connection.");
  lookup = lookup_of(many(65, loopback));
  EXPECT_EQ(p.probe("https://trusted.example" + path),
            "The webhook address did not resolve to a bounded destination.");
  lookup = lookup_of({});
  EXPECT_EQ(p.probe("https://trusted.example" + path),
            "The webhook address did not resolve to a bounded destination.");
  // A trusted origin may resolve anywhere, up to 64 addresses: the request is then made (and
  // fails here, as nothing listens on port 443 of this computer).
  lookup = lookup_of(many(64, loopback));
  const std::string trusted = p.probe("https://trusted.example" + path);
  EXPECT_NE(trusted.find("trusted.example"), std::string::npos) << trusted;
  EXPECT_TRUE(p.role.probes.empty());
  EXPECT_EQ(p.role.failures, 4);
}

TEST(WebhookProbe, AnswersThatDoNotVerify) {
  Probe p;
  struct Case {
    std::string name;
    std::function<void(const httplib::Request&, httplib::Response&)> answer;
    std::string message;  // empty: verified
  };
  const auto padded_reply = [&p](std::size_t size) {
    return [&p, size](const httplib::Request& req, httplib::Response& res) {
      p.answering(p.secret)(req, res);
      res.body.append(size - res.body.size(), ' ');
    };
  };
  const std::vector<Case> cases = {
      {"redirected",
       [](const httplib::Request&, httplib::Response& res) {
         res.status = 302;
         res.set_header("Location", "http://127.0.0.1:1/");
       },
       "The webhook connection did not answer its preview."},
      {"refused", [](const httplib::Request&, httplib::Response& res) { res.status = 401; },
       "The webhook connection did not answer its preview."},
      {"no content", [](const httplib::Request&, httplib::Response& res) { res.status = 204; },
       "EOF while parsing a value"},
      {"another secret", p.answering("another secret"), "not verified: request is not verified"},
      {"8192 bytes", padded_reply(8192), ""},
      {"8193 bytes", padded_reply(8193), "The webhook preview response is too large."},
  };
  int failures = 0;
  for (const Case& c : cases) {
    Receiver receiver(c.answer);
    p.listen_on(receiver.port);
    const std::string got = p.probe("http://127.0.0.1:" + std::to_string(receiver.port) + p.path());
    if (c.message.empty()) {
      EXPECT_EQ(got, "verified") << c.name;
    } else {
      EXPECT_EQ(got, c.message) << c.name;
      ++failures;
    }
    EXPECT_EQ(p.role.failures, failures) << c.name;
  }
}

// A verified check whose record cannot be written answers that failure, and is not also
// recorded as a failed check.
TEST(WebhookProbe, AVerifiedCheckWhoseRecordFailsAnswersThatAlone) {
  Probe p;
  Receiver good(p.answering(p.secret));
  p.listen_on(good.port);
  p.role.record_fails = true;
  EXPECT_EQ(p.probe("http://127.0.0.1:" + std::to_string(good.port) + p.path()),
            "the store is full");
  EXPECT_EQ(p.role.probes, (std::vector<bool>{true}));
  EXPECT_EQ(p.role.failures, 0);
}

TEST(WebhookProbe, AFailureWhoseRecordFailsSaysBoth) {
  Probe p;
  p.listen_on(4455);
  p.role.failure_record_fails = true;
  EXPECT_EQ(p.probe("http://127.0.0.1:4456" + p.path()),
            "The connection check failed: Use this runtime's actual local connection.. Its "
            "status could not be saved: the store is gone.");
  // A connection without a secret needs a new set-up.
  p.role.failure_record_fails = false;
  p.role.endpoint.draft.id = "hc-new";
  EXPECT_EQ(p.probe("http://127.0.0.1:4455" + p.path(), "hc-new"),
            "the webhook credential needs setup recovery");
}

// The public HTTPS branch: in a network namespace of the test's own, a name that resolves to a
// public address, a receiver there with a certificate of a test authority, and the probe's
// client pinned to the checked address. The namespace is entered in a process of the case's
// own (this program run again for the one case below): only the thread that enters it moves,
// so the threads an earlier case of this program left running (kept pools, notifiers) would
// stay outside it and every later case would talk across two networks.
TEST(WebhookProbe, APublicHttpsReceiverIsReachedAtTheCheckedAddressOnly) {
  vok_test::TempDir out;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command =
      "VOK_WEBHOOK_PROBE_CHILD=1 '" + self +
      "' --gtest_filter=WebhookProbeChild.APublicHttpsReceiverIsReachedAtTheCheckedAddressOnly > "
      "'" +
      (out / "said.txt").string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(out / "said.txt");
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (said.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << said;
  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
  EXPECT_NE(said.find("[  PASSED  ] 1 test"), std::string::npos) << said;
}

// The case above, in its own process (VOK_WEBHOOK_PROBE_CHILD set).
TEST(WebhookProbeChild, APublicHttpsReceiverIsReachedAtTheCheckedAddressOnly) {
  if (!std::getenv("VOK_WEBHOOK_PROBE_CHILD"))
    GTEST_SKIP() << "run by WebhookProbe.APublicHttpsReceiverIsReachedAtTheCheckedAddressOnly";
  if (const auto& refused = vok_net::nettest::enter_public_namespace()) {
    GTEST_SKIP() << "this machine refuses a network namespace of the test's own: " << *refused;
  }
  constexpr const char* kAddress = "198.51.99.7";  // public, unlike the namespace's TEST-NET-3
  {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto added = vok_net::nettest::detail::add_address(fd, "lo:9", kAddress);
    ::close(fd);
    ASSERT_FALSE(added) << *added;
  }
  vok_test::TempDir certs;
  const std::string d = certs.path().string();
  const std::string make =
      "cd '" + d +
      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout ca.key -out ca.pem -subj /CN=webhook-test-ca -days 2 2>/dev/null && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout leaf.key "
      "-out leaf.csr -subj /CN=hooks.test 2>/dev/null && printf 'subjectAltName=DNS:hooks.test' "
      "> ext && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out "
      "leaf.pem -days 2 -extfile ext 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);

  Probe p;
  const auto script = vok_test::find_upwards("libs/vok-host/tests/e2e/helpers/webhook_receiver.py");
  ASSERT_TRUE(script);
  vok_test::ChildProcess receiver(
      "/usr/bin/env", {"python3", script->string(), p.secret, p.role.endpoint.id, "hc-draft",
                       d + "/leaf.pem", d + "/leaf.key", kAddress});
  ASSERT_EQ(receiver.line(), "ready");
  p.listen_on(0);
  auto& state = p.f.x().webhooks();
  std::vector<std::string> looked_up;
  state.lookup = [&](std::string_view host, std::uint16_t port, const vok_os::sync::CancelToken&)
      -> vok_net::PublicOnlyResult<std::vector<vok_net::IpAddress>> {
    looked_up.push_back(std::string(host) + ":" + std::to_string(port));
    return std::vector<vok_net::IpAddress>{*vok_net::IpAddress::parse(kAddress)};
  };
  const std::string url = "https://hooks.test" + p.path();
  // Without the test authority the receiver's certificate is not trusted.
  EXPECT_NE(p.probe(url), "verified");
  state.probe_ca_file = d + "/ca.pem";
  EXPECT_EQ(p.probe(url), "verified");
  EXPECT_EQ(p.role.probes, (std::vector<bool>{false}));
  EXPECT_EQ(looked_up, (std::vector<std::string>{"hooks.test:443", "hooks.test:443"}));
}

}  // namespace
}  // namespace vok_host::testing
