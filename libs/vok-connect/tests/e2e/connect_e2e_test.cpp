// A whole sign-in against a real OAuth 2 provider from npm (oauth2-mock-server, started by
// tests/peers/google-fakes.mjs on loopback), with the real encrypted secret store: the
// browser's round trip, what is kept where, refreshing, revoking, and a provider that has
// revoked the sign-in.
#include "vok_connect/connections/connections.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "vok_connect/secrets/file_secrets.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_net/http/client.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/google_fakes.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vok_connect::catalog::Catalog;
using vok_connect::connections::Connections;
using vok_os::sync::CancelToken;

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

vok_core::json::Value state_of(const vok_test::GoogleFakes& google) {
  return vok_core::json::parse(google.control("GET", "/_control/state").body).value();
}

struct Signed {
  vok_test::EnvGuard env;
  vok_test::TempDir store;
  vok_test::GoogleFakes google;
  std::optional<Connections> connections;

  Signed() {
    env.set("VOK_SECRETS_KEY", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    connections = open();
  }
  Connections open() const {
    return Connections::open(store.path(), Catalog::from_text(google.catalog()).value(),
                             vok_connect::secrets::FileSecrets::in_store(store.path()).value());
  }
};

TEST(ConnectE2e, TheBrowsersRoundTripConnectsTheAccount) {
  Signed s;
  ASSERT_TRUE(s.google.started());
  auto connecting = s.connections->begin("calendar");
  ASSERT_TRUE(connecting) << connecting.error().message();
  EXPECT_TRUE(connecting->url().starts_with(s.google.oauth() + "/authorize?response_type=code"));
  auto browser = std::async(std::launch::async,
                            [&s, url = connecting->url()] { return s.google.sign_in(url); });
  auto account = std::move(*connecting).finish(CancelToken::never());
  ASSERT_TRUE(account) << account.error().message();
  const auto page = browser.get();
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Connected. You can close this tab"), std::string::npos);
  EXPECT_EQ(account->id, "google:person@example.com");
  EXPECT_EQ(account->scopes,
            (std::vector<std::string>{"openid", "email",
                                      "https://www.googleapis.com/auth/calendar.events"}));
  ASSERT_EQ(s.open().accounts(), s.connections->accounts()) << "kept for the next start";
  const auto calendar = s.connections->catalog().capability("calendar");
  ASSERT_EQ(s.connections->status({}).size(), 2u);
  EXPECT_EQ(s.connections->status({})[1].state.word(), "ready");
  EXPECT_TRUE(s.connections->account_for(*calendar));

  // The refresh token is in no file in the clear; the access token in none at all.
  auto refresh = s.connections->secrets()->get("account:google:person@example.com").value();
  ASSERT_TRUE(refresh);
  for (const auto& e : fs::recursive_directory_iterator(s.store.path()))
    if (e.is_regular_file()) {
      EXPECT_EQ(file_text(e.path()).find(*refresh), std::string::npos) << e.path();
    }

  // A fresh start has no access token yet: the first one is a refresh at the provider.
  auto again = s.open();
  auto token = again.access_token(account->id, CancelToken::never());
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(state_of(s.google)["refreshes"], 1);
  EXPECT_EQ(again.access_token(account->id, CancelToken::never()).value(), *token) << "cached";
  EXPECT_EQ(state_of(s.google)["refreshes"], 1);

  auto gone = again.disconnect("calendar", CancelToken::never());
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_EQ(state_of(s.google)["revokes"], vok_core::json::Value::array({*refresh}));
  EXPECT_TRUE(s.open().accounts().empty());
  EXPECT_EQ(s.connections->secrets()->get("account:google:person@example.com").value(),
            std::nullopt);
}

TEST(ConnectE2e, ARevokedSignInAsksForConnectingAgain) {
  Signed s;
  ASSERT_TRUE(s.google.started());
  auto connecting = s.connections->begin("mail").value();
  auto browser = std::async(std::launch::async,
                            [&s, url = connecting.url()] { return s.google.sign_in(url); });
  auto account = std::move(connecting).finish(CancelToken::never());
  ASSERT_TRUE(account) << account.error().message();
  browser.get();
  s.google.control("POST", "/_control/revoke-all", "{}");
  s.connections->expire(account->id);
  EXPECT_EQ(s.connections->access_token(account->id, CancelToken::never()).error().message(),
            "person@example.com needs connecting again: Google refused the sign-in (400 Bad "
            "Request): invalid_grant");
}

TEST(ConnectE2e, TheProviderChecksTheCodeVerifier) {
  vok_test::GoogleFakes google;
  ASSERT_TRUE(google.started());
  // A sign-in whose exchange carries another verifier than the one its challenge was made of.
  auto provider = Catalog::from_text(google.catalog()).value().providers[0];
  auto sign_in = vok_connect::oauth::begin(provider, {}).value();
  const auto authorized = vok_test::http_request(vok_test::port_of(sign_in.url()), "GET",
                                                 vok_test::target_of(sign_in.url()));
  const std::string back = authorized.header("location");
  const auto code_at = back.find("code=") + 5;
  const std::string code = back.substr(code_at, back.find('&', code_at) - code_at);
  vok_net::http::Client client;
  auto exchange = [&](std::string verifier) {
    return vok_connect::oauth::token_request(client, provider,
                                             {{"grant_type", "authorization_code"},
                                              {"code", code},
                                              {"redirect_uri", sign_in.redirect_uri()},
                                              {"client_id", "vok-test"},
                                              {"code_verifier", verifier}},
                                             CancelToken::never());
  };
  auto refused = exchange(std::string(64, 'a'));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Google refused the sign-in (400 Bad Request)"))
      << refused.error().message();
}

}  // namespace
