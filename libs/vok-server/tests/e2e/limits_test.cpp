// Connection and stream limits: requests over the limit are refused at once, and open event
// streams never take the slots ordinary requests need.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "server_fixture.hpp"

namespace vok_server::testing {
namespace {

namespace json = vok_core::json;

// Host calls that wait until released (or cancelled), counting how many wait.
struct HeldCalls {
  std::mutex m;
  std::condition_variable cv;
  int waiting = 0;
  bool released = false;

  FakeHost::Answer answer() {
    return [this](std::string_view, const json::Value&, const vok_os::sync::CancelToken& cancel)
               -> vok_core::Expected<json::Value, HostError> {
      std::unique_lock lock(m);
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [&] { return released || cancel.cancelled(); });
      return json::Value("done");
    };
  }
  void wait_for(int n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return waiting >= n; });
  }
  void release() {
    {
      std::lock_guard lock(m);
      released = true;
    }
    cv.notify_all();
  }
};

std::string rpc_request(const TestServer& t) {
  const std::string body = R"({"method":"slow"})";
  return "POST /rpc HTTP/1.1\r\n" + t.host_header() + "x-vok-token: " + std::string(kFixedToken) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(Limits, SeventeenthRequestIsRefusedWhileTwentyStreamsGoOn) {
  auto t = start_server();
  std::vector<RawSocket> streams;
  for (int i = 0; i < 20; ++i) {
    streams.push_back(RawSocket::tcp(t->port()));
    streams.back().send("GET /events HTTP/1.1\r\n" + t->host_header() +
                        "x-vok-token: " + std::string(kFixedToken) + "\r\n\r\n");
    ASSERT_TRUE(streams.back().read_until(": ready\n\n")) << i;
  }

  HeldCalls held;
  t->host->answer(held.answer());
  std::vector<RawSocket> requests;
  for (int i = 0; i < 16; ++i) {
    requests.push_back(RawSocket::tcp(t->port()));
    requests.back().send(rpc_request(*t));
  }
  held.wait_for(16);

  RawSocket extra = RawSocket::tcp(t->port());
  extra.send(rpc_request(*t));
  const Response refused = parse_response(extra.read_all());
  EXPECT_EQ(refused.status, "503 Service Unavailable");
  EXPECT_EQ(refused.header("Content-Type"), "text/plain");
  EXPECT_EQ(refused.body, "connection limit reached");

  t->host->emit({{"kind", "x"}});
  for (auto& s : streams) {
    const auto got = s.read_until("\"kind\":\"x\"}\n\n");
    EXPECT_TRUE(got) << s.pending();
  }

  held.release();
  for (auto& r : requests)
    EXPECT_EQ(parse_response(r.read_all()).body, R"({"ok":true,"result":"done"})");
  // The slots are free again.
  EXPECT_EQ(parse_response(t->exchange(rpc_request(*t))).status, "200 OK");
}

TEST(Limits, OneAddressTakesHalfTheSlotsAndTheOwnersRequestsGoThrough) {
  auto t = start_server();
  HeldCalls held;
  // Slow bodies: each holds its connection until the request time limit.
  const std::string slow =
      "POST /session HTTP/1.1\r\n" + t->host_header() + "Content-Length: 1000\r\n\r\n";
  std::vector<RawSocket> holders;
  for (int i = 0; i < 8; ++i) {
    holders.push_back(RawSocket::tcp(t->port()));
    holders.back().send(slow);
  }
  // Beyond its share the address is served only with the owner's token.
  RawSocket beyond = RawSocket::tcp(t->port());
  beyond.send(slow);
  const Response refused = parse_response(beyond.read_all());
  EXPECT_EQ(refused.status, "503 Service Unavailable");
  EXPECT_EQ(refused.body, "connection limit reached");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(parse_response(t->exchange(rpc_request(*t))).status, "200 OK") << i;

  // Another address, with a credential, takes the rest of the shared slots; the slot kept for
  // the owner remains.
  const std::string slow_owner = "POST /rpc HTTP/1.1\r\n" + t->host_header() +
                                 "x-vok-token: " + std::string(kFixedToken) +
                                 "\r\nContent-Length: 1000\r\n\r\n";
  for (int i = 0; i < 7; ++i) {
    holders.push_back(RawSocket::tcp_from("127.0.0.2", t->port()));
    holders.back().send(slow_owner);
  }
  RawSocket other = RawSocket::tcp_from("127.0.0.2", t->port());
  other.send(slow);
  EXPECT_EQ(parse_response(other.read_all()).status, "503 Service Unavailable");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(parse_response(t->exchange(rpc_request(*t))).status, "200 OK") << i;
  // Every slot held: the next connection is refused, whoever it is.
  t->host->answer(held.answer());
  RawSocket owner = RawSocket::tcp(t->port());
  owner.send(rpc_request(*t));
  held.wait_for(1);
  EXPECT_EQ(parse_response(t->exchange(rpc_request(*t))).status, "503 Service Unavailable");
  held.release();
  EXPECT_EQ(parse_response(owner.read_all()).body, R"({"ok":true,"result":"done"})");
}

// Slow requests without a credential from two addresses, opened again as fast as they are
// refused: they hold at most half the slots, never the one kept for the owner, and the
// owner's calls are all answered.
TEST(Limits, SlowRequestsWithoutACredentialFromTwoAddressesLeaveTheOwnerServed) {
  auto t = start_server();
  const std::string partial = "POST /session HTTP/1.1\r\n" + t->host_header();
  std::vector<RawSocket> holders;
  for (int i = 0; i < 8; ++i) {
    holders.push_back(RawSocket::tcp_from("127.0.0.2", t->port()));
    holders.back().send(partial);
  }
  std::atomic<bool> done{false};
  std::thread other([&] {
    std::deque<RawSocket> open;
    while (!done) {
      while (open.size() < 8) {
        open.push_back(RawSocket::tcp_from("127.0.0.3", t->port()));
        open.back().send(partial);
      }
      // The first one refused is opened again.
      open.front().read_all();
      open.pop_front();
    }
  });
  int answered = 0;
  for (int i = 0; i < 100; ++i)
    answered += parse_response(t->exchange(rpc_request(*t))).status == "200 OK" ? 1 : 0;
  done = true;
  other.join();
  EXPECT_EQ(answered, 100);
}

// The whole head has its own limit, shorter than the request's: bytes dribbled in do not
// keep a connection (and its slot) for the request's whole time.
TEST(Limits, TheWholeHeadMustArriveWithinItsLimit) {
  auto t = start_server({.mode = Mode::fixed_token,
                         .client_listener = false,
                         .assets = false,
                         .options = [](serve::ServeOptions& o) {
                           o.request_time_limit = std::chrono::seconds(30);
                           o.head_time_limit = std::chrono::milliseconds(300);
                         }});
  RawSocket s = RawSocket::tcp(t->port());
  s.send("GET /health HTTP/1.1\r\n" + t->host_header());
  std::string answer;
  for (int i = 0; i < 50 && answer.empty(); ++i) {
    s.send("X-Slow: a\r\n");
    answer = s.read_all(100ms);
  }
  EXPECT_EQ(parse_response(answer).status, "408 Request Timeout");
}

// A page loads its files over several connections, each closed once answered; the next one
// may come in before the last one's slot is given back. It waits for its address's share
// rather than being refused.
TEST(Limits, AConnectionBeyondItsAddressShareWaitsForOneToComeBack) {
  auto t = start_server();
  const std::string slow =
      "POST /session HTTP/1.1\r\n" + t->host_header() + "Content-Length: 1000\r\n\r\n";
  std::vector<RawSocket> holders;
  for (int i = 0; i < 8; ++i) {
    holders.push_back(RawSocket::tcp(t->port()));
    holders.back().send(slow);
  }
  RawSocket next = RawSocket::tcp(t->port());
  next.send("GET /health HTTP/1.1\r\n" + t->host_header() + "\r\n");
  // Nothing outside the server shows that it took the connection in: give it a moment.
  std::this_thread::sleep_for(100ms);
  holders.front().close();  // its answer (a cut-short body) gives its share back
  EXPECT_EQ(parse_response(next.read_all()).status, "200 OK");
}

TEST(Limits, StreamsHaveALimitOfTheirOwn) {
  auto t = start_server({.mode = Mode::fixed_token,
                         .client_listener = false,
                         .assets = false,
                         .options = [](serve::ServeOptions& o) { o.stream_limit = 2; }});
  const std::string open = "GET /events HTTP/1.1\r\n" + t->host_header() +
                           "x-vok-token: " + std::string(kFixedToken) + "\r\n\r\n";
  RawSocket a = RawSocket::tcp(t->port());
  a.send(open);
  ASSERT_TRUE(a.read_until(": ready\n\n"));
  RawSocket b = RawSocket::tcp(t->port());
  b.send(open);
  ASSERT_TRUE(b.read_until(": ready\n\n"));
  const Response third = parse_response(t->exchange(open));
  EXPECT_EQ(third.status, "503 Service Unavailable");
  EXPECT_EQ(third.body, "stream limit reached");
  // A stream whose client leaves gives its slot back: once its subscription is gone (within a
  // tick), the slot follows as its task ends.
  a.close();
  t->host->wait_for_subscriptions(1);
  bool reopened = false;
  for (int attempt = 0; attempt < 100 && !reopened; ++attempt) {
    RawSocket c = RawSocket::tcp(t->port());
    c.send(open);
    reopened = c.read_until(": ready\n\n", 1s).has_value();
    if (!reopened) std::this_thread::sleep_for(10ms);  // the task is just returning
  }
  EXPECT_TRUE(reopened);
}

TEST(Limits, ClientListenerDropsTheThirtyThirdSilently) {
  auto t = start_server(
      {.mode = Mode::token_file, .client_listener = true, .assets = false, .options = {}});
  std::vector<RawSocket> idle;
  for (int i = 0; i < 32; ++i) idle.push_back(RawSocket::tcp(t->port()));
  // Each holds its slot while its request has not arrived; they are accepted in order.
  RawSocket extra = RawSocket::tcp(t->port());
  extra.send("GET /health HTTP/1.1\r\n" + t->host_header() + "\r\n");
  EXPECT_EQ(extra.read_all(), "");
  idle[0].send("GET /health HTTP/1.1\r\n" + t->host_header() + "\r\n");
  EXPECT_EQ(parse_response(idle[0].read_all()).status, "200 OK");
}

}  // namespace
}  // namespace vok_server::testing
