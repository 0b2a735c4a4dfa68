// The account window handlers against the loopback stand-in of the account service
// (tests/peers/account-service.mjs) with the real encrypted secret store: a browser sign-in
// started from the page ends signed in and tells the page, the account check, cancel, the
// account page, and sign-out, which gives up the cloud first and leaves no saved account. The
// cloud service is a recording stand-in of its port, except where the account's own answer must
// reach the key connection through the real cloud handle (on the cloud API's loopback
// stand-in, tests/cloud_fixture.hpp).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "cloud_fixture.hpp"
#include "vok_account_test/account_service.hpp"
#include "vok_cloud/account_port.hpp"
#include "vok_cloud/cloud.hpp"
#include "vok_connect/secrets/file_secrets.hpp"
#include "vok_core/json/value.hpp"
#include "vok_desktop/account/account.hpp"
#include "vok_desktop/ui/vok_ui.hpp"
#include "vok_host/feed.hpp"
#include "vok_host/setup.hpp"
#include "vok_model/endpoints/endpoint.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_desktop::account {
namespace {

namespace json = vok_core::json;
using vok_os::sync::CancelToken;

// Remembers what the account asked of it; connects as told.
class RecordingCloud final : public CloudKeys {
 public:
  vok_core::Expected<void, vok_account::AccountError> connect(const CancelToken&) override {
    note("connect");
    if (watch) told_first.push_back(account_told());
    if (answer) return std::unexpected(*answer);
    return {};
  }
  void disconnect(const CancelToken&) override { note("disconnect"); }
  void forget() override { note("forget"); }
  std::vector<std::string> asked() {
    std::lock_guard lock(lock_);
    return asked_;
  }
  std::optional<vok_account::AccountError> answer;
  // With a receiver of the feed: for each connection asked, whether the page had already been
  // sent a "reduzuv:account" event (each one counts for one connection).
  std::optional<vok_host::Feed::Receiver> watch;
  std::vector<bool> told_first;

 private:
  bool account_told() {
    while (true) {
      auto got = watch->try_recv();
      if (!got) return false;
      if ((**got).value("name", "") == "reduzuv:account") return true;
    }
  }
  void note(std::string what) {
    std::lock_guard lock(lock_);
    asked_.push_back(std::move(what));
  }
  std::mutex lock_;
  std::vector<std::string> asked_;
};

struct Desk {
  vok_test::EnvGuard env;
  vok_test::TempDir store;
  vok_account_test::AccountService service;
  std::shared_ptr<vok_connect::secrets::FileSecrets> secrets;
  std::shared_ptr<RecordingCloud> cloud = std::make_shared<RecordingCloud>();
  std::shared_ptr<vok_host::Feed> feed = vok_host::Feed::create();
  vok_host::Feed::Receiver events = feed->receiver();
  std::mutex opened_lock;
  std::vector<std::string> opened;  // what the browser was asked to open
  std::function<bool(std::string_view)> browser;
  std::optional<vok_account::Account> account;
  ui::FeatureParts features;

  Desk() {
    env.set("VOK_SECRETS_KEY", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    secrets = vok_connect::secrets::FileSecrets::in_store(store.path()).value();
    account = vok_desktop::account::account(
        secrets, "Ada's Desk",
        vok_os::env::Vars::of(
            {{"VOK_ACCOUNT_URL", service.origin()}, {"VOK_API_AUDIENCE", "https://api.vok.test"}}));
    handlers(features, Parts{.account = *account,
                             .cloud = cloud,
                             .presence = nullptr,
                             .browser =
                                 [this](std::string_view url) {
                                   std::lock_guard lock(opened_lock);
                                   opened.emplace_back(url);
                                   return browser ? browser(url) : true;
                                 },
                             .sign_in_limit = std::chrono::seconds(30)});
  }
  vok_host::Result<json::Value> call(const std::string& name, json::Value params = {}) {
    const vok_host::WindowHandlerCtx ctx{
        .engine = nullptr, .feed = vok_host::Emitter(feed), .links = nullptr};
    return std::get<vok_host::WindowHandler>(features.handlers().at(name))(ctx, std::move(params),
                                                                           CancelToken::never());
  }
  // The next feature event of that name, its payload; null, and the test fails, when none comes
  // within a minute (a sign-in that failed sends no cloud event: the test must not wait for it).
  json::Value next(std::string_view name) {
    const auto until = vok_os::sync::Clock::now() + std::chrono::minutes(1);
    while (true) {
      auto got = events.recv_until(CancelToken::never(), until);
      if (!got) {
        ADD_FAILURE() << "no \"" << name << "\" event within a minute";
        return nullptr;
      }
      const auto& e = **got;
      if (e.value("kind", "") == "ext" && e.value("name", "") == name) return e.at("payload");
    }
  }
};

constexpr std::string_view kSignedOutView =
    R"({"state":"signed_out","waiting":false,"soon":false,"mobileError":null})";

TEST(AccountHandlers, ABrowserSignInEndsSignedInAndSignOutGivesEverythingUp) {
  Desk d;
  ASSERT_FALSE(d.service.origin().empty());
  // The person's browser brings the code back a moment after it was opened.
  std::future<vok_test::HttpAnswer> browsed;
  d.browser = [&](std::string_view url) {
    browsed =
        std::async(std::launch::async, [&d, u = std::string(url)] { return d.service.browse(u); });
    return true;
  };
  const auto started = d.call("reduzuv.account_sign_in");
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->dump(),
            R"({"state":"signed_out","waiting":true,"soon":false,"mobileError":null})");
  ASSERT_EQ(d.opened.size(), 1U);
  EXPECT_TRUE(d.opened[0].starts_with(d.service.origin() + "/authorize?response_type=code&"))
      << d.opened[0];

  const auto event = d.next("reduzuv:account");
  EXPECT_EQ(event["state"], "signed_in");
  EXPECT_EQ(event["profile"]["email"], "person@example.com");
  EXPECT_EQ(event["waiting"], false);
  EXPECT_EQ(event["error"], nullptr);
  EXPECT_EQ(browsed.get().header("location"), d.service.origin() + "/signed-in");
  // The cloud key follows the sign-in and reports to the page.
  EXPECT_EQ(d.next("reduzuv:cloud").dump(), R"({"error":null})");
  EXPECT_EQ(d.cloud->asked(), std::vector<std::string>{"connect"});
  // The computer was named at the service with the sign-in.
  EXPECT_EQ(d.service.state()["computers"].size(), 1U);
  // Finished: no longer waiting, though the finished task stays in the slot.
  EXPECT_EQ((*d.call("reduzuv.account"))["waiting"], false);
  ASSERT_TRUE(*d.secrets->get(d.account->secret_name()));

  // The quiet check of a launch finds the account signed in and connects the cloud again.
  const auto checked = d.call("reduzuv.account", {{"check", true}});
  ASSERT_TRUE(checked);
  EXPECT_EQ((*checked)["state"], "signed_in");
  EXPECT_EQ(d.next("reduzuv:cloud").dump(), R"({"error":null})");

  const auto out = d.call("reduzuv.account_sign_out");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->dump(), kSignedOutView);
  EXPECT_EQ(d.next("reduzuv:cloud").dump(), R"({"error":null})");
  EXPECT_EQ(d.cloud->asked(), (std::vector<std::string>{"connect", "connect", "disconnect"}));
  EXPECT_EQ(*d.secrets->get(d.account->secret_name()), std::nullopt);
  EXPECT_EQ(d.service.state()["revokes"].size(), 1U);
}

// The cloud's report comes from a thread of its own: the key is asked for only once the page
// has heard of the sign-in, so that the account's event always comes first.
TEST(AccountHandlers, TheCloudKeyIsAskedForOnlyAfterThePageHeardOfTheSignIn) {
  Desk d;
  d.cloud->watch = d.feed->receiver();
  std::future<vok_test::HttpAnswer> browsed;
  d.browser = [&](std::string_view url) {
    browsed =
        std::async(std::launch::async, [&d, u = std::string(url)] { return d.service.browse(u); });
    return true;
  };
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(d.call("reduzuv.account_sign_in")) << round;
    // The first of the two events the sign-in sends is the account's.
    std::vector<std::string> order;
    const auto until = vok_os::sync::Clock::now() + std::chrono::minutes(1);
    while (order.size() < 2) {
      auto got = d.events.recv_until(CancelToken::never(), until);
      ASSERT_TRUE(got) << "round " << round << ": only " << order.size() << " events";
      const std::string name = (**got).value("name", "");
      if (name == "reduzuv:account" || name == "reduzuv:cloud") order.push_back(name);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"reduzuv:account", "reduzuv:cloud"})) << round;
    EXPECT_EQ(browsed.get().header("location"), d.service.origin() + "/signed-in");
    ASSERT_TRUE(d.call("reduzuv.account_sign_out")) << round;
    EXPECT_EQ(d.next("reduzuv:cloud").dump(), R"({"error":null})");
  }
  EXPECT_EQ(d.cloud->told_first, std::vector<bool>(kRounds, true));
}

TEST(AccountHandlers, ChecksCancelsAndTheAccountPage) {
  Desk d;
  // Only the JSON value true checks: nothing is asked of the cloud otherwise.
  for (const auto& check : {json::Value("true"), json::Value(1), json::Value(nullptr)}) {
    const auto view = d.call("reduzuv.account", {{"check", check}});
    ASSERT_TRUE(view);
    EXPECT_EQ(view->dump(), kSignedOutView);
  }
  EXPECT_TRUE(d.cloud->asked().empty());
  // Never signed in: the check gives up the cloud's saved items.
  EXPECT_EQ(d.call("reduzuv.account", {{"check", true}})->dump(), kSignedOutView);
  EXPECT_EQ(d.cloud->asked(), std::vector<std::string>{"forget"});

  // Cancel with nothing under way changes nothing; a sign-in cancelled stops waiting.
  EXPECT_EQ(d.call("reduzuv.account_cancel")->dump(), kSignedOutView);
  ASSERT_EQ((*d.call("reduzuv.account_sign_in"))["waiting"], true);
  EXPECT_EQ((*d.call("reduzuv.account"))["waiting"], true);
  EXPECT_EQ(d.call("reduzuv.account_cancel")->dump(), kSignedOutView);
  EXPECT_EQ((*d.call("reduzuv.account"))["waiting"], false);

  EXPECT_EQ(d.call("reduzuv.manage_account")->dump(), "{}");
  EXPECT_EQ(d.opened.back(), d.service.origin() + "/account");
  // No presence: no pairing code, and no error.
  EXPECT_EQ(d.call("reduzuv.phone_qr")->dump(), "null");

  d.browser = [](std::string_view) { return false; };
  EXPECT_EQ(d.call("reduzuv.manage_account").error().message(), "VOK could not open your browser");
  const auto refused = d.call("reduzuv.account_sign_in");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "VOK could not open your browser");
  EXPECT_EQ((*d.call("reduzuv.account"))["waiting"], false);
}

TEST(AccountHandlers, TheCloudKeyConnectionReportsItsEnd) {
  Desk d;
  auto emitter = vok_host::Emitter(d.feed);
  // Not signed in: the cloud forgets its items and the page hears no error.
  d.cloud->answer = vok_account::AccountError::not_signed_in();
  connect(d.cloud, emitter);
  EXPECT_EQ(d.next("reduzuv:cloud").dump(), R"({"error":null})");
  EXPECT_EQ(d.cloud->asked(), (std::vector<std::string>{"connect", "forget"}));
  d.cloud->answer =
      vok_account::AccountError::service("VOK Cloud did not return a key. Try again in a moment.");
  connect(d.cloud, emitter);
  EXPECT_EQ(d.next("reduzuv:cloud").dump(),
            R"({"error":"VOK Cloud did not return a key. Try again in a moment."})");
}

// A profile the account still holds whose saved record has gone from the keychain is nobody
// signed in: the account says so when the cloud asks it for a token, and the key connection
// then gives up the cloud's saved items and the hosted models, and the page hears no error.
TEST(AccountHandlers, AHeldProfileWhoseKeychainItemIsGoneGivesTheCloudKeyUp) {
  Desk d;
  {
    auto signing_in = d.account->sign_in(CancelToken::never());
    ASSERT_TRUE(signing_in) << signing_in.error().message();
    auto browsed = std::async(std::launch::async,
                              [&d, url = signing_in->url()] { return d.service.browse(url); });
    auto profile = std::move(*signing_in).finish(std::chrono::seconds(30), CancelToken::never());
    ASSERT_TRUE(profile) << profile.error().message();
    EXPECT_EQ(browsed.get().status, 303);
  }
  // As at the next start: the account reads the profile from its saved record, and holds it
  // once the record is gone.
  auto held = vok_desktop::account::account(
      d.secrets, "Ada's Desk",
      vok_os::env::Vars::of(
          {{"VOK_ACCOUNT_URL", d.service.origin()}, {"VOK_API_AUDIENCE", "https://api.vok.test"}}));
  ASSERT_TRUE(d.secrets->remove(held.secret_name()));
  ASSERT_TRUE(held.status().signed_in());

  vok_cloud::testing::CloudStandIn api;
  vok_cloud::CloudInputs inputs;
  inputs.account = vok_cloud::account_port(held);
  inputs.secrets = d.secrets;
  inputs.store = d.store.path();
  inputs.env = vok_os::env::Vars::of({{"VOK_CLOUD_API_URL", api.origin()}});
  const auto cloud = vok_cloud::Cloud::make(std::move(inputs));
  ASSERT_TRUE(d.secrets->set(vok_cloud::kKeyItem, R"({"id":"k-1","key":"sk-live"})"));
  ASSERT_TRUE(d.secrets->set(vok_cloud::kRuntimeItem, R"({"name":"Desk 123456","token":"rt"})"));
  cloud->keys().restore();
  ASSERT_TRUE(vok_model::endpoints::endpoint("vok"));

  connect(cloud_keys(cloud), vok_host::Emitter(d.feed));
  EXPECT_EQ(d.next("reduzuv:cloud").dump(), R"({"error":null})");
  EXPECT_EQ(*d.secrets->get(vok_cloud::kKeyItem), std::nullopt);
  EXPECT_EQ(*d.secrets->get(vok_cloud::kRuntimeItem), std::nullopt);
  EXPECT_FALSE(vok_model::endpoints::unregister_endpoint("vok"));  // already removed
  EXPECT_TRUE(api.seen().empty());
}

// The port of a sign-in's loopback redirect, from its authorization address.
int redirect_port(const std::string& url) {
  constexpr std::string_view kRedirect = "redirect_uri=http%3A%2F%2F127.0.0.1%3A";
  const auto at = url.find(kRedirect);
  return at == std::string::npos ? 0 : std::atoi(url.c_str() + at + kRedirect.size());
}

// Whether something listens on 127.0.0.1:`port`.
bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return up;
}

TEST(AccountHandlers, ASecondSignInAbortsTheFirstWhichTellsNothing) {
  Desk d;
  // The first browser is never finished; the second is.
  ASSERT_EQ((*d.call("reduzuv.account_sign_in"))["waiting"], true);
  const int first = redirect_port(d.opened.at(0));
  ASSERT_NE(first, 0) << d.opened[0];
  EXPECT_TRUE(listening(first));
  std::future<vok_test::HttpAnswer> browsed;
  d.browser = [&](std::string_view url) {
    browsed =
        std::async(std::launch::async, [&d, u = std::string(url)] { return d.service.browse(u); });
    return true;
  };
  ASSERT_EQ((*d.call("reduzuv.account_sign_in"))["waiting"], true);
  const auto event = d.next("reduzuv:account");
  EXPECT_EQ(event["state"], "signed_in");
  EXPECT_EQ(event["error"], nullptr);
  EXPECT_EQ(browsed.get().status, 303);
  // The first one's listener closes once its task has seen the abort.
  while (listening(first)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(d.next("reduzuv:cloud").dump(), R"({"error":null})");
  // Its task ended without a word: no second account event is left in the feed.
  for (auto got = d.events.try_recv(); got; got = d.events.try_recv())
    EXPECT_NE((*got)->value("name", ""), "reduzuv:account") << (*got)->dump();
}

// The account view signed in holds the whole profile as the account writes it, between the state
// and whether a sign-in waits.
TEST(AccountHandlers, TheViewSignedInHoldsTheProfile) {
  const vok_account::Status status{.profile = vok_account::Profile{.id = "u-1",
                                                                   .email = "ada@example.com",
                                                                   .name = "Ada",
                                                                   .image = std::nullopt,
                                                                   .entitlements = {"models"}}};
  EXPECT_EQ(view(status, true, nullptr).dump(),
            R"({"state":"signed_in","profile":{"id":"u-1","email":"ada@example.com","name":"Ada",)"
            R"("image":null,"entitlements":["models"]},"waiting":true,"soon":false,)"
            R"("mobileError":null})");
  EXPECT_EQ(view({}, false, nullptr).dump(),
            R"({"state":"signed_out","waiting":false,"soon":false,"mobileError":null})");
}

}  // namespace
}  // namespace vok_desktop::account
