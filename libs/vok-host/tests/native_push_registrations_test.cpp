// The native relay's registrations on a real store folder with a secret store in memory: the
// checks of a registration in their order, renewals, the limit, removal, the foreground mark.
#include "vok_host/native_push_service.hpp"

#include <map>

#include <gtest/gtest.h>

#include "vok_connect/secrets/secrets.hpp"
#include "vok_store/store.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace np = vok_host::native_push;
using Request = vok_protocol::NativePushRegistrationRequest;

// The same moment as 2030-03-17T17:46:40Z, so the expiry texts below can be compared with it by
// eye.
constexpr std::uint64_t kStart = 1'900'000'000;  // Unix seconds
// 43 characters is the accepted length; one less is refused below.
const std::string kCap(43, 'c');

// The map is public so tests can check which capabilities are kept and under which key.
class MemorySecrets final : public vok_connect::secrets::Secrets {
 public:
  vok_connect::ConnectResult<std::optional<std::string>> get(std::string_view key) override {
    const auto it = items.find(std::string(key));
    // An absent key is a success with an empty optional, not a failure.
    if (it == items.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  vok_connect::ConnectResult<void> set(std::string_view key, std::string_view value) override {
    items[std::string(key)] = std::string(value);
    return {};
  }
  vok_connect::ConnectResult<void> remove(std::string_view key) override {
    items.erase(std::string(key));
    return {};
  }
  std::map<std::string, std::string> items;
};

// No relay is contacted here, as these tests only register, mark and remove. The store, the
// secrets and the clock are declared before push because its initializer uses them.
struct Relay {
  vok_test::TempDir dir;
  std::shared_ptr<vok_store::Store> store =
      std::make_shared<vok_store::Store>(vok_test::open_store(dir.path()));
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
  // Milliseconds, read by the service through the lambda below, so tests move time by adding to
  // it.
  std::uint64_t now_ms = kStart * 1000;
  np::NativePush push{
      store, secrets,
      np::Config{.origin = "https://relay.vok.test", .route = "route-1", .until = kStart + 86'400},
      [this] { return now_ms; }};
  // The route the caller passes beside the request. It has to equal the configured one, or
  // notifications count as not enabled.
  const std::optional<std::string> route = std::string("route-1");

  // The default expiry lies before the end of the configured period, 17:46:40 that day, so a
  // request built here is valid unless a test changes it.
  static Request request(std::string id, std::string expires = "2030-03-18T00:00:00Z") {
    return Request{std::move(id), "route-1", std::move(expires), kCap};
  }
};

// Pads the number to twelve digits, so uuid(3) ends in 000000000003 and different numbers give
// different valid ids.
std::string uuid(int n) {
  return fmt::format("0f8fad5b-d9cb-469f-a165-{:012d}", n);
}

TEST(NativePushRegistrations, ChecksInTheirOrder) {
  Relay r;
  const std::string until_text = "2030-03-18T17:46:40Z";  // kStart + a day, the pilot's end
  ASSERT_EQ(*np::timestamp(until_text), kStart + 86'400);
  // Each row has a single fault. The route is checked twice: the caller's against the
  // configuration, then the request's own. The expiry fails when it is one second past the
  // configured end, already over, or no timestamp.
  const struct {
    std::optional<std::string> route;
    Request request;
    std::string error;
  } cases[] = {
      {std::nullopt, Relay::request(uuid(1)), "notifications are not enabled here"},
      {"route-2", Relay::request(uuid(1)), "notifications are not enabled here"},
      {"route-1", Request{uuid(1), "route-2", until_text, kCap},
       "notification route does not match"},
      {"route-1", Request{"not-a-uuid", "route-1", until_text, kCap},
       "invalid notification registration"},
      {"route-1", Request{uuid(1), "route-1", until_text, std::string(42, 'c')},
       "invalid notification capability"},
      {"route-1",
       Request{uuid(1), "route-1", until_text, "ccccccccccccccccccccccccccccccccccccccccc/+"},
       "invalid notification capability"},
      {"route-1", Request{uuid(1), "route-1", "2030-03-18T17:46:41Z", kCap},
       "invalid notification expiry"},
      {"route-1", Request{uuid(1), "route-1", "2020-01-01T00:00:00Z", kCap},
       "invalid notification expiry"},
      {"route-1", Request{uuid(1), "route-1", "tomorrow", kCap}, "invalid notification expiry"},
  };
  for (const auto& c : cases) {
    const auto got = r.push.register_phone("dev-1", c.route, c.request);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
  }
  // The refused requests left nothing behind: no capability and no registration.
  EXPECT_TRUE(r.secrets->items.empty());
  EXPECT_FALSE(r.push.has_devices());
  // The pilot's end itself is accepted; an id in capitals and without hyphens is kept as sent.
  const std::string bare = "0F8FAD5BD9CB469FA16570867728950E";
  const auto made =
      r.push.register_phone("dev-1", r.route, Request{bare, "route-1", until_text, kCap});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->registration_id, bare);
  // The capability is filed under the id exactly as sent, without bringing its case or hyphens to
  // one form.
  EXPECT_EQ(r.secrets->items.at(np::capability_key(bare)), kCap);
  const auto stored = *r.push.registration(bare);
  ASSERT_TRUE(stored);
  // The expiry is in seconds, while the time added is in milliseconds.
  EXPECT_EQ(stored->expires, kStart + 86'400);
  EXPECT_EQ(stored->added_ms, kStart * 1000);
  EXPECT_TRUE(r.push.has_devices());
}

TEST(NativePushRegistrations, RenewalsTheLimitAndRemoval) {
  Relay r;
  // Ten registrations fill the limit, and the eleventh new id is refused.
  for (int i = 1; i <= 10; ++i)
    ASSERT_TRUE(r.push.register_phone("dev-1", r.route, Relay::request(uuid(i))));
  EXPECT_EQ(r.push.register_phone("dev-1", r.route, Relay::request(uuid(11))).error().message(),
            "too many notification devices");
  // A renewal keeps its first time and takes the new capability.
  r.now_ms += 5'000;
  // All ten places are taken, yet this one passes: its id is already known, so the number does not
  // grow.
  Request renewal = Relay::request(uuid(3));
  renewal.send_capability = std::string(43, 'd');
  ASSERT_TRUE(r.push.register_phone("dev-1", r.route, renewal));
  // The first time has to stay, since notices older than it are not sent. Moving it 5 s on would
  // lose those raised just before the renewal.
  EXPECT_EQ((*r.push.registration(uuid(3)))->added_ms, kStart * 1000);
  EXPECT_EQ(r.secrets->items.at(np::capability_key(uuid(3))), std::string(43, 'd'));
  // The id is held by dev-1, so another device can neither renew it nor replace its capability.
  EXPECT_EQ(r.push.register_phone("dev-2", r.route, Relay::request(uuid(3))).error().message(),
            "notification registration belongs to another device");
  // Removing: another device's fails and changes nothing; one's own goes with its capability.
  EXPECT_EQ(r.push.remove("dev-2", uuid(3)).error().message(),
            "notification registration belongs to another device");
  // The refused removal left the registration in place.
  EXPECT_TRUE(*r.push.registration(uuid(3)));
  ASSERT_TRUE(r.push.remove("dev-1", uuid(3)));
  EXPECT_FALSE(*r.push.registration(uuid(3)));
  EXPECT_FALSE(r.secrets->items.contains(np::capability_key(uuid(3))));
  EXPECT_TRUE(r.push.remove("dev-1", uuid(3)));  // twice: done
  // The id refused above is now accepted, because the removal freed a place.
  EXPECT_TRUE(r.push.register_phone("dev-1", r.route, Relay::request(uuid(11))));
}

TEST(NativePushRegistrations, TheForegroundMarkAndEnabled) {
  Relay r;
  ASSERT_TRUE(r.push.register_phone("dev-1", r.route, Relay::request(uuid(1))));
  // The id exists but belongs to dev-1. The message does not tell this apart from an id that is
  // not registered.
  EXPECT_EQ(r.push.present("dev-2", {uuid(1), true}).error().message(),
            "notification registration is unavailable");
  ASSERT_TRUE(r.push.present("dev-1", {uuid(1), true}));
  EXPECT_TRUE(r.push.in_foreground(uuid(1)));
  // The second mark starts the 45 s afresh. After 44 s more, 74 s from the first mark, it still
  // holds; at exactly 45 s it has ended.
  r.now_ms += 30'000;
  ASSERT_TRUE(r.push.present("dev-1", {uuid(1), true}));  // 45 s from now again
  r.now_ms += 44'000;
  EXPECT_TRUE(r.push.in_foreground(uuid(1)));
  r.now_ms += 1'000;
  EXPECT_FALSE(r.push.in_foreground(uuid(1)));
  ASSERT_TRUE(r.push.present("dev-1", {uuid(1), true}));
  // Passing false ends the mark at once, without waiting for the 45 s.
  ASSERT_TRUE(r.push.present("dev-1", {uuid(1), false}));
  EXPECT_FALSE(r.push.in_foreground(uuid(1)));
  EXPECT_TRUE(r.push.enabled(r.route));
  // A caller without a route gets no notifications, even while the service is configured.
  EXPECT_FALSE(r.push.enabled(std::nullopt));
  // The end is exclusive here: at that very second the service is off, although a registration may
  // name the same second as its expiry.
  r.now_ms = (kStart + 86'400) * 1000;
  EXPECT_FALSE(r.push.enabled(r.route));
  // This looks at the registrations and not at the clock, so it stays true after the end.
  EXPECT_TRUE(r.push.has_devices());
  // The store still holds the registration, but without a configuration the service reports
  // neither devices nor notifications.
  np::NativePush off(r.store, r.secrets, std::nullopt);
  EXPECT_FALSE(off.has_devices());
  EXPECT_FALSE(off.enabled(r.route));
}

}  // namespace
