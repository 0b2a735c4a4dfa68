// The subscription sign-in routes against a live server over a scripted sign-in port: who
// may call them, what the request alone is checked for, whose attempt an ask names, and the
// fixed answer of every refusal.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "server_fixture.hpp"
#include "vok_core/json/value.hpp"
#include "vok_server/serve/account_pairing.hpp"
#include "vok_server/serve/route_helpers.hpp"
#include "vok_server/sign_in.hpp"

namespace vok_server::testing {
namespace {

namespace json = vok_core::json;
using access::CredentialScope;
using serve::ProviderAttemptView;
using serve::ProviderState;

struct Asked {
  std::string call;
  std::string route, device, listener, attempt, extra;
  friend bool operator==(const Asked&, const Asked&) = default;
};

class FakeSignIn : public SignInPort {
 public:
  std::mutex lock;
  std::condition_variable revoked_asked;
  std::vector<Asked> asked;
  std::vector<std::string> listeners_cancelled;
  std::optional<SignInError> refusal;
  ProviderState claude = ProviderState::connected;
  ProviderState codex = ProviderState::needs_sign_in;
  std::int64_t expires_s = 1'900'000'000;
  std::function<bool(std::string_view)> revoked_check;
  std::string revoked_listener;

  template <class F>
  void set(F&& f) {
    std::lock_guard l(lock);
    f(*this);
  }

  ProviderState state(SignInProgram program) override {
    std::lock_guard l(lock);
    return program == SignInProgram::claude ? claude : codex;
  }
  SignInResult<ProviderState> disconnect(SignInProgram program) override {
    std::lock_guard l(lock);
    asked.push_back(
        {"disconnect", "", "", "", "", program == SignInProgram::codex ? "codex" : "claude"});
    if (refusal) return std::unexpected(*refusal);
    return ProviderState::needs_sign_in;
  }
  SignInResult<ProviderAttemptView> begin(SignInProgram program, const SignInOwner& owner,
                                          std::string_view request_id) override {
    return answer("begin", owner, program == SignInProgram::codex ? "codex" : "claude", request_id);
  }
  SignInResult<ProviderAttemptView> attempt(const SignInOwner& owner,
                                            std::string_view id) override {
    return answer("attempt", owner, id, "");
  }
  SignInResult<ProviderAttemptView> cancel(const SignInOwner& owner, std::string_view id) override {
    return answer("cancel", owner, id, "");
  }
  SignInResult<ProviderAttemptView> submit(const SignInOwner& owner, std::string_view id,
                                           std::string_view code) override {
    return answer("submit", owner, id, code);
  }
  void cancel_listener(std::string_view listener) override {
    std::lock_guard l(lock);
    listeners_cancelled.emplace_back(listener);
  }
  void cancel_if_owner_revoked(std::string_view listener,
                               const std::function<bool(std::string_view)>& known) override {
    std::lock_guard l(lock);
    revoked_listener = listener;
    revoked_check = known;
    revoked_asked.notify_all();
  }

 private:
  SignInResult<ProviderAttemptView> answer(std::string call, const SignInOwner& owner,
                                           std::string_view attempt, std::string_view extra) {
    std::lock_guard l(lock);
    asked.push_back({std::move(call), std::string(owner.route_id), std::string(owner.device_id),
                     std::string(owner.listener_id), std::string(attempt), std::string(extra)});
    if (refusal) return std::unexpected(*refusal);
    return ProviderAttemptView{"a1",
                               "claude",
                               "Open the link.",
                               "https://sign.in/x",
                               std::nullopt,
                               serve::AttemptState::waiting_for_code,
                               expires_s};
  }
};

struct Setup {
  std::optional<std::string> route = "route-1";
  bool service = true;
};

struct Remote {
  std::shared_ptr<FakeSignIn> port = std::make_shared<FakeSignIn>();
  std::unique_ptr<TestServer> t;
  std::string token;  // an external client's

  explicit Remote(Setup setup = {}) {
    t = start_server({.mode = Mode::token_file,
                      .client_listener = false,
                      .assets = false,
                      .options = [&](serve::ServeOptions& o) {
                        o.route_id = setup.route;
                        if (setup.service) o.sign_in = port;
                      }});
    token = t->session_token(CredentialScope::external_client);
  }
  CurlResponse call(std::string method, std::string path, std::optional<std::string> body = {},
                    std::optional<std::string> bearer = std::nullopt) const {
    return curl_request(
        {std::move(method),
         t->url(path),
         {"Authorization: Bearer " + bearer.value_or(token), "Content-Type: application/json"},
         std::move(body),
         {}});
  }
  std::vector<Asked> asked() const {
    std::lock_guard l(port->lock);
    return port->asked;
  }
};

constexpr std::string_view kSignInAttempt =
    R"({"id":"a1","connectionId":"claude","state":"waiting_for_code",)"
    R"("authorizationUrl":"https://sign.in/x","expiresAt":"2030-03-17T17:46:40Z",)"
    R"("display":"Open the link."})";
constexpr std::string_view kSignInSignedOut =
    R"({"code":"signed_out","display":"This device is no longer connected. Pair it again."})";

TEST(SignInRoutes, OnlyAnExternalClientReachesThem) {
  Remote r;
  const std::string owner = r.t->saved_token();
  const std::string device = r.t->session_token(CredentialScope::owner, "Tablet");
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/client/v1/connections"},
      {"DELETE", "/client/v1/connections/claude"},
      {"POST", "/client/v1/connections/claude/authorizations"},
      {"GET", "/client/v1/authorizations/a1"},
      {"DELETE", "/client/v1/authorizations/a1"},
      {"POST", "/client/v1/authorizations/a1/code"},
  };
  for (const auto& [method, path] : routes)
    for (const std::string& bearer : {owner, device, std::string("vok_unknown")}) {
      const auto answer = r.call(method, path, std::string("{"), bearer);
      EXPECT_EQ(answer.status, 401) << method << " " << path;
      EXPECT_EQ(answer.body, kSignInSignedOut) << method << " " << path;
    }
  EXPECT_TRUE(r.asked().empty());
}

TEST(SignInRoutes, ConnectionsAreListedAndSignedOut) {
  Remote r;
  EXPECT_EQ(
      r.call("GET", "/client/v1/connections").body,
      R"({"routeId":"route-1","connections":[)"
      R"({"id":"claude","title":"Claude subscription","state":"ready",)"
      R"("display":"Claude subscription is connected."},)"
      R"j({"id":"codex","title":"ChatGPT subscription (Codex)","state":"needs_authorization",)j"
      R"j("display":"Connect ChatGPT subscription (Codex)."}]})j");
  EXPECT_EQ(
      r.call("DELETE", "/client/v1/connections/codex").body,
      R"j({"id":"codex","title":"ChatGPT subscription (Codex)","state":"needs_authorization",)j"
      R"j("display":"Connect ChatGPT subscription (Codex)."})j");
  EXPECT_EQ(
      r.call("DELETE", "/client/v1/connections/Claude").body,
      R"({"code":"connection_missing","display":"That account connection is not available."})");
  r.port->set([](FakeSignIn& p) { p.refusal = SignInError{SignInError::Kind::failed, 0}; });
  const auto failed = r.call("DELETE", "/client/v1/connections/claude");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, R"({"code":"disconnect_failed",)"
                         R"("display":"That account could not be disconnected. Try again."})");
  r.port->set([](FakeSignIn& p) { p.refusal = SignInError{SignInError::Kind::unavailable, 0}; });
  EXPECT_EQ(r.call("DELETE", "/client/v1/connections/claude").status, 503);

  // Without the route id the list is not served and no attempt is found; without the
  // service nothing is.
  const std::string not_here =
      R"({"code":"connection_unavailable","display":"Account connections are not available here."})";
  Remote no_route({.route = std::nullopt, .service = true});
  EXPECT_EQ(no_route.call("GET", "/client/v1/connections").body, not_here);
  EXPECT_EQ(no_route.call("GET", "/client/v1/authorizations/a1").body,
            R"({"code":"authorization_missing","display":"This sign-in is no longer available."})");
  EXPECT_EQ(no_route
                .call("POST", "/client/v1/connections/claude/authorizations",
                      R"({"routeId":"route-1","requestId":"q"})")
                .body.find("route_changed"),
            9u);
  Remote no_service({.route = "route-1", .service = false});
  EXPECT_EQ(no_service.call("GET", "/client/v1/connections").body, not_here);
  EXPECT_EQ(no_service.call("DELETE", "/client/v1/connections/claude").body, not_here);
  EXPECT_EQ(no_service.call("POST", "/client/v1/connections/claude/authorizations", "{}").body,
            not_here);
  EXPECT_EQ(no_service.call("POST", "/client/v1/authorizations/a1/code", "{}").status, 404);
}

TEST(SignInRoutes, AttemptsBelongToTheRouteTheDeviceAndThisServer) {
  Remote r;
  const std::string device = serve::client_device_id(r.token);
  EXPECT_EQ(r.call("POST", "/client/v1/connections/codex/authorizations",
                   R"({"routeId":"route-1","requestId":"r1","extra":true})")
                .body,
            kSignInAttempt);
  EXPECT_EQ(r.call("GET", "/client/v1/authorizations/a1").body, kSignInAttempt);
  EXPECT_EQ(r.call("POST", "/client/v1/authorizations/a1/code", R"({"code":"pasted"})").body,
            kSignInAttempt);
  EXPECT_EQ(r.call("DELETE", "/client/v1/authorizations/a1").body, kSignInAttempt);
  const auto asked = r.asked();
  ASSERT_EQ(asked.size(), 4u);
  const std::string listener = asked[0].listener;
  EXPECT_EQ(listener.size(), 36u);  // a UUID of this server's own
  const std::vector<Asked> expected = {
      {"begin", "route-1", device, listener, "codex", "r1"},
      {"attempt", "route-1", device, listener, "a1", ""},
      {"submit", "route-1", device, listener, "a1", "pasted"},
      {"cancel", "route-1", device, listener, "a1", ""},
  };
  EXPECT_EQ(asked, expected);

  // What the request alone shows is answered before the port is asked.
  EXPECT_EQ(r.call("POST", "/client/v1/connections/claude/authorizations",
                   R"({"routeId":"other","requestId":"r1"})")
                .body,
            R"({"code":"route_changed",)"
            R"("display":"This computer connection changed. Reopen it and try again."})");
  EXPECT_EQ(
      r.call("POST", "/client/v1/connections/claude/authorizations", R"({"routeId":"route-1"})")
          .body,
      R"({"code":"invalid_request","display":"Check the sign-in request and try again."})");
  EXPECT_EQ(r.call("POST", "/client/v1/connections/gemini/authorizations",
                   R"({"routeId":"route-1","requestId":"r1"})")
                .status,
            404);
  EXPECT_EQ(
      r.call("POST", "/client/v1/authorizations/a1/code", "{}").body,
      R"({"code":"invalid_authorization_code","display":"Check the sign-in code and try again."})");
  EXPECT_EQ(r.asked().size(), 4u);
  // A further "/" in the attempt is none of these routes.
  EXPECT_EQ(r.call("GET", "/client/v1/authorizations/a/b").status, 404);

  // An attempt whose expiry cannot be written closes the connection unanswered.
  r.port->set([](FakeSignIn& p) { p.expires_s = 253'402'300'800; });
  EXPECT_EQ(r.call("GET", "/client/v1/authorizations/a1").status, 0);

  // The serving loop asks the port about this server's attempts with the token file.
  std::function<bool(std::string_view)> known;
  {
    std::unique_lock l(r.port->lock);
    r.port->revoked_asked.wait(l, [&] { return bool(r.port->revoked_check); });
    EXPECT_EQ(r.port->revoked_listener, listener);
    known = r.port->revoked_check;
  }
  EXPECT_TRUE(known(device));
  ASSERT_TRUE(r.t->tokens->end(r.token));
  EXPECT_FALSE(known(device));
  // The server's end cancels what its clients began.
  r.t->server.reset();
  std::lock_guard l(r.port->lock);
  EXPECT_EQ(r.port->listeners_cancelled, std::vector<std::string>{listener});
}

TEST(SignInRoutes, EachRefusalHasItsFixedAnswer) {
  Remote r;
  using Kind = SignInError::Kind;
  struct Case {
    Kind kind;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {Kind::invalid_request, 400,
       R"({"code":"invalid_request","display":"Check the sign-in request and try again."})"},
      {Kind::invalid_code, 400,
       R"({"code":"invalid_authorization_code","display":"Check the sign-in code and try again."})"},
      {Kind::missing, 404,
       R"({"code":"authorization_missing","display":"This sign-in is no longer available."})"},
      {Kind::in_progress, 409,
       R"({"code":"authorization_in_progress","display":"Claude is already being connected."})"},
      {Kind::code_used, 409,
       R"({"code":"authorization_code_used","display":"This sign-in code is already being checked."})"},
      {Kind::already_connected, 409,
       R"({"code":"connection_ready","display":"Claude is already connected."})"},
      {Kind::unavailable, 503,
       R"({"code":"connection_unavailable","display":"Claude is not available here."})"},
      {Kind::capacity, 429,
       R"({"code":"authorization_capacity","display":"Too many recent sign-ins. Try again shortly.",)"
       R"("retryAfterSeconds":30})"},
      {Kind::failed, 502,
       R"({"code":"authorization_failed","display":"Claude could not be connected. Try again."})"},
  };
  for (const auto& c : cases) {
    r.port->set([&](FakeSignIn& p) { p.refusal = SignInError{c.kind, 30}; });
    const auto answer = r.call("POST", "/client/v1/connections/codex/authorizations",
                               R"({"routeId":"route-1","requestId":"r1"})");
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.headers.find("Retry-After"), std::string::npos);
  }
}

// Answers no assertion: the account pairing of these listeners is never used to pair.
class NoAssertions final : public serve::AssertionVerifier {
 public:
  std::optional<serve::VerifiedAssertion> verify(std::string_view, std::string_view,
                                                 std::string_view,
                                                 const vok_os::sync::CancelToken&) override {
    return std::nullopt;
  }
};

// The client listener of mobile continuity serves the sign-ins it is given when the account
// pairs its clients: its external clients list the connections under the account's route id,
// its tick asks after revoked owners under its own listener id, and its end cancels that
// listener's attempts. Without account pairing it serves none.
TEST(SignInRoutes, TheClientListenerServesThemWithAccountPairing) {
  auto host = std::make_shared<FakeHost>();
  vok_test::TempDir dir;
  const access::Tokens tokens = access::Tokens::in_store(dir.path());
  auto code = tokens.pair_code_with_scope("Desk", std::chrono::minutes(10), std::chrono::hours(24),
                                          std::nullopt, CredentialScope::external_client);
  ASSERT_TRUE(code);
  auto session = tokens.redeem_as_scope(*code, "Phone", CredentialScope::external_client);
  ASSERT_TRUE(session && *session);
  const std::string token = (*session)->token;
  const auto connections = [&](const serve::ClientServer& server) {
    return curl_request(
        {"GET",
         "http://127.0.0.1:" + std::to_string(server.port()) + "/client/v1/connections",
         {"Authorization: Bearer " + token},
         std::nullopt,
         {}});
  };

  auto port = std::make_shared<FakeSignIn>();
  std::string listener;
  {
    auto pairing =
        serve::AccountPairing::make("route-7", "acct_owner", std::make_shared<NoAssertions>());
    ASSERT_TRUE(pairing) << pairing.error().message();
    serve::ClientListener paired{.address = "127.0.0.1:0", .route_id = std::nullopt};
    paired = std::move(paired).with_account_pairing(std::move(*pairing));
    paired.sign_in = port;
    auto server = std::move(paired).serve(host->served(), tokens);
    ASSERT_TRUE(server) << server.error().message();
    const auto listed = connections(*server);
    EXPECT_EQ(listed.status, 200) << listed.body;
    EXPECT_TRUE(listed.body.starts_with(R"({"routeId":"route-7","connections":[)")) << listed.body;
    std::unique_lock l(port->lock);
    ASSERT_TRUE(port->revoked_asked.wait_for(l, std::chrono::seconds(10),
                                             [&] { return !port->revoked_listener.empty(); }));
    listener = port->revoked_listener;
  }
  {
    std::lock_guard l(port->lock);
    EXPECT_EQ(port->listeners_cancelled, std::vector<std::string>{listener});
  }

  auto alone = std::make_shared<FakeSignIn>();
  serve::ClientListener unpaired{.address = "127.0.0.1:0", .route_id = "route-7"};
  unpaired.sign_in = alone;
  auto server = std::move(unpaired).serve(host->served(), tokens);
  ASSERT_TRUE(server) << server.error().message();
  const auto refused = connections(*server);
  EXPECT_EQ(refused.status, 503) << refused.body;
  std::lock_guard l(alone->lock);
  EXPECT_TRUE(alone->asked.empty());
}

}  // namespace
}  // namespace vok_server::testing
