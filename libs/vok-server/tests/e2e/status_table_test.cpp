// The answers of request reading and of the shared checks, as raw requests against a live
// server: every answer's exact head and body.
#include <gtest/gtest.h>

#include "server_fixture.hpp"

namespace vok_server::testing {
namespace {

constexpr std::string_view kPagePolicy =
    "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self' "
    "'unsafe-inline'; img-src 'self' data: blob: https:; media-src 'self' data: blob:; font-src "
    "'self' data:; connect-src 'self' ipc: http://ipc.localhost; frame-src 'self' blob: data: "
    "https: http:; worker-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action "
    "'self'; frame-ancestors 'none'\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: "
    "nosniff\r\n";

std::string answer(std::string_view status, std::string_view type, std::string_view body,
                   std::string_view extra = "") {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n" +
         std::string(kPagePolicy) + std::string(extra) + "Connection: close\r\n\r\n" +
         std::string(body);
}

struct Row {
  std::string name;
  std::string request;  // "{HOST}" stands for the Host line
  bool half_close = false;
  std::string expected;
};

void run_table(TestServer& t, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    std::string request = row.request;
    if (const auto at = request.find("{HOST}"); at != std::string::npos)
      request.replace(at, 6, t.host_header());
    RawSocket s = RawSocket::tcp(t.port());
    s.send(request);
    if (row.half_close) s.half_close();
    EXPECT_EQ(s.read_all(), row.expected) << row.name;
  }
}

// The body's length through the listener: lengths that disagree, or that are no decimal
// length, are answered 400 before anything is read or called, whichever comes first; the
// same length twice is one length.
TEST(StatusTable, ALengthThatIsNotOneDecimalLengthIsRefused) {
  auto t = start_server({.mode = Mode::fixed_token,
                         .client_listener = false,
                         .assets = false,
                         .options = [](serve::ServeOptions& o) {
                           o.request_time_limit = std::chrono::milliseconds(2000);
                         }});
  const std::string body = R"({"method":"hello","p":"01234"})";
  ASSERT_EQ(body.size(), 30u);
  const auto call = [&](std::string_view lengths) {
    RawSocket s = RawSocket::tcp(t->port());
    s.send("POST /rpc HTTP/1.1\r\n" + t->host_header() + "x-vok-token: " +
           std::string(kFixedToken) + "\r\n" + std::string(lengths) + "\r\n" + body);
    return s.read_all(5s);
  };
  const std::string refused = answer("400 Bad Request", "text/plain", "400 Bad Request");
  const std::pair<std::string_view, bool> rows[] = {
      {"Content-Length: 30\r\n", true},
      {"Content-Length: 30\r\nContent-Length: 30\r\n", true},
      {"Content-Length: 30, 30\r\n", true},
      {"Content-Length: 30\r\nContent-Length: 70000\r\n", false},
      {"Content-Length: 70000\r\nContent-Length: 30\r\n", false},
      {"content-length: 30\r\nCONTENT-LENGTH: 29\r\n", false},
      {"Content-Length: 30, 70000\r\n", false},
      {"Content-Length: thirty\r\n", false},
      {"Content-Length: 30abc\r\n", false},
      {"Content-Length: -30\r\n", false},
      {"Content-Length: 18446744073709551646\r\n", false},
  };
  for (const auto& [lengths, served] : rows) {
    const std::string got = call(lengths);
    if (served) {
      EXPECT_EQ(parse_response(got).body, R"({"ok":true,"result":{"method":"hello","params":{}}})")
          << lengths;
    } else {
      EXPECT_EQ(got, refused) << lengths;
    }
  }
  EXPECT_EQ(t->host->calls().size(), 3u);
}

TEST(StatusTable, ReadingFailuresAndSharedChecks) {
  auto t = start_server({.mode = Mode::fixed_token,
                         .client_listener = false,
                         .assets = false,
                         .options = [](serve::ServeOptions& o) {
                           o.request_time_limit = std::chrono::milliseconds(300);
                         }});
  t->host->admit_webhooks = false;
  const std::string port = std::to_string(t->port());
  const std::vector<Row> rows = {
      {"time limit", "GET / HTTP/1.1\r\n{HOST}", false,
       answer("408 Request Timeout", "text/plain", "request timeout")},
      {"a webhook body over its limit is refused before any admission",
       "POST /webhooks/v1/r HTTP/1.1\r\n{HOST}Content-Length: 65537\r\n\r\n", false,
       answer("413 Payload Too Large", "text/plain", "413 Payload Too Large")},
      {"body over the limit", "POST /rpc HTTP/1.1\r\n{HOST}Content-Length: 33554433\r\n\r\n", false,
       answer("413 Payload Too Large", "text/plain", "413 Payload Too Large")},
      {"head over the limit", std::string(65537, 'a'), false,
       answer("431 Request Header Fields Too Large", "text/plain",
              "431 Request Header Fields Too Large")},
      // Whole, one byte over, its terminator in the read that passes the limit.
      {"a whole head over the limit",
       "GET /health HTTP/1.1\r\n{HOST}X-Pad: " +
           std::string(65'537 - 29 - t->host_header().size(), 'b') + "\r\n\r\n",
       false,
       answer("431 Request Header Fields Too Large", "text/plain",
              "431 Request Header Fields Too Large")},
      {"closed before the head ended", "GET / HTTP/1.1\r\n{HOST}", true,
       answer("400 Bad Request", "text/plain", "400 Bad Request")},
      {"body shorter than its length",
       "POST /session HTTP/1.1\r\n{HOST}Content-Length: 10\r\n\r\nhalf", true,
       answer("400 Bad Request", "text/plain", "400 Bad Request")},
      // A route taken without a credential takes a small body, refused before it is read.
      {"a large body for a route without a credential",
       "POST /session HTTP/1.1\r\n{HOST}Content-Length: 16385\r\n\r\n", false,
       answer("413 Payload Too Large", "text/plain", "413 Payload Too Large")},
      // "/rpc" without a credential is answered from its head: the body is never read.
      {"rpc without a token answered before its body",
       "POST /rpc HTTP/1.1\r\n{HOST}Content-Length: 33554432\r\n\r\n", false,
       answer("401 Unauthorized", "text/plain", "token")},
      {"empty request line", "\r\n{HOST}\r\n", false,
       answer("405 Method Not Allowed", "text/plain", "")},
      {"HEAD reaches no route", "HEAD / HTTP/1.1\r\n{HOST}\r\n", false,
       answer("405 Method Not Allowed", "text/plain", "")},
      {"unknown POST", "POST /nowhere HTTP/1.1\r\n{HOST}\r\n", false,
       answer("405 Method Not Allowed", "text/plain", "")},
      {"lower-case method", "get /health HTTP/1.1\r\n{HOST}\r\n", false,
       answer("405 Method Not Allowed", "text/plain", "")},
      {"other port", "GET /health HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", false,
       answer("421 Misdirected Request", "text/plain", "wrong host")},
      {"IPv6 loopback name", "GET /health HTTP/1.1\r\nHost: [::1]:" + port + "\r\n\r\n", false,
       answer("421 Misdirected Request", "text/plain", "wrong host")},
      {"no host", "GET /health HTTP/1.1\r\n\r\n", false,
       answer("421 Misdirected Request", "text/plain", "wrong host")},
      {"page without assets", "GET /index.html HTTP/1.1\r\n{HOST}\r\n", false,
       answer("404 Not Found", "text/plain", "not found")},
      {"rpc without token", "POST /rpc HTTP/1.1\r\n{HOST}Content-Length: 2\r\n\r\n{}", false,
       answer("401 Unauthorized", "text/plain", "token")},
      {"token in the address is no token",
       "POST /rpc?token=" + std::string(kFixedToken) + " HTTP/1.1\r\n{HOST}\r\n", false,
       answer("401 Unauthorized", "text/plain", "token")},
      {"webhook admission comes before the method check",
       "GET /webhooks/v1/r HTTP/1.1\r\n{HOST}\r\n", false,
       answer("429 Too Many Requests", "application/json",
              R"({"error":"webhook traffic limit reached","retry_after_secs":1})",
              "Retry-After: 1\r\n")},
      {"health", "GET /health HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", false,
       answer("200 OK", "application/json", R"({"ok":true,"version":"0.55.0"})")},
  };
  run_table(*t, rows);

  t->host->admit_webhooks = true;
  run_table(*t, {{"webhook other method", "GET /webhooks/v1/r HTTP/1.1\r\n{HOST}\r\n", false,
                  answer("405 Method Not Allowed", "application/json",
                         R"({"error":"Use a signed POST request"})")},
                 {"webhook with a query", "POST /webhooks/v1/r?x=1 HTTP/1.1\r\n{HOST}\r\n", false,
                  answer("400 Bad Request", "application/json",
                         R"({"error":"Webhook parameters belong in signed inputs"})")},
                 {"webhook delivery", "POST /webhooks/v1/r HTTP/1.1\r\n{HOST}\r\n", false,
                  answer("503 Service Unavailable", "application/json",
                         R"({"error":"Webhook is temporarily unavailable"})")}});

  // The host's 429s: its traffic limit tells the sender when to try again, an automation's
  // admission limit (an hourly budget) does not.
  for (const bool traffic : {true, false}) {
    const std::string body = traffic ? R"({"error":"webhook traffic limit reached"})"
                                     : R"({"error":"Admission limit reached"})";
    t->host->webhook_reply = [&]() -> vok_core::Expected<WebhookReply, HostError> {
      return WebhookReply{
          .status = "429 Too Many Requests", .body = body, .traffic_limited = traffic};
    };
    run_table(*t, {{traffic ? "host's traffic limit" : "automation's admission limit",
                    "POST /webhooks/v1/r HTTP/1.1\r\n{HOST}\r\n", false,
                    answer("429 Too Many Requests", "application/json", body,
                           traffic ? "Retry-After: 1\r\n" : "")}});
  }
}

// In token-file mode the Host header decides nothing: another computer names this one by its
// LAN address, and a front door or a public origin by its own name.
TEST(StatusTable, TokenFileHostsAndOrigins) {
  auto t = start_server(
      {.mode = Mode::token_file, .client_listener = false, .assets = false, .options = {}});
  const std::string session = t->session_token(access::CredentialScope::owner);
  const std::string port = std::to_string(t->port());
  const std::string cookie = "Cookie: vok-session-" + port + "=" + session + "\r\n";
  // An rpc request with the session cookie, its extra header lines and its body.
  auto rpc = [&](const std::string& extra, const std::string& body) {
    return "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + cookie + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::vector<Row> rows = {
      {"a session opened through a front door's name",
       "POST /session HTTP/1.1\r\nHost: desk.example\r\nOrigin: https://desk.example\r\n"
       "Content-Length: 15\r\n\r\n{\"code\":\"none\"}",
       false,
       answer("401 Unauthorized", "application/json",
              R"({"ok":false,"error":"link","entry":null})")},
      {"pairing codes asked for from another computer",
       "POST /pair HTTP/1.1\r\nHost: 192.168.1.5:" + port + "\r\n\r\n", false,
       answer("401 Unauthorized", "text/plain", "token")},
      {"cookie with another origin", rpc("Origin: http://evil.example\r\n", R"({"method":"x"})"),
       false, answer("403 Forbidden", "text/plain", "origin")},
      {"POST /session always checks the origin",
       "POST /session HTTP/1.1\r\n{HOST}Content-Length: 2\r\n\r\n{}", false,
       answer("403 Forbidden", "text/plain", "origin")},
      {"client pairing needs no origin, only a JSON body",
       "POST /client/v1/pair HTTP/1.1\r\n{HOST}Content-Type: application/json\r\n"
       "Content-Length: 2\r\n\r\n{}",
       false,
       answer("400 Bad Request", "application/json",
              R"({"code":"invalid_request","display":"Check the pairing address and code."})")},
      {"client pairing from a page (an origin)",
       "POST /client/v1/pair HTTP/1.1\r\n{HOST}Origin: http://evil.example\r\n"
       "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
       false,
       answer("403 Forbidden", "application/json",
              R"({"code":"browser_request","display":"Pair from the device's own app, not from )"
              R"(a web page."})")},
      {"client pairing with a form body",
       "POST /client/v1/pair HTTP/1.1\r\n{HOST}Content-Type: text/plain\r\n"
       "Content-Length: 2\r\n\r\n{}",
       false,
       answer("415 Unsupported Media Type", "application/json",
              R"({"code":"invalid_request","display":"Send the pairing request as )"
              R"(application/json."})")},
  };
  run_table(*t, rows);

  // Any host name or address, any port, and none at all.
  const std::vector<std::string> hosts = {"Host: localhost:" + port + "\r\n",
                                          "Host: LOCALHOST\r\n",
                                          "Host: 127.0.0.2:9\r\n",
                                          "Host: [::1]:" + port + "\r\n",
                                          "Host: 192.168.1.5:" + port + "\r\n",
                                          "Host: desk.example\r\n",
                                          "Host: Front.Example:443\r\n",
                                          ""};
  for (const auto& host : hosts) {
    const auto r = parse_response(t->exchange("GET /health HTTP/1.1\r\n" + host + "\r\n"));
    EXPECT_EQ(r.status, "200 OK") << host;
  }
  // Same-origin by the fetch site when no Origin header comes.
  const auto same =
      parse_response(t->exchange(rpc("Sec-Fetch-Site: same-origin\r\n", R"({"method":"hello"})")));
  EXPECT_EQ(same.status, "200 OK");
  const auto matching = parse_response(
      t->exchange(rpc("Origin: http://127.0.0.1:" + port + "\r\n", R"({"method":"hello"})")));
  EXPECT_EQ(matching.status, "200 OK");
}

TEST(StatusTable, ClientListenerPathsAndLimits) {
  auto t = start_server(
      {.mode = Mode::token_file, .client_listener = true, .assets = true, .options = {}});
  const std::vector<Row> rows = {
      {"manifest", "GET /manifest.webmanifest HTTP/1.1\r\n{HOST}\r\n", false,
       answer("404 Not Found", "text/plain", "not found")},
      {"page stream", "GET /events HTTP/1.1\r\n{HOST}\r\n", false,
       answer("404 Not Found", "text/plain", "not found")},
      {"rpc", "POST /rpc HTTP/1.1\r\n{HOST}\r\n", false,
       answer("404 Not Found", "text/plain", "not found")},
      {"pairing body over its limit",
       "POST /client/v1/pair HTTP/1.1\r\n{HOST}Content-Length: 16385\r\n\r\n", false,
       answer("413 Payload Too Large", "text/plain", "413 Payload Too Large")},
      {"other client body over its limit",
       "POST /client/v1/mutations HTTP/1.1\r\n{HOST}Content-Length: 1048577\r\n\r\n", false,
       answer("413 Payload Too Large", "text/plain", "413 Payload Too Large")},
      {"health", "GET /health HTTP/1.1\r\n{HOST}\r\n", false,
       answer("200 OK", "application/json", R"({"ok":true,"version":"0.55.0"})")},
      // Through a public origin in front of it, its requests name that origin's host.
      {"a webhook through the public origin",
       "POST /webhooks/v1/r HTTP/1.1\r\nHost: phone.example.org\r\n\r\n", false,
       answer("503 Service Unavailable", "application/json",
              R"({"error":"Webhook is temporarily unavailable"})")},
      {"a phone through the public origin",
       "GET /client/v1/hello HTTP/1.1\r\nHost: phone.example.org\r\n\r\n", false,
       answer("401 Unauthorized", "application/json",
              R"({"code":"signed_out","display":"This device is no longer connected. Pair it )"
              R"(again."})")},
  };
  run_table(*t, rows);
}

}  // namespace
}  // namespace vok_server::testing
