// The HTTP client's public-only policy against fixture servers in a network namespace of
// the test's own: public addresses are reached; loopback, private and link-local ones,
// local names, names that resolve there, IPv6 forms that carry such an IPv4 address and
// redirects to any of them are refused without a connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "vok_net/http/client.hpp"
#include "vok_net/public_only.hpp"
#include "vok_net/url.hpp"
#include "web_fixture_server.hpp"

namespace vok_net::http {
namespace {

using nettest::FixtureServer;
using vok_os::sync::CancelToken;

// The suite below takes this function as its template argument and so serves these routes to its
// tests. The fixture comes by reference because the stalled route calls back into it from its
// handler, long after this function has returned.
void routes(httplib::Server& s, FixtureServer& fixture) {
  s.Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello", "text/html");
  });
  // Counts down one step per request: /redirect/2 leads to /redirect/1, then to /redirect/0, which
  // answers "done". A start at n therefore costs n redirects and n + 1 requests, which the hit
  // counts below rely on.
  s.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("done", "text/plain");
      return;
    }
    res.status = 302;
    // The target is relative, so a client that follows it has to resolve it against the address it
    // just asked.
    res.set_header("Location", fmt::format("/redirect/{}", n - 1));
  });
  // Redirects to whatever the query names, so a test can aim the client at a refused address from
  // a page it may reach.
  s.Get("/to", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", req.get_param_value("u"));
  });
  // Echoes two request headers around a bar. An absent header reads as an empty string, so a
  // request with neither of them gives just "|".
  s.Get("/agent", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("User-Agent") + "|" + req.get_header_value("X-Test"),
                    "text/plain");
  });
  // The size matters: the cap test reads with a limit one byte below these 100,000 bytes.
  s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100'000, 'b'), "text/plain");
  });
  // Holds the request before any part of the answer is set, which gives the cancellation and
  // timeout tests a request that has been sent and is still unanswered.
  s.Get("/stall", [&fixture](const httplib::Request&, httplib::Response& res) {
    fixture.hold();
    res.set_content("late", "text/plain");
  });
  s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("posted " + req.body, "text/plain");
  });
}

class WebClient : public nettest::ServerSuite<routes> {
 protected:
  // The body of a GET, or the plain text of its failure.
  static std::string fetch(const Client& client, std::string url) {
    // A failed send and a failed body read both come back as "failed: ..." text, so a test can
    // compare one string whichever step went wrong.
    auto response = client.send(Request{.url = std::move(url)}, CancelToken::never());
    if (!response) return "failed: " + plain_error(response.error());
    // The cap of 1,048,576 bytes is well above the largest body served here, so it does not cut a
    // fetch short.
    auto body = response->read_all(1 << 20);
    if (!body) return "failed: " + plain_error(body.error());
    return fmt::format("{} {}", response->status(), *body);
  }
};

TEST_F(WebClient, ReachesPublicAddressesAndNames) {
  const Client client = public_client();
  EXPECT_EQ(fetch(client, "http://203.0.113.5/page"), "200 hello");
  EXPECT_EQ(fetch(client, "http://public.test/page"), "200 hello");
  // A mapped IPv6 form of a public IPv4 address is public.
  EXPECT_EQ(fetch(client, "http://[::ffff:203.0.113.5]/page"), "200 hello");
}

TEST_F(WebClient, RefusesLocalAndPrivateAddressesWithoutConnecting) {
  const Client client = public_client();
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1/page", "127.0.0.1"},
      {"http://2130706433/page", "127.0.0.1"},
      {"http://[::1]/page", "[::1]"},
      {"http://localhost/page", "localhost"},
      {"http://loopback.test/page", "loopback.test"},
      {"http://private.test/page", "private.test"},
      {"http://10.1.2.3/page", "10.1.2.3"},
      {"http://192.168.1.1/page", "192.168.1.1"},
      {"http://172.16.0.1/page", "172.16.0.1"},
      {"http://169.254.1.1/page", "169.254.1.1"},
      {"http://[::ffff:127.0.0.1]/page", "[::ffff:7f00:1]"},
      {"http://[::ffff:10.1.2.3]/page", "[::ffff:a01:203]"},
      {"http://mapped.test/page", "mapped.test"},
      {"http://[64:ff9b::7f00:1]/page", "[64:ff9b::7f00:1]"},
      {"http://[2002:7f00:1::1]/page", "[2002:7f00:1::1]"},
  };
  for (const auto& [url, host] : cases) {
    EXPECT_EQ(fetch(client, url),
              fmt::format("failed: error sending request: could not connect: refused: {} is this "
                          "machine or a private network",
                          host))
        << url;
  }
  // The error text alone would not show that nothing was sent; the empty hit list shows that no
  // request reached the fixture server.
  EXPECT_TRUE(server_->hits().empty());
}

// The client passes over the refused addresses of a name instead of refusing the name as a whole.
// check_public, tested further down, is stricter with the same name.
TEST_F(WebClient, ANameWithPublicAndPrivateAddressesIsReachedAtThePublicOne) {
  const Client client = public_client();
  EXPECT_EQ(fetch(client, "http://mixed.test/page"), "200 hello");
  EXPECT_EQ(fetch(client, "http://mixed6.test/page"), "200 hello");
  // The address the request arrived on is the proof here, since the page would read the same from
  // any address of the server.
  for (const auto& hit : server_->hits()) EXPECT_EQ(hit.local_addr, "203.0.113.5");
}

TEST_F(WebClient, FollowsSevenRedirectsAndNoMore) {
  const Client client = public_client();
  auto response =
      client.send(Request{.url = "http://203.0.113.5/redirect/7"}, CancelToken::never());
  ASSERT_TRUE(response) << plain_error(response.error());
  EXPECT_EQ(response->url(), "http://203.0.113.5/redirect/0");
  EXPECT_EQ(fetch(client, "http://203.0.113.5/redirect/8"),
            "failed: error following redirect: too many redirects");
  // Both chains cost eight requests. The first asks for 7 down to 0; the second asks for 8 down to
  // 1 and stops when that eighth answer would need an eighth redirect.
  EXPECT_EQ(server_->hits().size(), 8u + 8u);
}

// A target written as an address is refused while the redirect is followed, before a new request
// begins. A name tells nothing until it is resolved, so its refusal carries the text of a failed
// connection.
TEST_F(WebClient, RedirectTargetsAreChecked) {
  const Client client = public_client();
  EXPECT_EQ(fetch(client, "http://203.0.113.5/to?u=http://192.168.1.1/page"),
            "failed: error following redirect: refused: 192.168.1.1 is this machine or a "
            "private network");
  EXPECT_EQ(fetch(client, "http://203.0.113.5/to?u=http://[::1]/page"),
            "failed: error following redirect: refused: [::1] is this machine or a private "
            "network");
  // A name that resolves privately fails at its connection instead.
  EXPECT_EQ(fetch(client, "http://203.0.113.5/to?u=http://loopback.test/page"),
            "failed: error sending request: could not connect: refused: loopback.test is this "
            "machine or a private network");
  // The scheme of a target is checked as well, so a redirect cannot lead from the web to a local
  // file.
  EXPECT_EQ(fetch(client, "http://203.0.113.5/to?u=file:///etc/passwd"),
            "failed: error following redirect: URL scheme is not allowed");
  // The requests for the redirecting pages themselves do arrive, so the hit list is not empty
  // here; what counts is that they came in on the public address and no other.
  for (const auto& hit : server_->hits()) EXPECT_EQ(hit.local_addr, "203.0.113.5") << hit.path;
}

TEST_F(WebClient, ARedirectToAnotherSiteEndsThere) {
  const Client client = public_client();
  auto response = client.send(Request{.url = "http://203.0.113.5/to?u=http://other.test/page"},
                              CancelToken::never());
  ASSERT_TRUE(response) << plain_error(response.error());
  EXPECT_EQ(response->url(), "http://other.test/page");
  EXPECT_EQ(response->status(), 200);
}

TEST_F(WebClient, WithoutRedirectsTheAnswerIsReturnedAsItIs) {
  // The redirects option is left at its default, which hands a 302 back to the caller even under
  // the public-only policy.
  const Client client(ClientOptions{.addresses = Addresses::public_only});
  auto response =
      client.send(Request{.url = "http://203.0.113.5/redirect/1"}, CancelToken::never());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 302);
  // The server sent the name as "Location"; finding it in capitals shows that header lookup
  // ignores case.
  EXPECT_EQ(response->header("LOCATION"), "/redirect/0");
  // This client refuses the plain http scheme itself, for a page that public_client fetches
  // without trouble.
  EXPECT_EQ(fetch(public_client_no_redirect(), "http://203.0.113.5/page"),
            "failed: builder error: URL scheme is not allowed");
}

TEST_F(WebClient, SendsOnlyTheCallersIdentificationAndIgnoresProxySettings) {
  // A proxy from the environment would make the connection in the client's place.
  ::setenv("http_proxy", "http://127.0.0.1:9/", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9/", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9/", 1);
  // The client is both built and used while the variables are set, so reading them at either
  // moment would make the test fail.
  const Client client = public_client();
  auto response = client.send(Request{.url = "http://203.0.113.5/agent",
                                      .headers = {{"user-agent", "UA"}, {"x-test", "1"}}},
                              CancelToken::never());
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  // The variables belong to the whole process and are cleared before this check: a failed ASSERT
  // returns from the test at once and would leave them set for later tests.
  ASSERT_TRUE(response) << plain_error(response.error());
  EXPECT_EQ(*response->read_all(100), "UA|1");
  // With no headers given, both halves are empty: the client adds no User-Agent of its own.
  EXPECT_EQ(fetch(client, "http://203.0.113.5/agent"), "200 |");
}

TEST_F(WebClient, BodiesAreReadPieceByPieceAndCapped) {
  const Client client = public_client();
  auto response = client.send(Request{.url = "http://203.0.113.5/big"}, CancelToken::never());
  ASSERT_TRUE(response);
  // One byte less than the body. Sending has already succeeded by now, so the limit shows up as an
  // error of the read and not of the request.
  auto capped = response->read_all(99'999);
  ASSERT_FALSE(capped);
  EXPECT_EQ(plain_error(capped.error()),
            "error reading response body: the body is larger than 99999 bytes");
  // A new request with a larger cap gets the whole body, so the failed read before it did not
  // spoil the client.
  EXPECT_EQ(fetch(client, "http://203.0.113.5/big"), "200 " + std::string(100'000, 'b'));
}

TEST_F(WebClient, CancellationEndsAWaitingRequest) {
  const Client client = public_client();
  const CancelToken cancel;
  // Cancels from a second thread because send blocks this one. The thread is declared after the
  // token it refers to, so it is destroyed, and thereby joined, before the token goes.
  std::jthread canceller([&] {
    // Waiting until the server holds the request makes sure the cancellation hits one in flight
    // rather than one not yet sent.
    server_->wait_held();
    cancel.cancel();
  });
  auto response = client.send(Request{.url = "http://203.0.113.5/stall"}, cancel);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().stage, TransportError::Stage::cancelled);
  EXPECT_EQ(plain_error(response.error()), "error sending request: request cancelled");
}

TEST_F(WebClient, TheWholeRequestTimesOut) {
  // This limit covers the request as a whole, unlike the idle limit tested below, which measures
  // silence on the connection.
  const Client client(ClientOptions{.timeout = std::chrono::milliseconds(200),
                                    .addresses = Addresses::public_only,
                                    .redirects = Redirects::followed});
  auto response = client.send(Request{.url = "http://203.0.113.5/stall"}, CancelToken::never());
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().timeout);
  // Just the beginning of the text is compared; the flag above is what tells a timeout from other
  // failures.
  EXPECT_TRUE(plain_error(response.error()).starts_with("error sending request: "))
      << plain_error(response.error());
}

TEST_F(WebClient, ResolutionFailuresAreTransportErrors) {
  auto response = public_client().send(Request{.url = "http://nosuch.test/"}, CancelToken::never());
  ASSERT_FALSE(response);
  // A name that does not resolve counts as a failure to connect, not as a stage of its own.
  EXPECT_EQ(response.error().stage, TransportError::Stage::connect);
  EXPECT_EQ(response.error().message, "error sending request for url (http://nosuch.test/)");
  // Text that is no URL fails before there is anything to connect to, and the parser's reason
  // becomes the cause.
  EXPECT_EQ(fetch(public_client(), "not a url"), "failed: builder error: Bad scheme");
}

// The public-only policy and the following of redirects both have to be asked for: with default
// options loopback answers and a 302 comes back as it is.
TEST_F(WebClient, TheDefaultOptionsReachAnyAddressAndReturnRedirects) {
  const Client client;
  auto posted = client.send(Request{.method = Method::post,
                                    .url = "http://127.0.0.1/echo",
                                    .headers = {{"content-type", "text/plain"}},
                                    .body = "ping"},
                            CancelToken::never());
  ASSERT_TRUE(posted) << posted.error().text();
  EXPECT_EQ(posted->status(), 200);
  EXPECT_EQ(*posted->read_all(), "posted ping");
  auto redirect = client.send(Request{.url = "http://127.0.0.1/redirect/1"}, CancelToken::never());
  ASSERT_TRUE(redirect) << redirect.error().text();
  EXPECT_EQ(redirect->status(), 302);
  // Since nothing was followed, the reported address is still the requested one.
  EXPECT_EQ(redirect->url(), "http://127.0.0.1/redirect/1");
}

TEST_F(WebClient, AnIdleConnectionTimesOut) {
  // Sets the idle limit alone. The connection is made and the request held, so the silence is
  // reported at the exchange stage and not at connect.
  const Client client(ClientOptions{.idle_timeout = std::chrono::milliseconds(200)});
  auto response = client.send(Request{.url = "http://127.0.0.1/stall"}, CancelToken::never());
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().timeout);
  EXPECT_EQ(response.error().stage, TransportError::Stage::exchange);
  EXPECT_EQ(response.error().text(),
            "error sending request for url (http://127.0.0.1/stall): operation timed out: "
            "nothing received for 200 ms");
}

// check_public judges a URL without fetching it. It answers with an error that has a message for
// display and a kind for code to branch on.
TEST_F(WebClient, CheckPublic) {
  const auto never = CancelToken::never();
  // Turns the result into one comparable string. The parsed URL is dereferenced unchecked, so the
  // texts passed in must be valid URLs.
  auto check = [&](const char* url) -> std::string {
    auto r = check_public(*Url::parse(url), never);
    return r ? "ok" : r.error().message();
  };
  EXPECT_EQ(check("http://public.test/"), "ok");
  EXPECT_EQ(check("https://203.0.113.5/"), "ok");
  // One private address among public ones is enough to refuse.
  EXPECT_EQ(check("http://mixed.test/"),
            "refused: mixed.test is this machine or a private network");
  // The message names the host without its port.
  EXPECT_EQ(check("http://localhost:3000/"),
            "refused: localhost is this machine or a private network");
  // What follows the host is the resolver's own wording, so the comparison stops at the prefix.
  EXPECT_TRUE(check("http://nosuch.test/").starts_with("nosuch.test: "))
      << check("http://nosuch.test/");
  // The kinds tell a refusal from a failed or cancelled lookup.
  EXPECT_EQ(check_public(*Url::parse("http://localhost/"), never).error().kind(),
            PublicOnlyError::Kind::refused);
  EXPECT_EQ(check_public(*Url::parse("http://nosuch.test/"), never).error().kind(),
            PublicOnlyError::Kind::lookup_failed);
  const Lookup stopping = [](std::string_view, std::uint16_t,
                             const CancelToken&) -> PublicOnlyResult<std::vector<IpAddress>> {
    return std::unexpected(PublicOnlyError::cancelled());
  };
  auto stopped = check_public(*Url::parse("http://public.test/"), never, stopping);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), PublicOnlyError::Kind::cancelled);
  // The lookup's error knows no host; check_public puts the name in front and keeps the kind.
  EXPECT_EQ(stopped.error().message(), "public.test: lookup cancelled");
}

}  // namespace
}  // namespace vok_net::http
