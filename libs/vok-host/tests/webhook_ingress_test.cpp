// Webhook admission on a clock the test moves, the listener registry, the base address rule
// and the public address ranges, each from a table where it has one.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_host/webhook_ingress.hpp"

namespace vok_host::webhooks {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  Ingress::Clock clock() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::milliseconds by) { *now += by; }
};

// Peers and routes spread so that no keyed bucket is the one that refuses.
std::string peer(int i) {
  return "127.0." + std::to_string(i / 4) + "." + std::to_string(i % 4);
}
std::string route(int i) {
  return "wh-" + std::to_string(i);
}

// A request that passes its signature spends the shared bucket: 16, then 8 a second.
TEST(WebhookIngress, VerifiedDeliveriesSpendTheSharedBucketSixteenThenEightASecond) {
  FakeClock clock;
  Ingress ingress(clock.clock());
  const auto delivered = [&](int i) { return ingress.verified(peer(i), route(i), false); };
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(delivered(i)) << i;
  EXPECT_FALSE(delivered(16));
  clock.advance(124ms);
  EXPECT_FALSE(delivered(17));
  clock.advance(1ms);
  EXPECT_TRUE(delivered(18));
  EXPECT_FALSE(delivered(19));
  clock.advance(1s);
  for (int i = 20; i < 28; ++i) EXPECT_TRUE(delivered(i)) << i;
  EXPECT_FALSE(delivered(28));
  // A preview (the person's own check of the address) spends nothing.
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(ingress.verified(peer(i), route(i), true)) << i;
}

TEST(WebhookIngress, EightAtOnceAndARefusedNinthGivesItsTokenBack) {
  FakeClock clock;
  Ingress ingress(clock.clock());
  std::vector<std::shared_ptr<const void>> held;
  for (int i = 0; i < 8; ++i) held.push_back(ingress.admit("203.0.113.9"));
  for (const auto& p : held) ASSERT_TRUE(p);
  // No permit: refused, and the address keeps its token for when one is free.
  EXPECT_FALSE(ingress.admit("198.51.100.7"));
  held.clear();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(ingress.admit("198.51.100.7")) << i;
  EXPECT_FALSE(ingress.admit("198.51.100.7"));  // its bucket, 8 tokens, is spent
}

// Requests without the secret spend their own address's bucket only: a verified sender keeps
// its deliveries, its endpoint's bucket and the shared one whatever they send, and a verified
// request's address gets its token back (the program's own probe is never slowed).
TEST(WebhookIngress, UnsignedFloodsLeaveVerifiedSendersTheirBudget) {
  FakeClock clock;
  Ingress ingress(clock.clock());
  const std::vector<std::string> floods{"203.0.113.1", "203.0.113.2", "203.0.113.3", "203.0.113.4"};
  for (int s = 0; s < 5; ++s) {
    for (const auto& flood : floods)
      for (int i = 0; i < 4; ++i) (void)ingress.admit(flood);  // each refused at its signature
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(ingress.admit("198.51.100.7")) << s << " " << i;
      EXPECT_TRUE(ingress.verified("198.51.100.7", "wh-target", false)) << s << " " << i;
    }
    clock.advance(1s);
  }
  // One address verified over and over is never refused by its own bucket.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(ingress.admit("127.0.0.1")) << i;
    ASSERT_TRUE(ingress.verified("127.0.0.1", "wh-probe", true)) << i;
  }
}

TEST(WebhookIngress, OnePeerOrOneEndpointIsLimitedAlone) {
  FakeClock clock;
  Ingress ingress(clock.clock());
  int passed = 0;
  for (int i = 0; i < 100; ++i) passed += ingress.admit("203.0.113.9") ? 1 : 0;
  EXPECT_EQ(passed, 8);
  EXPECT_TRUE(ingress.admit("198.51.100.7"));
  passed = 0;
  for (int i = 0; i < 100; ++i) passed += ingress.verified(peer(i), "wh-target", false) ? 1 : 0;
  EXPECT_EQ(passed, 8);
  EXPECT_TRUE(ingress.verified("198.51.100.7", "wh-other", false));
}

TEST(WebhookIngress, UnixSocketClientsHaveNoPeerBucket) {
  FakeClock clock;
  Ingress ingress(clock.clock());
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(ingress.admit("unix")) << i;
}

TEST(WebhookIngress, KeyedBucketsStayBounded) {
  FakeClock clock;
  Ingress ingress(clock.clock());
  // Every new peer spends a token of its own bucket.
  for (int i = 0; i < 4096; ++i) (void)ingress.admit("10.9." + std::to_string(i));
  // No held peer bucket is full yet: a new peer finds no room.
  clock.advance(200ms);
  EXPECT_FALSE(ingress.admit("10.10.0.1"));
  clock.advance(2s);  // now every held bucket is full and can be forgotten
  EXPECT_TRUE(ingress.admit("10.10.0.1"));
}

TEST(WebhookListeners, LeasesCountPortsAndOrigins) {
  auto listeners = std::make_shared<Listeners>();
  EXPECT_EQ(vok_core::json::dump(listeners->options()), R"({"available":false,"base":[]})");
  auto a = listeners->lease(4455, std::string_view("https://hooks.example.com/"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)->origin(), "https://hooks.example.com");
  auto b = listeners->lease(4455, std::nullopt);
  auto c = listeners->lease(0, std::nullopt);
  ASSERT_TRUE(b && c);
  EXPECT_EQ(vok_core::json::dump(listeners->options()),
            R"({"available":true,"base":["http://127.0.0.1:4455/","https://hooks.example.com/"]})");
  EXPECT_FALSE(listeners->lease(1, std::string_view("http://hooks.example.com/")));
  EXPECT_EQ(listeners->view().live, 3U);
  a->reset();
  EXPECT_EQ(vok_core::json::dump(listeners->options()),
            R"({"available":true,"base":["http://127.0.0.1:4455/"]})");
  b->reset();
  EXPECT_EQ(vok_core::json::dump(listeners->options()), R"({"available":true,"base":[]})");
  c->reset();
  EXPECT_EQ(listeners->view().live, 0U);
}

TEST(WebhookRefusals, AtMostOneRecordPerEndpointAndSecond) {
  State state;
  EXPECT_TRUE(state.record_refusal("wh-a", 5000));
  EXPECT_FALSE(state.record_refusal("wh-a", 5999));
  EXPECT_TRUE(state.record_refusal("wh-b", 5999));
  EXPECT_TRUE(state.record_refusal("wh-a", 6000));
  EXPECT_FALSE(state.record_refusal("wh-a", 100));  // the clock went back
}

TEST(WebhookBase, AcceptedAndRefusedBases) {
  const std::string too_long = "https://" + std::string(4089, 'a') + "/";
  ASSERT_EQ(too_long.size(), 4098U);
  struct Case {
    std::string text;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"https://hooks.example.com/", ""},
      {"https://hooks.example.com:443/", ""},
      {"https://hooks.example.com", ""},
      {"http://127.0.0.1:4455/", ""},
      {"http://127.9.9.9/", ""},
      {"http://[::1]:8080/", ""},
      {"https://hooks.example.com:8443/", std::string(kNotABase)},
      {"https://hooks.example.com/path", std::string(kNotABase)},
      {"https://user@hooks.example.com/", std::string(kNotABase)},
      {"https://user:pw@hooks.example.com/", std::string(kNotABase)},
      {"https://hooks.example.com/?q=1", std::string(kNotABase)},
      {"https://hooks.example.com/#f", std::string(kNotABase)},
      {"http://hooks.example.com/", std::string(kNotABase)},
      {"http://localhost:4455/", std::string(kNotABase)},
      {"http://10.0.0.5:4455/", std::string(kNotABase)},
      {"ftp://127.0.0.1/", std::string(kNotABase)},
      {too_long, std::string(kTooLong)},
  };
  for (const Case& c : cases) {
    const auto base = webhook_base(c.text);
    if (c.refusal.empty()) {
      EXPECT_TRUE(base) << c.text << ": " << (base ? "" : base.error());
    } else {
      ASSERT_FALSE(base) << c.text;
      EXPECT_EQ(base.error(), c.refusal) << c.text;
    }
  }
  EXPECT_EQ(std::string(kNotABase),
            "Use an HTTPS base on port443 or this runtime's local listener, without "
            "credentials or another path.");
  EXPECT_FALSE(webhook_base("not a url"));
  EXPECT_EQ(webhook_base("https://Hooks.Example.COM:443/")->origin(), "https://hooks.example.com");
  EXPECT_EQ(webhook_base("http://127.0.0.1:80/")->origin(), "http://127.0.0.1");
}

TEST(WebhookAddresses, PublicRanges) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.1.2.3", false},         {"10.0.0.5", false},       {"100.64.0.1", false},
      {"100.127.255.255", false}, {"100.128.0.1", true},     {"127.0.0.1", false},
      {"169.254.1.1", false},     {"172.16.0.1", false},     {"172.31.255.255", false},
      {"172.32.0.1", true},       {"192.0.0.8", false},      {"192.0.2.1", false},
      {"192.0.3.1", true},        {"192.168.1.1", false},    {"198.18.0.1", false},
      {"198.19.0.1", false},      {"198.20.0.1", true},      {"198.51.100.1", false},
      {"203.0.113.1", false},     {"203.0.114.1", true},     {"224.0.0.1", false},
      {"255.255.255.255", false}, {"8.8.8.8", true},         {"::1", false},
      {"fd00::1", false},         {"fe80::1", false},        {"::ffff:8.8.8.8", false},
      {"2a00::1", true},          {"2001:4860::8888", true}, {"2001:db8::1", false},
      {"2001::1", false},         {"2001:1ff::1", false},    {"2001:200::1", true},
      {"2002::1", false},         {"3fff::1", false},        {"3ffe::1", true},
      {"4000::1", false},
  };
  for (const auto& [text, expected] : cases) {
    const auto address = vok_net::IpAddress::parse(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(public_address(*address), expected) << text;
  }
}

TEST(WebhookReply, CompactJsonWithItsStatus) {
  vok_core::json::Value body = vok_core::json::Value::object();
  body["run"] = "r1";
  body["duplicate"] = true;
  const auto r = reply("202 Accepted", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "202 Accepted");
  EXPECT_EQ(r->body, R"({"run":"r1","duplicate":true})");
  vok_core::json::Value bad = vok_core::json::Value::object();
  bad["error"] = std::string("\xff");
  EXPECT_FALSE(reply("400 Bad Request", bad));
}

}  // namespace
}  // namespace vok_host::webhooks
