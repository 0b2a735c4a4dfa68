// The program composed for the window with a product account signed in, against the loopback
// stand-ins of the account service (tests/peers/account-service.mjs), the route directory and
// the cloud API, with the real encrypted secret store: once the host opens, mobile continuity
// publishes this computer's route as the account; the page's account check connects the
// cloud's hosted-model key through the cloud service; sign-out takes the route, the key and
// the account away again. The methods are called as the window's own page calls them.
#include <httplib.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "cloud_fixture.hpp"
#include "vok_account_test/account_service.hpp"
#include "vok_connect/secrets/file_secrets.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_desktop/account/account.hpp"
#include "vok_desktop/compose/compose.hpp"
#include "vok_desktop/ui/host_record.hpp"
#include "vok_desktop/ui/open.hpp"
#include "vok_mobile/presence.hpp"
#include "vok_mobile_test/route_directory.hpp"
#include "vok_model/endpoints/endpoint.hpp"
#include "vok_server/feed_subscription.hpp"
#include "vok_server/served_host.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/fake_server.hpp"
#include "vok_test/google_fakes.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_desktop::account_window_test {
namespace {

namespace fs = std::filesystem;
namespace json = vok_core::json;
using namespace std::chrono_literals;
using vok_os::sync::CancelToken;

constexpr std::string_view kWindowSecretsKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kPublicOrigin = "https://desk.vok.test";

// Whether the account service takes `authorization` as a live access token.
bool live_at(const vok_account_test::AccountService& service, const std::string& authorization) {
  httplib::Client client(service.origin());
  auto got = client.Get("/v1/me", {{"Authorization", authorization}});
  return got && got->status == 200;
}

// The payload of the next feature event named `name` within 20 s; null when none came.
json::Value next_event(vok_server::FeedSubscription& events, std::string_view name) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto got = events.next(CancelToken::never(), until);
    if (got.kind != vok_server::FeedNext::Kind::event) return nullptr;
    const auto& e = *got.event;
    if (e.value("kind", "") == "ext" && e.value("name", "") == name) return e.at("payload");
  }
}

// A store signed in on an earlier run (the saved record is all a start finds), the program
// composed on it for the window with mobile continuity, and the three stand-ins it reaches.
struct SignedInStart {
  vok_test::TempDir dir;
  vok_account_test::AccountService service;
  vok_mobile_test::Directory directory;
  vok_cloud::testing::CloudStandIn cloud;
  int listen = vok_test::fake::refused_port();
  vok_test::EnvGuard env;
  fs::path store = dir / "store";
  std::shared_ptr<vok_connect::secrets::FileSecrets> secrets;
  int refreshes_before = 0;
  std::optional<ui::Opened> opened;

  void start() {
    ASSERT_FALSE(service.origin().empty());
    cloud.accept_bearer("");  // any bearer; which one is checked by the test
    cloud.set_reply("POST /v1/keys", R"({"id":"k-1","key":"sk-live"})");
    const fs::path script = dir.write("script.json", R"([{"content":"Hi."}])");
    env.set("VOK_SECRETS_KEY", std::string(kWindowSecretsKey))
        .set("VOK_ACCOUNT_URL", service.origin())
        .set("VOK_API_AUDIENCE", directory.origin())
        .set("VOK_CLOUD_API_URL", cloud.origin())
        .set("VOK_PUBLIC_URL", std::string(kPublicOrigin))
        .set("VOK_MOBILE_LISTEN", "127.0.0.1:" + std::to_string(listen))
        .set("VOK_PROVIDER", "mock")
        .set("VOK_MOCK_SCRIPT", script.string())
        .unset("VOK_MODEL");
    fs::create_directories(store);
    secrets = vok_connect::secrets::FileSecrets::in_store(store).value();
    {
      auto earlier = account::account(secrets, "Ada's Desk");
      auto signing_in = earlier.sign_in(CancelToken::never());
      ASSERT_TRUE(signing_in) << signing_in.error().message();
      auto browsed = std::async(std::launch::async,
                                [this, url = signing_in->url()] { return service.browse(url); });
      auto profile = std::move(*signing_in).finish(30s, CancelToken::never());
      ASSERT_TRUE(profile) << profile.error().message();
      browsed.get();
    }
    refreshes_before = service.state()["refreshes"].get<int>();
    auto ui =
        compose::compose({.store = store, .secrets = secrets, .window = true, .mobile = true});
    ASSERT_TRUE(ui) << ui.error().chain();
    auto made = ui::open(std::move(*ui), {.log_to_file = false});
    ASSERT_TRUE(made) << made.error().chain();
    opened = std::move(*made);
  }
  const vok_server::ServedHost& host() const { return opened->host.served(); }
  std::string route() const {
    return std::string(
        vok_core::text::trim_white_space(vok_test::read_file(store / vok_mobile::kRouteIdFile)));
  }
  vok_host::Result<json::Value> call(const char* name, json::Value params) const {
    return host().methods->call(vok_server::HostCaller::window_page("main"), "ext",
                                json::Value{{"name", name}, {"params", std::move(params)}},
                                CancelToken::never());
  }
  int health() const { return vok_test::http_request(listen, "GET", "/health").status; }
};

TEST(AccountWindow, AStartSignedInPublishesTheRouteAndTheCloudKeyFollowsTheAccount) {
  SignedInStart s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  auto events = s.host().feed->subscribe();

  // Once the host is open the route is registered as the account, the runtime behind the
  // public origin, its client server on the loopback address.
  ASSERT_TRUE(s.directory.wait_for(1, 30s));
  const std::string route = s.route();
  const auto registered = s.directory.seen().front();
  EXPECT_EQ(registered.method + " " + registered.path, "PUT /v1/runtime-routes/" + route);
  const auto body = json::parse(registered.body).value();
  EXPECT_EQ(body["origin"], kPublicOrigin);
  EXPECT_EQ(body["capabilities"].front(), "account.pair");
  EXPECT_TRUE(live_at(s.service, registered.authorization)) << registered.authorization;
  EXPECT_EQ(s.health(), 200);

  // The launch's account check: signed in, and the hosted-model key made and offered.
  const auto checked = s.call("reduzuv.account", {{"check", true}});
  ASSERT_TRUE(checked) << checked.error().chain();
  EXPECT_EQ((*checked)["state"], "signed_in");
  EXPECT_EQ((*checked)["mobileError"], nullptr);
  EXPECT_EQ(next_event(*events, "reduzuv:cloud").dump(), R"({"error":null})");
  ASSERT_EQ(s.cloud.calls(), std::vector<std::string>{"POST /v1/keys"});
  EXPECT_EQ(json::parse(s.cloud.seen()[0].body).value()["name"],
            vok_cloud::system_computer_name().value_or("This computer"));
  EXPECT_EQ(*s.secrets->get(vok_cloud::kKeyItem),
            std::optional<std::string>(R"({"id":"k-1","key":"sk-live"})"));
  const auto offered = vok_model::endpoints::endpoint("vok");
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->key, std::optional<std::string>("sk-live"));
  // One account for the window, the cloud and mobile continuity: one access token, had by
  // one refresh.
  EXPECT_EQ(s.cloud.seen()[0].authorization, registered.authorization);
  EXPECT_EQ(s.service.state()["refreshes"].get<int>(), s.refreshes_before + 1);

  // Sign-out: the route first, then the cloud's key, then the account.
  s.directory.forget();
  s.cloud.forget();
  const auto out = s.call("reduzuv.account_sign_out", json::Value::object());
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_EQ((*out)["state"], "signed_out");
  EXPECT_EQ(next_event(*events, "reduzuv:cloud").dump(), R"({"error":null})");
  EXPECT_EQ(s.directory.calls(), std::vector<std::string>{"DELETE /v1/runtime-routes/" + route});
  EXPECT_EQ(s.cloud.calls(), std::vector<std::string>{"DELETE /v1/keys/k-1"});
  EXPECT_EQ(*s.secrets->get(vok_cloud::kKeyItem), std::nullopt);
  EXPECT_EQ(*s.secrets->get(vok_cloud::kRuntimeItem), std::nullopt);
  EXPECT_EQ(*s.secrets->get(account::account(s.secrets, std::nullopt).secret_name()), std::nullopt);
  EXPECT_FALSE(vok_model::endpoints::endpoint("vok"));
  EXPECT_EQ(s.service.state()["revokes"].size(), 1U);
  EXPECT_EQ(s.health(), 0);

  EXPECT_TRUE(s.opened->host.stop(5s, CancelToken::never()));
}

// The host's stop lets mobile continuity go of it: the phones' listener closes, and the route
// stays with the directory (the program ended, nobody signed out).
TEST(AccountWindow, TheHostsStopClosesThePhoneListener) {
  SignedInStart s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_TRUE(s.directory.wait_for(1, 30s));
  ASSERT_EQ(s.health(), 200);
  std::weak_ptr<const vok_server::ServedHost> served = s.opened->host.record().host;
  EXPECT_TRUE(s.opened->host.stop(5s, CancelToken::never()));
  EXPECT_EQ(s.health(), 0);
  EXPECT_EQ(s.directory.calls().size(), 1U);
  // A second stop is no harm.
  EXPECT_TRUE(s.opened->host.stop(5s, CancelToken::never()));
  // Nothing of mobile continuity keeps the host's methods alive any more.
  std::weak_ptr<vok_server::HostMethods> methods = s.host().methods;
  s.opened.reset();
  EXPECT_TRUE(methods.expired());
  EXPECT_TRUE(served.expired());
}

// The window tests compose without mobile continuity: nothing is written for it and no phone
// listener takes a port.
TEST(AccountWindow, WithoutMobileContinuityTheStartLeavesNoRoute) {
  vok_test::TempDir dir;
  const fs::path script = dir.write("script.json", R"([{"content":"Hi."}])");
  vok_test::EnvGuard env;
  env.set("VOK_SECRETS_KEY", std::string(kWindowSecretsKey))
      .set("VOK_PROVIDER", "mock")
      .set("VOK_MOCK_SCRIPT", script.string())
      .unset("VOK_PUBLIC_URL")
      .unset("VOK_MODEL");
  auto ui = compose::compose({.store = dir / "store", .window = true});
  ASSERT_TRUE(ui) << ui.error().chain();
  auto opened = ui::open(std::move(*ui), {.log_to_file = false});
  ASSERT_TRUE(opened) << opened.error().chain();
  const auto view = opened->host.served().methods->call(
      vok_server::HostCaller::window_page("main"), "ext",
      json::Value{{"name", "reduzuv.phone_qr"}, {"params", json::Value::object()}},
      CancelToken::never());
  ASSERT_TRUE(view) << view.error().chain();
  EXPECT_EQ(*view, nullptr);
  EXPECT_FALSE(fs::exists(dir / "store" / vok_mobile::kRouteIdFile));
  EXPECT_TRUE(opened->host.stop(5s, CancelToken::never()));
}

}  // namespace
}  // namespace vok_desktop::account_window_test
