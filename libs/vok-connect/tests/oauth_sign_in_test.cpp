// The loopback sign-in: the authorization address it builds, and what its port answers to the
// browser (and to anything else on this computer) while it waits.
#include "vok_connect/oauth/sign_in.hpp"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "connect_fixtures.hpp"
#include "vok_net/http/client.hpp"
#include "vok_test/fake_server.hpp"

namespace {

namespace oauth = vok_connect::oauth;
using connect_test::browse;
using vok_os::sync::CancelToken;

// Each test opens a listener on loopback through `oauth::begin`, mostly by way of `started`, and
// then plays the browser against its port. `waiting` blocks in `wait_for_code` on a second thread
// while the test thread sends requests, so the two meet only through the socket and the cancel
// token. The state is made per sign-in, so a test has to read it from the object before it can
// build a link that counts. A request either ends the wait, with a code or an error, or is
// answered while the wait goes on. The last tests run `finish`, which covers wait, exchange and
// time limit in one call.
oauth::SignIn started(std::vector<std::string> scopes = {"a"}) {
  auto p = connect_test::provider("http://127.0.0.1:9");
  auto s = oauth::begin(p, scopes);
  EXPECT_TRUE(s) << s.error().message();
  return std::move(*s);
}

// Waits for the code on another thread.
std::future<vok_connect::ConnectResult<std::string>> waiting(oauth::SignIn& s,
                                                             CancelToken cancel = {}) {
  // The sign-in is captured by reference and the future's destructor blocks until the thread ends,
  // so the `SignIn` must be declared before the future and must outlive it. The token is a copy
  // that shares its state with the caller's: cancelling the caller's ends this wait.
  return std::async(std::launch::async, [&s, cancel] { return s.wait_for_code(cancel); });
}

TEST(OAuthSignIn, TheAuthorizationAddressCarriesPkceAndTheParametersInOrder) {
  auto p = connect_test::provider("http://127.0.0.1:9");
  // The address already has a query, so the built parameters have to follow with "&"; a second "?"
  // would spoil them.
  p.oauth.auth_url = "https://auth.example/o?hd=x";
  // Given out of order on purpose: the address below lists them by name, access_type,
  // include_granted_scopes, prompt.
  p.oauth.params = {
      {"prompt", "consent"}, {"access_type", "offline"}, {"include_granted_scopes", "true"}};
  // "openid" is asked for here but appears once in the address, ahead of "a" and beside an "email"
  // that this call did not name: the scopes passed are added after the ones already set, without
  // repeats.
  auto s = oauth::begin(p, {"a", "openid"});
  ASSERT_TRUE(s);
  EXPECT_TRUE(std::regex_match(s->state(), std::regex("[0-9a-f]{32}")));
  // 64 characters lie within the 43 to 128 that PKCE allows for a verifier.
  EXPECT_TRUE(std::regex_match(s->verifier(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(s->redirect_uri(), fmt::format("http://127.0.0.1:{}/", s->port()));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The hash is taken over the verifier's 64 characters as text, not over the 32 bytes those hex
  // digits would spell.
  SHA256(reinterpret_cast<const unsigned char*>(s->verifier().data()), s->verifier().size(),
         digest);
  const std::string challenge =
      oauth::b64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters; padded base64 would
  // give 44, ending in "=".
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_TRUE(std::regex_match(challenge, std::regex("[A-Za-z0-9_-]{43}")));
  EXPECT_EQ(s->url(),
            fmt::format("https://auth.example/o?hd=x&response_type=code&client_id=lab-client"
                        "&redirect_uri=http%3A%2F%2F127.0.0.1%3A{}%2F&scope=openid+email+a"
                        "&state={}&code_challenge={}&code_challenge_method=S256"
                        "&access_type=offline&include_granted_scopes=true&prompt=consent",
                        s->port(), s->state(), challenge));
}

TEST(OAuthSignIn, ABeginWithoutClientOrAddressBindsNothing) {
  auto p = connect_test::provider("http://127.0.0.1:9");
  p.oauth.client_id = "";
  auto none = oauth::begin(p, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "this build of VOK has no sign-in for Lab");
  EXPECT_TRUE(none.error().is<vok_connect::ConnectError::NotSetUp>());
  // With a client set again, the second `begin` gets past the client check and fails on the
  // address, whose message starts with the field at fault.
  p.oauth.client_id = "c";
  p.oauth.auth_url = "not a url";
  auto bad = oauth::begin(p, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("auth_url: ")) << bad.error().message();
}

TEST(OAuthSignIn, TheRightStateWithACodeEndsTheWaitWithThePage) {
  auto s = started();
  auto code = waiting(s);
  // The code mixes three forms: "/" stands for itself, "+" becomes a space and "%2F" becomes "/",
  // so "4/a+b%2Fc" must arrive as "4/a b/c".
  const std::string page = browse(s.port(), fmt::format("/?code=4/a+b%2Fc&state={}", s.state()));
  ASSERT_EQ(code.get().value(), "4/a b/c");
  EXPECT_EQ(page,
            "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\n"
            "content-length: " +
                std::to_string(oauth::page(oauth::kConnectedPage).size()) +
                "\r\nconnection: close\r\n\r\n" + oauth::page(oauth::kConnectedPage));
  // The page is pinned in full here, since the check above builds its expected text with the same
  // function and would not notice a change in it.
  EXPECT_EQ(oauth::page("Hi"),
            "<!doctype html><meta charset=utf-8><title>VOK</title><body "
            "style=\"font:16px system-ui;margin:4em auto;max-width:32em\"><p>Hi</p></body>");
}

TEST(OAuthSignIn, OtherRequestsAreAnsweredAndTheWaitGoesOn) {
  auto s = started();
  auto code = waiting(s);
  EXPECT_EQ(browse(s.port(), "/favicon.ico"),
            "HTTP/1.1 404 OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: 0\r\n"
            "connection: close\r\n\r\n");
  // A head that never ends is read for its two seconds and taken as it came.
  EXPECT_TRUE(connect_test::http_exchange(s.port(), "GET /x?state=e HTTP/1.1\r\nHost: a")
                  .starts_with("HTTP/1.1 404 OK"));
  // Neither request carried a code or an error, so the wait must still be running, even though the
  // second one had a wrong state.
  EXPECT_EQ(code.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // The path plays no part: "/done" ends the wait as "/" does, because the parameters decide.
  browse(s.port(), fmt::format("/done?code=good&state={}", s.state()));
  EXPECT_EQ(code.get().value(), "good");
}

// A link that is not this sign-in's, or a target that makes no address, ends the wait: the
// first answered with its page, the second closed unanswered.
TEST(OAuthSignIn, AForeignStateOrAnUnreadableTargetEndsTheWait) {
  // An empty `answer` means the connection closes with no reply; an empty `error` means that some
  // message is required but its wording is left open.
  struct Case {
    std::string target;
    std::string answer;
    std::string error;
  };
  // The third row shows that the state is checked before the error: without a state,
  // "access_denied" is not reported as the provider's answer. The last target has no leading
  // slash, and 99999 is above 65535, the largest port number.
  const Case cases[] = {
      {"/?code=x&state=0123", "HTTP/1.1 400 OK\r\n", "the sign-in came back with another state"},
      {"/?code=x", "HTTP/1.1 400 OK\r\n", "the sign-in came back with another state"},
      {"/?error=access_denied", "HTTP/1.1 400 OK\r\n", "the sign-in came back with another state"},
      {":99999/?code=x", "", ""},
  };
  for (const Case& c : cases) {
    // Each case ends its wait, so each needs a sign-in of its own.
    auto s = started();
    CancelToken cancel;
    auto code = waiting(s, cancel);
    const std::string got = browse(s.port(), c.target);
    if (c.answer.empty()) {
      EXPECT_EQ(got, "") << c.target << ": closed without an answer";
    } else {
      EXPECT_TRUE(got.starts_with(c.answer)) << c.target << " got " << got;
      EXPECT_NE(got.find(oauth::kForeignLinkPage), std::string::npos) << c.target;
    }
    // A wait that went on would never end by itself.
    if (code.wait_for(std::chrono::seconds(30)) != std::future_status::ready) cancel.cancel();
    const auto result = code.get();
    ASSERT_FALSE(result) << c.target;
    // Had the wait gone on, the cancel above would have ended it with the kind Cancelled; this
    // check tells that rescue from a wait that ended by itself.
    EXPECT_FALSE(result.error().is<vok_connect::ConnectError::Cancelled>()) << c.target;
    EXPECT_TRUE(result.error().is<vok_connect::ConnectError::Provider>()) << c.target;
    if (!c.error.empty())
      EXPECT_EQ(result.error().message(), c.error) << c.target;
    else
      EXPECT_FALSE(result.error().message().empty()) << c.target;
  }
}

// Only the head's second word is read, whatever the rest holds: a head over 8192 bytes (a
// browser's cookies) is cut there, a connection that sends nothing reads as "/", and a head
// sent in pieces is read until its blank line.
TEST(OAuthSignIn, TheTargetIsTheSecondWordOfTheHeadAsItCame) {
  auto s = started();
  CancelToken cancel;
  auto code = waiting(s, cancel);
  // 9000 characters alone exceed the 8192 that are read, so the blank line after them is never
  // seen and the target has to be taken from a cut head.
  const std::string cookies = "Cookie: " + std::string(9000, 'a') + "\r\n";
  const std::string not_found =
      "HTTP/1.1 404 OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: 0\r\n"
      "connection: close\r\n\r\n";
  // All of these go to the same sign-in one after another, so each must leave the wait running for
  // the next. The last has a foreign state but no code or error, which is why it gets a 404 and
  // not the 400 that ends a wait.
  const std::pair<std::string, std::string> going_on[] = {
      {"", not_found},  // nothing sent: after its two seconds, the target "/"
      {"GET /favicon.ico HTTP/1.1\r\nHost: a\r\n" + cookies + "\r\n", not_found},
      {"GET /?state=0123 HTTP/7\r\na field without its colon\r\n\r\n", "HTTP/1.1 404 OK\r\n"},
  };
  for (const auto& [head, answer] : going_on) {
    const std::string got = connect_test::http_exchange(s.port(), head);
    EXPECT_TRUE(got.starts_with(answer)) << head.substr(0, 80) << " got " << got.substr(0, 80);
  }
  EXPECT_EQ(code.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // The breaks fall inside the method, the target, the version, a field and the closing line end,
  // so a reader that looked for the blank line within one piece would miss it.
  const std::string pieces = connect_test::http_exchange(
      s.port(), {"GE", "T /x?sta", "te=in%20pieces HTTP/1.1\r\nHo", "st: a\r\n", "\r", "\n"});
  EXPECT_TRUE(pieces.starts_with("HTTP/1.1 404 OK\r\n")) << pieces;
  const std::string answer = connect_test::http_exchange(
      s.port(), fmt::format("GET /?code=long&state={} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n",
                            s.state(), cookies));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  // Without this, `get` below would block for good after a wrong answer; cancelled, it yields "(no
  // code)" and the test fails with a message.
  if (!answer.starts_with("HTTP/1.1 200 OK\r\n")) cancel.cancel();  // a wait still going
  EXPECT_EQ(code.get().value_or("(no code)"), "long");
}

TEST(OAuthSignIn, AnErrorWithTheRightStateEndsTheSignIn) {
  // The second round sends a code beside the error: the error wins and the code is not handed out.
  for (std::string_view extra : {"", "code=also&"}) {
    auto s = started();
    auto code = waiting(s);
    const std::string page =
        browse(s.port(), fmt::format("/?{}error=access_denied&state={}", extra, s.state()));
    auto result = code.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "the sign-in was not allowed (access_denied)");
    // A refusal at the provider has the same kind as a cancelled wait, so callers tell the two
    // apart by the message.
    EXPECT_TRUE(result.error().is<vok_connect::ConnectError::Cancelled>());
    EXPECT_NE(page.find(oauth::kNotConnectedPage), std::string::npos);
  }
}

TEST(OAuthSignIn, ADoneAddressGetsASeeOther) {
  auto s = started();
  // Set before the waiting thread starts, since that thread writes the answer that uses it.
  s.set_done_url("https://vok.example/signed-in");
  auto code = waiting(s);
  EXPECT_EQ(browse(s.port(), fmt::format("/?code=c&state={}", s.state())),
            "HTTP/1.1 303 See Other\r\nlocation: https://vok.example/signed-in\r\n"
            "content-length: 0\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(code.get().value(), "c");
}

TEST(OAuthSignIn, FinishingGivesUpAtItsLimitAndClosesThePort) {
  auto s = started();
  // Kept aside because `finish` consumes the sign-in.
  const auto port = s.port();
  vok_net::http::Client client;
  auto t = std::move(s).finish(std::chrono::milliseconds(100), client, CancelToken::never());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "the sign-in was not finished in time");
  // `s` is still in scope here, so the port was closed by `finish` itself and not by the end of
  // the test.
  EXPECT_EQ(browse(port, "/?code=late"), "(refused)");
}

TEST(OAuthSignIn, ACancelledWaitEndsAtOnce) {
  auto s = started();
  CancelToken cancel;
  auto code = waiting(s, cancel);
  // Nothing orders this against the other thread: the cancel may land before `wait_for_code` is
  // entered or during it, and both must end the same way.
  cancel.cancel();
  auto result = code.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "the sign-in was cancelled");
}

TEST(OAuthSignIn, FinishingExchangesTheCodeWithTheVerifier) {
  vok_test::fake::Server provider;
  auto p = connect_test::provider(provider.base());
  p.oauth.client_secret = "shh";
  auto s = oauth::begin(p, {}).value();
  // Port, state and verifier are copied out first: `finish` takes the sign-in over while the
  // browser thread still needs the first two, and the last is compared afterwards.
  const auto port = s.port();
  const std::string state = s.state();
  const std::string verifier = s.verifier();
  provider.reply(vok_test::fake::whole(200, "application/json", R"({"access_token":"at"})"));
  // This may connect before `finish` begins to wait; the port has been open since `begin`.
  auto browser = std::async(std::launch::async, [&] {
    return browse(port, fmt::format("/?state={}&code=the%20code", state));
  });
  vok_net::http::Client client;
  auto t = std::move(s).finish(std::chrono::seconds(20), client, CancelToken::never());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->access_token, "at");
  EXPECT_NE(browser.get().find(oauth::kConnectedPage), std::string::npos);
  // The code is decoded from the link and encoded anew for the form, so "the%20code" goes out as
  // "the+code". The redirect address repeats the one from the sign-in, and the verifier itself is
  // sent, not its hash.
  EXPECT_EQ(provider.requests().at(0).body,
            fmt::format("grant_type=authorization_code&code=the+code&redirect_uri=http%3A%2F%2F"
                        "127.0.0.1%3A{}%2F&client_id=lab-client&code_verifier={}&client_secret=shh",
                        port, verifier));
}

}  // namespace
