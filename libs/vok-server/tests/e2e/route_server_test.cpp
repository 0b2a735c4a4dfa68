// Another component's routes on the server's stack: the reading answers of the runtime
// server (time limits, the head limit, lengths, cut requests) hold for them, exact to the
// byte; a request is answered from its head, its body unread; connections beyond the pool
// wait, then are refused.
#include "vok_server/serve/route_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client.hpp"

namespace vok_server::testing {
namespace {

using serve::Reply;
using serve::Request;

// The server's own answer as it writes it (the page policy lines).
std::string plain_answer(std::string_view status, std::string_view body) {
  // The expected bytes come from the reply's own serialisation, so a comparison covers the whole
  // head with its length and policy lines, not just the status and the body.
  serve::Reply reply = serve::plain(status, std::string(body));
  return reply.bytes();
}

// What the routes below answer: the method, path, query, a header and the body they saw.
Reply echo(const Request& request) {
  // A missing x-a shows as "-" and an unread body as "{}", so each row can tell an absent value
  // from one that was seen.
  Reply reply = serve::respond_with(serve::status::ok, "text/plain", "X-Own: 1\r\n",
                                    request.method + " " + request.path + " ?" + request.query +
                                        " [" + std::string(request.header("x-a").value_or("-")) +
                                        "] {" + request.body + "}");
  // With its own policy the reply goes out without the page policy lines, and the exact head
  // expected in the test below depends on that.
  reply.policy = serve::Policy::own;
  return reply;
}

// Port 0 lets the system choose a free port, so callers must take the real one from server.port().
serve::RouteServer start_routes(serve::RouteOptions options) {
  auto listener = serve::Listener::bind("127.0.0.1:0", false, true);
  EXPECT_TRUE(listener) << listener.error().message();
  auto server = serve::RouteServer::start(std::move(*listener), std::move(options));
  EXPECT_TRUE(server) << server.error().message();
  return std::move(*server);
}

TEST(RouteServer, ReadingAnswersAreTheServersOwn) {
  // Both time limits are well under a second, so the row that never finishes its head gets its
  // answer quickly.
  auto server = start_routes({.answer = echo,
                              .connections = 4,
                              .head_limit = 8192,
                              .request_time_limit = std::chrono::milliseconds(600),
                              .head_time_limit = std::chrono::milliseconds(300)});
  EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(server.port()) + "/");
  const std::string served_head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nX-Own: 1\r\nConnection: close\r\n\r\n";
  // The "{}" in the head is a placeholder that is filled before the body is appended, because the
  // echoed body contains "{}" too. For the first row the body "GET /a/b ?c=d [one] {}" has 22
  // bytes, so the head says Content-Length: 22.
  const auto served = [&](std::string body) {
    std::string head = served_head;
    head.replace(head.find("{}"), 2, std::to_string(body.size()));
    return head + body;
  };
  struct Row {
    std::string name;
    std::string request;
    bool half_close = false;
    std::string expected;
  };
  // The first row also shows that header names match in any case and that values are trimmed:
  // "x-A:  one " is echoed as [one]. In the padded row the request line takes 17 bytes and "X-Pad:
  // " 7, hence the 24: the head is already 8193 bytes long, one over the limit, before its closing
  // line ends. The last two rows send the same bytes and differ only in whether the sending side
  // is closed, which turns a 408 into a 400.
  const std::vector<Row> rows = {
      {"a route", "GET /a/b?c=d HTTP/1.1\r\nx-A:  one \r\n\r\n", false,
       served("GET /a/b ?c=d [one] {}")},
      {"a body is never read", "POST /p HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", false,
       served("POST /p ? [-] {}")},
      {"the same length twice is one",
       "POST /p HTTP/1.1\r\nContent-Length: 4\r\n"
       "Content-Length: 4\r\n\r\nbody",
       false, served("POST /p ? [-] {}")},
      {"two lengths", "POST /p HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nbody",
       false, plain_answer("400 Bad Request", "400 Bad Request")},
      {"no decimal length", "POST /p HTTP/1.1\r\nContent-Length: -4\r\n\r\n", false,
       plain_answer("400 Bad Request", "400 Bad Request")},
      {"a body over the limit", "POST /p HTTP/1.1\r\nContent-Length: 16385\r\n\r\n", false,
       plain_answer("413 Payload Too Large", "413 Payload Too Large")},
      {"a head over its limit", std::string(8193, 'x'), false,
       plain_answer("431 Request Header Fields Too Large", "431 Request Header Fields Too Large")},
      {"a whole head over its limit",
       "GET /a HTTP/1.1\r\nX-Pad: " + std::string(8193 - 24, 'x') + "\r\n\r\n", false,
       plain_answer("431 Request Header Fields Too Large", "431 Request Header Fields Too Large")},
      {"a slow head", "GET /a HTTP/1.1\r\n", false,
       plain_answer("408 Request Timeout", "request timeout")},
      {"closed before the head ended", "GET /a HTTP/1.1\r\n", true,
       plain_answer("400 Bad Request", "400 Bad Request")},
  };
  // Each row needs a connection of its own, since the replies carry Connection: close and read_all
  // takes everything up to that close.
  for (const auto& row : rows) {
    RawSocket s = RawSocket::tcp(server.port());
    s.send(row.request);
    if (row.half_close) s.half_close();
    EXPECT_EQ(s.read_all(), row.expected) << row.name;
  }
}

TEST(RouteServer, ConnectionsBeyondThePoolWaitThenAreRefused) {
  // Both atomics are declared before the server, so they outlive it; the route holds references to
  // them and reads them while the server runs.
  std::atomic<bool> release{false};
  std::atomic<int> entered{0};
  auto server = start_routes({.answer =
                                  [&](const Request&) {
                                    ++entered;
                                    while (!release.load())
                                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                    return serve::plain(serve::status::ok, "done");
                                  },
                              .connections = 1});
  RawSocket held = RawSocket::tcp(server.port());
  // The test goes on only when the route has been entered, so this connection surely holds the
  // single slot before the others arrive.
  held.send("GET / HTTP/1.1\r\n\r\n");
  while (entered.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // One more may wait for the slot (refused after its second), the other is refused at once.
  RawSocket waiting = RawSocket::tcp(server.port());
  waiting.send("GET / HTTP/1.1\r\n\r\n");
  RawSocket beyond = RawSocket::tcp(server.port());
  beyond.send("GET / HTTP/1.1\r\n\r\n");
  const std::string refused = plain_answer("503 Service Unavailable", "connection limit reached");
  // Both refusals are read before the route is released. Released earlier, the slot would come
  // free and the waiting connection could be served instead of refused.
  EXPECT_EQ(beyond.read_all(), refused);
  EXPECT_EQ(waiting.read_all(), refused);
  release.store(true);
  EXPECT_EQ(held.read_all(), plain_answer("200 OK", "done"));
  // A count of one shows that the two refused requests did not reach the route at all.
  EXPECT_EQ(entered.load(), 1);
}

TEST(RouteServer, RefusesToStartWithoutRoutes) {
  // The listener binds properly, so the error can come only from the empty options, which have no
  // answer function.
  auto listener = serve::Listener::bind("127.0.0.1:0", false, true);
  ASSERT_TRUE(listener);
  EXPECT_EQ(serve::RouteServer::start(std::move(*listener), {}).error().message(),
            "a route server needs routes");
}

}  // namespace
}  // namespace vok_server::testing
