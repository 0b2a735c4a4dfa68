// The mobile listener with the real client server behind the real front door: a phone that
// pins the door's key pairs with a code and says hello; the owner file and the client tokens
// follow the account; an opened listener has no front door.
#include <gtest/gtest.h>

#include <mutex>

#include "pinned_client.hpp"
#include "quiet_host.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_mobile/listener.hpp"
#include "vok_mobile/pairing.hpp"
#include "vok_os/sync/broadcast.hpp"
#include "vok_server/broadcast_feed.hpp"
#include "vok_server/feed_subscription.hpp"
#include "vok_server/serve/response.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_mobile;
namespace json = vok_core::json;
using mobile_test::PinnedClient;
using mobile_test::quiet_host;

constexpr lan::Ipv4 kWifi = (10U << 24) | 5U;

lan::FrontOptions wifi() {
  return {.addresses = []() -> MobileResult<std::vector<lan::Ipv4>> {
    return std::vector<lan::Ipv4>{kWifi};
  }};
}

// One HTTP/1.1 request over the phone's TLS stream; the whole answer.
std::string ask(PinnedClient& phone, const std::string& head, const std::string& body = {}) {
  std::string request = head + "Content-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
  if (!phone.send(request)) return {};
  return phone.read_all();
}

struct Runtime {
  vok_test::TempDir store;
  vok_server::access::Tokens tokens = vok_server::access::Tokens::in_store(store.path());
  RuntimeListener listener{tokens, store.path(), std::nullopt, wifi()};
  Runtime() { listener.attach_host(quiet_host()); }
};

TEST(MobileListener, APinningPhonePairsThroughTheFrontDoor) {
  Runtime rt;
  ASSERT_TRUE(rt.listener.start("route-1", "alice"));
  EXPECT_EQ(vok_test::read_file(rt.store / "mobile-owner.json"), R"({"subject":"alice"})");
  const auto reach = rt.listener.reach();
  ASSERT_TRUE(reach) << reach.error().message();
  ASSERT_TRUE(reach->pinned);
  const std::uint16_t door = *lan::read_port(rt.store / "mobile-lan-port");
  EXPECT_EQ(reach->first, "https://10.0.0.5:" + std::to_string(door));
  EXPECT_EQ(client_port(rt.store.path()), rt.listener.client_port());
  const std::string code = VOK_MUST(rt.tokens.external_client_pair_code(
      "QR code", std::chrono::seconds(600), std::chrono::seconds(7'776'000), std::nullopt));
  std::string why;
  auto phone = PinnedClient::open(door, reach->pinned->tls_key_sha256, why);
  ASSERT_TRUE(phone) << why;
  const std::string host = "Host: 10.0.0.5:" + std::to_string(door) + "\r\n";
  const std::string paired =
      ask(*phone, "POST /client/v1/pair HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n",
          R"({"code":")" + code + R"(","deviceName":"Phone","installationNonce":"n1"})");
  ASSERT_TRUE(paired.starts_with("HTTP/1.1 200")) << paired;
  const auto answer = VOK_MUST(json::parse(paired.substr(paired.find("\r\n\r\n") + 4)));
  const std::string token = answer.at("credential").get<std::string>();
  auto again = PinnedClient::open(door, reach->pinned->tls_key_sha256, why);
  ASSERT_TRUE(again) << why;
  const std::string hello = ask(*again, "GET /client/v1/hello HTTP/1.1\r\n" + host +
                                            "Authorization: Bearer " + token + "\r\n");
  EXPECT_TRUE(hello.starts_with("HTTP/1.1 200")) << hello;
  EXPECT_NE(hello.find(R"("routeId":"route-1")"), std::string::npos) << hello;
  // A phone that pins another key gives up before its request.
  EXPECT_FALSE(PinnedClient::open(door, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", why));
  EXPECT_EQ(why, "the door shows another key");

  // The same owner again changes nothing; another owner cuts the phones off.
  const auto port = rt.listener.client_port();
  ASSERT_TRUE(rt.listener.start("route-1", "alice"));
  EXPECT_EQ(rt.listener.client_port(), port);
  EXPECT_TRUE(rt.tokens.check_scope(token, vok_server::access::CredentialScope::external_client));
  ASSERT_TRUE(rt.listener.start("route-1", "bob"));
  EXPECT_EQ(vok_test::read_file(rt.store / "mobile-owner.json"), R"({"subject":"bob"})");
  EXPECT_FALSE(rt.tokens.check_scope(token, vok_server::access::CredentialScope::external_client));
  // The ports are remembered: the restarted listener is where the phone left it.
  EXPECT_EQ(rt.listener.client_port(), port);
  EXPECT_EQ(*lan::read_port(rt.store / "mobile-lan-port"), door);
}

// What is over the client server's limits, sent through the front door, is answered as the
// client server answers it, byte for byte.
TEST(MobileListener, TheClientServersLimitsHoldThroughTheFrontDoor) {
  Runtime rt;
  ASSERT_TRUE(rt.listener.start("route-1", "alice"));
  const auto reach = rt.listener.reach();
  ASSERT_TRUE(reach && reach->pinned);
  const std::uint16_t door = *lan::read_port(rt.store / "mobile-lan-port");
  const std::string host = "Host: 10.0.0.5:" + std::to_string(door) + "\r\n";
  const auto refused = [](std::string_view status) {
    return vok_server::serve::plain(status, std::string(status)).bytes();
  };
  struct Row {
    std::string name;
    std::string request;
    bool close_writing = false;
    std::string expected;
  };
  const Row rows[] = {
      {"a head over the limit", std::string(65537, 'a'), false,
       refused("431 Request Header Fields Too Large")},
      {"a whole head over the limit",
       "GET /client/v1/hello HTTP/1.1\r\n" + host +
           "X-Pad: " + std::string(65'537 - 38 - host.size(), 'b') + "\r\n\r\n",
       false, refused("431 Request Header Fields Too Large")},
      {"two lengths",
       "POST /client/v1/pair HTTP/1.1\r\n" + host +
           "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       false, refused("400 Bad Request")},
      {"a pairing body over its limit",
       "POST /client/v1/pair HTTP/1.1\r\n" + host + "Content-Length: 16385\r\n\r\n", false,
       refused("413 Payload Too Large")},
      {"the phone's end before the head's", "GET /client/v1/hello HTTP/1.1\r\n" + host, true,
       refused("400 Bad Request")},
  };
  for (const auto& row : rows) {
    std::string why;
    auto phone = PinnedClient::open(door, reach->pinned->tls_key_sha256, why);
    ASSERT_TRUE(phone) << why;
    ASSERT_TRUE(phone->send(row.request)) << row.name;
    if (row.close_writing) phone->close_writing();
    EXPECT_EQ(phone->read_all(), row.expected) << row.name;
  }
}

// Through the door each phone is its own address: another address's wrong codes slow that
// address, never the owner's phone pairing from its own.
TEST(MobileListener, EachPhoneThroughTheDoorIsCountedByItsOwnAddress) {
  Runtime rt;
  ASSERT_TRUE(rt.listener.start("route-1", "alice"));
  const auto reach = rt.listener.reach();
  ASSERT_TRUE(reach && reach->pinned);
  const std::uint16_t door = *lan::read_port(rt.store / "mobile-lan-port");
  const std::string host = "Host: 10.0.0.5:" + std::to_string(door) + "\r\n";
  const auto pair = [&](const char* from, const std::string& code) {
    std::string why;
    auto phone = PinnedClient::open(door, reach->pinned->tls_key_sha256, why, from);
    if (!phone) return "no phone: " + why;
    return ask(*phone,
               "POST /client/v1/pair HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n",
               R"({"code":")" + code + R"(","deviceName":"Phone","installationNonce":"n1"})");
  };
  // The guesser's free tries, then its own brake.
  for (std::size_t i = 0; i <= vok_server::access::kFreeWrongCodes; ++i)
    ASSERT_TRUE(pair("127.0.0.2", "AAAA-AAAA").starts_with("HTTP/1.1 401")) << i;
  const std::string slowed = pair("127.0.0.2", "AAAA-AAAA");
  EXPECT_TRUE(slowed.starts_with("HTTP/1.1 429")) << slowed;
  EXPECT_NE(slowed.find("Too many wrong codes were tried"), std::string::npos) << slowed;
  // The owner's phone, from another address, pairs on the right code.
  const std::string code = VOK_MUST(rt.tokens.external_client_pair_code(
      "QR code", std::chrono::seconds(600), std::chrono::seconds(7'776'000), std::nullopt));
  const std::string paired = pair("127.0.0.3", code);
  EXPECT_TRUE(paired.starts_with("HTTP/1.1 200")) << paired;
}

TEST(MobileListener, OwnerChecksAndTheOpenedListener) {
  Runtime rt;
  const auto too_long = rt.listener.start("route-1", std::string(501, 's'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "mobile continuity needs a bounded account subject");
  const auto no_route = rt.listener.start(std::string(201, 'r'), std::string(500, 's'));
  ASSERT_FALSE(no_route);
  EXPECT_EQ(no_route.error().message(), "account pairing needs the registered runtime route id");
  // The owner file was already written for the bounded subject.
  EXPECT_EQ(read_owner(vok_test::read_file(rt.store / "mobile-owner.json"))->subject,
            std::string(500, 's'));
  EXPECT_EQ(rt.listener.client_port(), std::nullopt);

  ASSERT_TRUE(rt.listener.open("route-1"));
  EXPECT_TRUE(rt.listener.client_port());
  const auto reach = rt.listener.reach();
  ASSERT_FALSE(reach);
  EXPECT_EQ(reach.error().message(), "iPhone access is not running");
  EXPECT_EQ(rt.listener.open(std::string(201, 'r')).has_value(), true);  // something runs
  rt.listener.stop();
  EXPECT_EQ(rt.listener.client_port(), std::nullopt);
  const auto blank = rt.listener.open("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "a client listener route id cannot be empty");
  // An opened listener gives way to a started one.
  ASSERT_TRUE(rt.listener.open("route-1"));
  ASSERT_TRUE(rt.listener.start("route-1", "alice"));
  EXPECT_TRUE(rt.listener.reach());

  // Revoking: with the owner file the client scope goes and the file with it; then nothing.
  (void)VOK_MUST(rt.tokens.external_client_pair_code("QR code", std::chrono::seconds(600),
                                                     std::chrono::seconds(600), std::nullopt));
  ASSERT_TRUE(rt.listener.revoke_clients());
  EXPECT_FALSE(std::filesystem::exists(rt.store / "mobile-owner.json"));
  ASSERT_TRUE(rt.listener.revoke_clients());
}

TEST(MobileListener, NoHostNoListenerAndTheDisabledOne) {
  vok_test::TempDir store;
  auto tokens = vok_server::access::Tokens::in_store(store.path());
  RuntimeListener bare(tokens, store.path(), std::nullopt, wifi());
  const auto started = bare.start("route-1", "alice");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "the local VOK runtime is not ready");
  DisabledListener off(tokens, store / "mobile-owner.json");
  EXPECT_EQ(off.start("r", "alice").error().message(), "mobile continuity is not configured");
  EXPECT_EQ(off.reach().error().message(), "mobile continuity is not configured");
  EXPECT_TRUE(off.open("r"));
  EXPECT_TRUE(off.revoke_clients());
  EXPECT_FALSE(std::filesystem::exists(store / "mobile-owner.json"));
}

TEST(MobileListener, AnExposedRuntimeAnswersItsPublicOrigin) {
  vok_test::TempDir store;
  auto tokens = vok_server::access::Tokens::in_store(store.path());
  RuntimeListener exposed(
      tokens, store.path(),
      Exposure{.origin = VOK_MUST(vok_net::Url::parse("https://phone.example:8443/")),
               .listen = "127.0.0.1:0"},
      wifi());
  const auto reach = exposed.reach();
  ASSERT_TRUE(reach);
  EXPECT_EQ(reach->first, "https://phone.example:8443");
  EXPECT_FALSE(reach->pinned);
  EXPECT_TRUE(exposed.open("route-1"));
  EXPECT_EQ(exposed.client_port(), std::nullopt);
}

// The webhooks of a host: the listeners registered with their origins, and a base refused as
// the host refuses one that is not HTTPS on its default port.
struct Webhooks final : vok_server::WebhookPort {
  std::mutex lock;
  std::vector<std::optional<std::string>> origins;
  std::shared_ptr<const void> admit_webhook_request(std::string_view, std::string_view) override {
    return nullptr;
  }
  vok_core::Expected<std::shared_ptr<const void>, vok_server::HostError> register_webhook_listener(
      std::uint16_t, const std::optional<std::string>& origin) override {
    if (origin && origin->find(":8443") != std::string::npos)
      return std::unexpected(vok_server::HostError("Use an HTTPS base on port443"));
    std::lock_guard hold(lock);
    origins.push_back(origin);
    return std::make_shared<int>(0);
  }
  vok_core::Expected<vok_server::WebhookReply, vok_server::HostError> receive_webhook(
      std::string_view, std::string_view, const std::vector<std::pair<std::string, std::string>>&,
      std::string_view, const vok_os::sync::CancelToken&) override {
    return std::unexpected(vok_server::HostError("no webhooks here"));
  }
};

// An exposed runtime's client listener offers webhook set-ups its public origin; an origin
// webhooks cannot use fails the start, and nothing runs.
TEST(MobileListener, AnExposedRuntimesWebhooksGetItsPublicOrigin) {
  vok_test::TempDir store;
  auto tokens = vok_server::access::Tokens::in_store(store.path());
  auto webhooks = std::make_shared<Webhooks>();
  vok_server::ServedHost host = quiet_host();
  host.webhooks = webhooks;
  RuntimeListener exposed(
      tokens, store.path(),
      Exposure{.origin = VOK_MUST(vok_net::Url::parse("https://phone.example/")),
               .listen = "127.0.0.1:0"},
      wifi());
  exposed.attach_host(host);
  ASSERT_TRUE(exposed.start("route-1", "alice"));
  {
    std::lock_guard hold(webhooks->lock);
    EXPECT_EQ(webhooks->origins,
              std::vector<std::optional<std::string>>{std::string("https://phone.example")});
  }
  // The loopback listener of a runtime that is not exposed registers none.
  vok_test::TempDir other;
  RuntimeListener local(vok_server::access::Tokens::in_store(other.path()), other.path(),
                        std::nullopt, wifi());
  local.attach_host(host);
  ASSERT_TRUE(local.start("route-1", "alice"));
  {
    std::lock_guard hold(webhooks->lock);
    ASSERT_EQ(webhooks->origins.size(), 2U);
    EXPECT_EQ(webhooks->origins[1], std::nullopt);
  }

  RuntimeListener refused(
      tokens, store.path(),
      Exposure{.origin = VOK_MUST(vok_net::Url::parse("https://phone.example:8443/")),
               .listen = "127.0.0.1:0"},
      wifi());
  refused.attach_host(host);
  const auto started = refused.start("route-1", "alice");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "Use an HTTPS base on port443");
  EXPECT_EQ(refused.client_port(), std::nullopt);
}

}  // namespace
