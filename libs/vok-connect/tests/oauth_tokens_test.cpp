// Token requests, refresh and revocation against a fake provider on loopback, and identity
// claims read from hand-made tokens.
#include "vok_connect/oauth/tokens.hpp"

#include <gtest/gtest.h>

#include "connect_fixtures.hpp"
#include "vok_net/base64.hpp"
#include "vok_net/http/client.hpp"
#include "vok_test/fake_server.hpp"

namespace {

namespace fake = vok_test::fake;
namespace oauth = vok_connect::oauth;
using vok_connect::ConnectError;
using vok_os::sync::CancelToken;

// Checks token requests, refresh, revocation and claims, the first three over real HTTP to a fake
// server that each test owns through this struct. A test queues the raw reply first and then makes
// the call, which blocks its thread, and afterwards reads what the server recorded. As every
// `Endpoint` has its own server, request 0 is the first one of that test. The claim checks need no
// server: they take a token's text apart directly.
struct Endpoint {
  fake::Server server;
  vok_net::http::Client client;
  // Built from `server.base()`, so `server` has to stay declared above it: members are initialised
  // in the order of declaration.
  vok_connect::catalog::Provider provider = connect_test::provider(server.base());

  vok_connect::ConnectResult<oauth::Tokens> ask(std::string answer) {
    server.reply(std::move(answer));
    return oauth::token_request(client, provider, {{"grant_type", "x"}}, CancelToken::never());
  }
};

std::string json_reply(int status, std::string_view body) {
  return fake::whole(status, "application/json", body);
}

TEST(OAuthTokens, AnswersAreReadByTheTypeOfEachMember) {
  Endpoint e;
  // The reply gives a lifetime but the result holds a point in time, so the clock is read on both
  // sides of the call and the expiry must fall between the two readings plus 3599 seconds.
  const auto before = oauth::Clock::now();
  auto t = e.ask(json_reply(200, R"({"access_token":"at","refresh_token":"rt","expires_in":3599,
                               "scope":"a  b\tc","id_token":"i"})"));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->access_token, "at");
  EXPECT_EQ(t->refresh_token, "rt");
  EXPECT_EQ(t->id_token, "i");
  // Two spaces and a tab part the names in the reply; runs of white space count as one break and
  // leave no empty scope.
  EXPECT_EQ(t->scopes, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(t->expires_at);
  EXPECT_GE(*t->expires_at, before + std::chrono::seconds(3599));
  EXPECT_LE(*t->expires_at, oauth::Clock::now() + std::chrono::seconds(3599));
  // A number in quotes, a fraction, a negative and a value too large for a time: each leaves the
  // expiry unset, and the access token is still accepted. The scope, a number here, likewise reads
  // as none.
  for (std::string_view expires : {R"("3599")", "3599.5", "-1", "1e300"}) {
    auto odd = e.ask(json_reply(
        200, fmt::format(R"({{"access_token":"at","expires_in":{},"scope":7}})", expires)));
    ASSERT_TRUE(odd) << expires;
    EXPECT_EQ(odd->expires_at, std::nullopt) << expires;
    EXPECT_TRUE(odd->scopes.empty());
    EXPECT_EQ(odd->refresh_token, std::nullopt);
  }
  const auto sent = e.server.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/token");
  EXPECT_EQ(sent.headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent.body, "grant_type=x");
}

TEST(OAuthTokens, RefusalsSayWhoRefusedWhyAndWithWhichStatus) {
  Endpoint e;
  // `kind` is the position of the error's alternative, so reordering the alternatives of
  // `ConnectError` changes the numbers in the table.
  struct Case {
    std::string answer;
    std::size_t kind;
    std::string text;
  };
  // The 400 and 401 replies are kind 3; the 503 and the 200 replies without a usable token are
  // kind 2. The description is preferred to the error's code where both are given. The long bodies
  // hold 2 << 20 = 2097152 filler characters in well-formed JSON, so only their size can make them
  // fail.
  const std::vector<Case> cases{
      {json_reply(400, R"({"error":"invalid_grant"})"), 3,
       "Lab refused the sign-in (400 Bad Request): invalid_grant"},
      {json_reply(401, R"({"error":"invalid_client","error_description":"Unknown client."})"), 3,
       "Lab refused the sign-in (401 Unauthorized): Unknown client."},
      {fake::whole(503, "text/plain", ""), 2,
       "Lab refused the sign-in (503 Service Unavailable): no reason given"},
      {fake::whole(200, "text/html", "<html>"), 2, "no access token in the reply"},
      {json_reply(200, R"({"access_token":5})"), 2, "no access token in the reply"},
      // A body over the cap counts as no body at all.
      {json_reply(400, R"({"error":")" + std::string(2 << 20, 'x') + R"("})"), 3,
       "Lab refused the sign-in (400 Bad Request): no reason given"},
      {json_reply(200, R"({"access_token":")" + std::string(2 << 20, 'x') + R"("})"), 2,
       "no access token in the reply"},
  };
  for (const auto& k : cases) {
    auto t = e.ask(k.answer);
    ASSERT_FALSE(t) << k.text;
    EXPECT_EQ(t.error().message(), k.text);
    EXPECT_EQ(t.error().kind().index(), k.kind) << k.text;
  }
}

// A reply whose body breaks off before its length is a reply that could not be read: the
// transport's failure, whatever the status.
TEST(OAuthTokens, ABodyCutShortIsTheTransportsFailure) {
  Endpoint e;
  // The reply promises 100 bytes and sends 9 before it closes. With the 400, this also shows that
  // a broken body is not reported as the provider's refusal.
  for (std::string_view status : {"200 OK", "400 Bad Request"}) {
    auto t =
        e.ask(fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: 100\r\n"
                          "Connection: close\r\n\r\n{{\"access_",
                          status));
    ASSERT_FALSE(t) << status;
    const auto* http = t.error().get<ConnectError::Http>();
    ASSERT_TRUE(http) << status << ": " << t.error().message();
    EXPECT_EQ(http->error.stage, vok_net::http::TransportError::Stage::body) << http->error.text();
    EXPECT_EQ(t.error().message(), http->error.text());
  }
}

TEST(OAuthTokens, ARefreshSendsItsFormOnlyWithAClient) {
  Endpoint e;
  e.provider.oauth.client_secret = "sec";
  e.server.reply(json_reply(200, R"({"access_token":"a2"})"));
  auto t = oauth::refresh(e.client, e.provider, "rt 1", CancelToken::never());
  ASSERT_TRUE(t);
  EXPECT_EQ(e.server.requests().at(0).body,
            "grant_type=refresh_token&refresh_token=rt+1&client_id=lab-client&client_secret=sec");
  // A client id of blanks counts as none, just as an empty one would.
  e.provider.oauth.client_id = " ";
  auto none = oauth::refresh(e.client, e.provider, "rt", CancelToken::never());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no client for Lab");
  EXPECT_EQ(e.server.requests().size(), 1u) << "nothing sent without a client";
}

TEST(OAuthTokens, RevokingAcceptsA400AndNeedsNoEndpoint) {
  Endpoint e;
  // Set so that the exact body below proves the revoke leaves the secret out, unlike the refresh,
  // which sends it.
  e.provider.oauth.client_secret = "never-sent";
  e.server.reply(fake::whole(400, "application/json", "{}"));
  EXPECT_TRUE(oauth::revoke(e.client, e.provider, "rt", CancelToken::never()));
  EXPECT_EQ(e.server.requests().at(0).body, "token=rt&client_id=lab-client");
  // Only the 400 is let through as done; a 401 is reported with its status.
  e.server.reply(fake::whole(401, "application/json", "{}"));
  auto refused = oauth::revoke(e.client, e.provider, "rt", CancelToken::never());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Lab answered 401 Unauthorized to the revoke");
  // With no address to ask, revoking succeeds without a request, so the count below stays at the
  // two already sent.
  e.provider.oauth.revoke_url.reset();
  EXPECT_TRUE(oauth::revoke(e.client, e.provider, "rt", CancelToken::never()));
  EXPECT_EQ(e.server.requests().size(), 2u);
}

TEST(OAuthTokens, ClaimsAreTheTextMembersOfThePayload) {
  const std::string token = connect_test::id_token(R"({"email":"a@b.c","sub":"u1","n":5})");
  EXPECT_EQ(oauth::claim(token, "email"), "a@b.c");
  EXPECT_EQ(oauth::claim(token, "sub"), "u1");
  // The member is there but holds a number, and it reads the same as a missing one.
  EXPECT_EQ(oauth::claim(token, "n"), std::nullopt);
  EXPECT_EQ(oauth::claim(token, "missing"), std::nullopt);
  EXPECT_EQ(oauth::claim("no-dots-here", "sub"), std::nullopt);
  // A payload with its "=" padding still reads.
  const std::string padded = "h." + vok_net::base64(R"({"sub":"pad"})") + ".s";
  // Guards the case itself: the payload is 13 bytes, one more than a multiple of three, so its
  // base64 ends in "==". A payload of 12 or 15 bytes would test nothing here.
  ASSERT_TRUE(padded.find('=') != std::string::npos);
  EXPECT_EQ(oauth::claim(padded, "sub"), "pad");
  // "*" is outside the alphabet, so decoding fails; the next token decodes well but its payload is
  // not JSON. Both give no claim rather than an error.
  EXPECT_EQ(oauth::claim("h.not*base64.s", "sub"), std::nullopt);
  EXPECT_EQ(oauth::claim("h." + oauth::b64("not json") + ".s", "sub"), std::nullopt);
  // Bits set past the last whole byte are not base64url of anything.
  EXPECT_EQ(oauth::claim("h.eyJzdWIiOiJ4In0.s", "sub"), "x");
  // 15 characters carry 90 bits and 11 bytes use 88, which leaves two over. The final "0" stands
  // for 52, with those two bits clear; "1" stands for 53 and sets the lowest, so the token is
  // refused though its whole bytes are the same.
  EXPECT_EQ(oauth::claim("h.eyJzdWIiOiJ4In1.s", "sub"), std::nullopt);
}

}  // namespace
