// The account against a loopback stand-in of VOK's account service (tests/peers/
// account-service.mjs: an OpenID provider from npm with the service's /v1/me calls), with the
// real encrypted secret store: the browser sign-in with PKCE, access tokens and their refresh
// with rotating refresh tokens, the account check, a service that ended the sign-in, naming
// the computer, and sign-out with its revocation.
#include <httplib.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "vok_account/account.hpp"
#include "vok_account_test/account_service.hpp"
#include "vok_connect/secrets/file_secrets.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/google_fakes.hpp"
#include "vok_test/serving.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_account;
namespace json = vok_core::json;
using vok_account_test::AccountService;
using vok_os::sync::CancelToken;

// One test's account with its own store and its own service. Members go in reverse order, so the
// account is gone before the secrets, the service and the directory it works with.
struct World {
  vok_test::EnvGuard env;
  vok_test::TempDir store;
  AccountService service;
  std::shared_ptr<vok_connect::secrets::FileSecrets> secrets;
  std::optional<Account> account;
  std::vector<std::string> seen;  // the statuses the callback saw
  std::mutex seen_lock;

  World() {
    env.set("VOK_SECRETS_KEY", "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=");
    secrets = vok_connect::secrets::FileSecrets::in_store(store.path()).value();
    account = open();
  }
  // A second account over the same secrets behaves like a restarted program: it finds the saved
  // record but holds no access token yet. Each account opened here reports into the same `seen`
  // list.
  Account open() {
    // The address is given with a trailing slash, which Service::vok cuts off, so the tests can
    // compare against origin() with plain paths added.
    Account a = Account::make(
        Service::vok("vok-desktop",
                     vok_os::env::Vars::of({{"VOK_ACCOUNT_URL", service.origin() + "/"},
                                            {"VOK_API_AUDIENCE", "https://api.vok.test"}})),
        secrets);
    // The callback keeps a pointer to this World, so a World must stay where it was built while
    // its accounts live. The lock covers reports that come from another thread, as account calls
    // are also made from async callers.
    a.on_change([this](const Status& s) {
      std::lock_guard lock(seen_lock);
      seen.push_back(status_json(s).dump());
    });
    return a;
  }
  // A whole browser sign-in.
  AccountResult<Profile> sign_in() {
    auto signing = account->sign_in(CancelToken::never());
    if (!signing) return std::unexpected(signing.error());
    // finish() blocks until the browser comes back to the listener, so the browser has to run on
    // another thread. The address is copied into the lambda because url() returns a reference into
    // the sign-in object, which finish() destroys.
    auto browser = std::async(std::launch::async,
                              [this, url = signing->url()] { return service.browse(url); });
    auto profile = std::move(*signing).finish(std::chrono::seconds(30), CancelToken::never());
    // Waits for the browser's side to end. Its last answer is the redirect to the done address
    // that Account::sign_in() set, the account address plus "/signed-in".
    const auto page = browser.get();
    EXPECT_EQ(page.status, 303);
    EXPECT_EQ(page.header("location"), service.origin() + "/signed-in");
    return profile;
  }
  // Joins the contents of every regular file in the store, so one find() that gives npos shows
  // that a token is in none of them as plain text.
  std::string files() const {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(store.path()))
      if (e.is_regular_file()) all += vok_test::read_file(e.path());
    return all;
  }
};

TEST(AccountE2e, SignInThroughTheBrowserRefreshAndSignOut) {
  World w;
  ASSERT_FALSE(w.service.origin().empty());
  EXPECT_FALSE(w.account->status().signed_in());
  // Set before the sign-in, because finish() ends by naming the computer to the service.
  w.account->set_computer_name("Ada's Mac");
  // This first sign-in is begun only to look at its address; no browser opens it, and it is
  // dropped below.
  auto signing = w.account->sign_in(CancelToken::never());
  ASSERT_TRUE(signing) << signing.error().message();
  const std::string url = signing->url();
  EXPECT_TRUE(
      url.starts_with(w.service.origin() + "/authorize?response_type=code&client_id=vok-desktop"));
  EXPECT_NE(url.find("code_challenge_method=S256"), std::string::npos);
  EXPECT_NE(url.find("scope=openid+profile+email+offline_access+runtime.pair"), std::string::npos)
      << url;
  EXPECT_NE(url.find("prompt=login&resource=https%3A%2F%2Fapi.vok.test"), std::string::npos) << url;
  signing = std::unexpected(AccountError::cancelled());  // dropped: its listener closes

  const auto profile = w.sign_in();
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_EQ(profile->id, "acct_7f3a");
  EXPECT_EQ(profile->entitlements, std::vector<std::string>{"cloud"});
  EXPECT_TRUE(w.account->status().signed_in());
  // One report for the whole sign-in: finish() calls changed() once, after the profile is in the
  // state. The dropped sign-in reported nothing.
  ASSERT_EQ(w.seen.size(), 1U);
  EXPECT_TRUE(w.seen[0].starts_with(R"({"state":"signed_in","profile":{"id":"acct_7f3a")"));
  auto state = w.service.state();
  // Two sign-ins were begun but one code was exchanged, since the dropped one never reached its
  // finish().
  EXPECT_EQ(state["exchanges"], 1);
  ASSERT_EQ(state["computers"].size(), 1U);
  EXPECT_EQ(state["computers"][0]["name"], "Ada's Mac");
  // The sign-in's access token serves at once; the refresh token is only in the secret store,
  // never in a file in the clear.
  const auto saved = *w.account->saved();
  // saved() gives an optional inside a result. The star above opened the result, so this asks
  // whether a record exists at all.
  ASSERT_TRUE(saved);
  // The computer was named with the same refresh token that went into the store.
  EXPECT_EQ(state["computers"][0]["refresh_token"], saved->refresh_token);
  EXPECT_EQ(w.files().find(saved->refresh_token), std::string::npos);
  const auto first = w.account->access_token(CancelToken::never());
  ASSERT_TRUE(first);
  EXPECT_EQ(w.files().find(*first), std::string::npos);
  // No refresh so far: the token came from what finish() kept with keep_token().
  EXPECT_EQ(w.service.state()["refreshes"], 0);

  // A new start: signed in from the saved record; its first token comes from the refresh grant,
  // which rotates the refresh token; ten callers at once make one request.
  Account again = w.open();
  // The status comes from the stored profile alone, before any request for a token.
  EXPECT_TRUE(again.status().signed_in());
  std::vector<std::future<AccountResult<std::string>>> callers;
  for (int i = 0; i < 10; ++i)
    callers.push_back(std::async(std::launch::async,
                                 [&again] { return again.access_token(CancelToken::never()); }));
  std::set<std::string> tokens;
  // The set folds equal tokens together, so ten answers must leave exactly one entry. If each
  // caller refreshed for itself, they would compete for a refresh token that changes with every
  // use.
  for (auto& c : callers) {
    auto t = c.get();
    ASSERT_TRUE(t) << t.error().message();
    tokens.insert(*t);
  }
  EXPECT_EQ(tokens.size(), 1U);
  EXPECT_EQ(w.service.state()["refreshes"], 1);
  const auto rotated = *again.saved();
  ASSERT_TRUE(rotated);
  // The rotated token has to reach the store, or the next start would present one that is already
  // spent.
  EXPECT_NE(rotated->refresh_token, saved->refresh_token);
  // Rewriting the record for the new token must carry the profile along unchanged.
  EXPECT_EQ(rotated->profile, saved->profile);

  // The account check: the profile again, no second naming in this run.
  const auto checked = w.account->refresh(CancelToken::never());
  // The answer has layers: the call succeeded, it holds a status and not nullopt, and that status
  // is signed in.
  ASSERT_TRUE(checked) << checked.error().message();
  ASSERT_TRUE(*checked);
  EXPECT_TRUE((*checked)->signed_in());
  EXPECT_EQ(w.service.state()["computers"].size(), 1U);

  // Sign-out: the secret item goes first, then the refresh token is revoked.
  ASSERT_TRUE(again.sign_out(CancelToken::never()));
  EXPECT_FALSE(again.status().signed_in());
  // The outer result is a success with no value inside, which tells a removed item from a store
  // that could not be read.
  EXPECT_EQ(*w.secrets->get(again.secret_name()), std::nullopt);
  state = w.service.state();
  ASSERT_EQ(state["revokes"].size(), 1U);
  // The token revoked is the current one from the rotation, not the one the browser sign-in first
  // brought.
  EXPECT_EQ(state["revokes"][0], rotated->refresh_token);
  EXPECT_EQ(again.access_token(CancelToken::never()).error().kind(),
            AccountError::Kind::not_signed_in);
  // Signed out with nothing saved: no revocation.
  ASSERT_TRUE(again.sign_out(CancelToken::never()));
  EXPECT_EQ(w.service.state()["revokes"].size(), 1U);
}

TEST(AccountE2e, AServiceThatEndedTheSignInSignsOut) {
  World w;
  ASSERT_TRUE(w.sign_in());
  // Opened anew so that asking for a token must use the refresh grant. The account that signed in
  // could still answer from the access token it kept.
  Account restarted = w.open();  // no cached token
  w.service.control("/_control/revoke-all");
  const auto token = restarted.access_token(CancelToken::never());
  ASSERT_FALSE(token);
  // The refused refresh is more than an error to the caller: it also clears the status and removes
  // the secret item, as the next checks show.
  EXPECT_EQ(token.error().message(), "Not signed in.");
  EXPECT_FALSE(restarted.status().signed_in());
  EXPECT_EQ(*w.secrets->get(restarted.secret_name()), std::nullopt);
  std::lock_guard lock(w.seen_lock);
  // Only the last report counts here, as the list already holds the one from the sign-in.
  EXPECT_EQ(w.seen.back(), R"({"state":"signed_out"})");
}

TEST(AccountE2e, TheProfileAnswersOfTheAccountCheck) {
  World w;
  ASSERT_TRUE(w.sign_in());
  // A 503 says nothing about the sign-in itself, so the check fails but the account stays signed
  // in. The 401 below is the service's refusal, and that drops the saved record.
  w.service.control("/_control/me", R"({"status":503})");
  const auto busy = w.account->refresh(CancelToken::never());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "the account service answered 503");
  EXPECT_TRUE(w.account->status().signed_in());
  w.service.control("/_control/me", R"({"status":401})");
  const auto ended = w.account->refresh(CancelToken::never());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), AccountError::Kind::not_signed_in);
  EXPECT_FALSE(w.account->status().signed_in());
  EXPECT_EQ(*w.account->saved(), std::nullopt);
  // Nothing saved: nothing asked.
  const int asked = w.service.state()["me"].get<int>();
  // A success holding nullopt means there was nothing to check. The unchanged count of profile
  // calls shows that the service was not contacted.
  const auto nothing = w.account->refresh(CancelToken::never());
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, std::nullopt);
  EXPECT_EQ(w.service.state()["me"], asked);
}

TEST(AccountE2e, DiscoveryChecksTheIssuer) {
  World w;
  Account other =
      Account::make(Service{.account_url = "http://localhost:" +
                                           std::to_string(vok_test::port_of(w.service.origin())),
                            .audience = "https://api.vok.test",
                            .client_id = "vok-desktop"},
                    w.secrets);
  const auto provider = other.provider(CancelToken::never());
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().message(),
            other.service().account_url + "/.well-known/openid-configuration names another issuer");
  const auto found = w.account->provider(CancelToken::never());
  ASSERT_TRUE(found) << found.error().message();
  // The addresses come out of the discovery document, here the one for revocation.
  EXPECT_EQ(found->oauth.revoke_url, w.service.origin() + "/revoke");
  // Nothing is expected to listen on port 1 of loopback, so the connection fails, and that reads
  // as unreachable and not as an error of the service.
  Account nowhere = Account::make(
      Service{.account_url = "http://127.0.0.1:1", .audience = "x", .client_id = "vok-desktop"},
      w.secrets);
  EXPECT_EQ(nowhere.provider(CancelToken::never()).error().kind(), AccountError::Kind::unreachable);
}

// A discovery document the test writes, served on loopback: what the account makes of each.
TEST(AccountE2e, DiscoveryReadsEveryDocumentItIsGiven) {
  httplib::Server server;
  std::mutex lock;
  std::string body;
  // The handler reads `body` on the server's thread while the test changes it between cases, so
  // both sides take the lock.
  server.Get("/.well-known/openid-configuration",
             [&](const httplib::Request&, httplib::Response& res) {
               std::lock_guard hold(lock);
               res.set_content(body, "application/json");
             });
  server.set_keep_alive_max_count(1);  // each answer closes its connection
  // Bound before the serving thread starts, so the port is known when the origin is put together.
  // The documents below have to name that origin as their issuer.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const std::string configuration = origin + "/.well-known/openid-configuration";
  vok_test::TempDir store;
  vok_test::EnvGuard env;
  env.set("VOK_SECRETS_KEY", "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=");
  auto secrets = vok_connect::secrets::FileSecrets::in_store(store.path()).value();
  struct Case {
    std::string body;
    AccountError::Kind kind;
    std::string message;  // for a service error
  };
  // The cases follow the order of the checks: issuer, then authorization_endpoint, then
  // token_endpoint. The fifth names the origin with a trailing slash and fails only on the missing
  // endpoint, so that slash does not make it another issuer.
  const Case cases[] = {
      // JSON, but no object: no issuer of this service.
      {"[]", AccountError::Kind::service, configuration + " names another issuer"},
      {R"("issuer")", AccountError::Kind::service, configuration + " names another issuer"},
      {"null", AccountError::Kind::service, configuration + " names another issuer"},
      {R"({"issuer":7})", AccountError::Kind::service, configuration + " names another issuer"},
      {R"({"issuer":")" + origin + R"(/"})", AccountError::Kind::service,
       "the account service has no authorization_endpoint"},
      {R"({"issuer":")" + origin + R"(","authorization_endpoint":"a"})",
       AccountError::Kind::service, "the account service has no token_endpoint"},
      // Not JSON at all: the service did not really answer.
      {"<html>", AccountError::Kind::unreachable, {}},
      {"{} x", AccountError::Kind::unreachable, {}},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard hold(lock);
      body = c.body;
    }
    // A new account for each document, so nothing learned from an earlier one can answer for this
    // one.
    Account account = Account::make(
        Service{.account_url = origin, .audience = "https://api.vok.test", .client_id = "vok"},
        secrets);
    const auto provider = account.provider(CancelToken::never());
    ASSERT_FALSE(provider) << c.body;
    EXPECT_EQ(provider.error().kind(), c.kind) << c.body;
    // An unreachable error has one fixed text, so those rows leave the message empty and only the
    // kind is compared.
    if (c.kind == AccountError::Kind::service) {
      EXPECT_EQ(provider.error().message(), c.message) << c.body;
    }
  }
  {
    std::lock_guard hold(lock);
    // The smallest document that is accepted. The endpoints "a" and "t" are taken as they stand,
    // and a missing revocation address is not an error: revoke_url is then nullopt.
    body = R"({"issuer":")" + origin + R"(","authorization_endpoint":"a","token_endpoint":"t"})";
  }
  Account account = Account::make(
      Service{.account_url = origin, .audience = "https://api.vok.test", .client_id = "vok"},
      secrets);
  const auto found = account.provider(CancelToken::never());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->oauth.token_url, "t");
  EXPECT_EQ(found->oauth.revoke_url, std::nullopt);
  // Stopped before the join, because listen_after_bind() returns only when the server stops, and
  // the join would wait forever.
  vok_test::stop_serving(server);
  serving.join();
}

}  // namespace
