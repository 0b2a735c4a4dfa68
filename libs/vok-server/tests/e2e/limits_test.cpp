// Connection and stream limits: requests over the limit are refused at once, and open event
// streams never take the slots ordinary requests need.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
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

// The owner's slots, held by eight slow calls: the ninth owner's call waits a second for one
// and is refused, while twenty open streams go on and hold none of them.
TEST(Limits, TheNinthOwnersRequestIsRefusedWhileTwentyStreamsGoOn) {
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
  for (int i = 0; i < 8; ++i) {
    requests.push_back(RawSocket::tcp(t->port()));
    requests.back().send(rpc_request(*t));
  }
  held.wait_for(8);

  RawSocket extra = RawSocket::tcp(t->port());
  extra.send(rpc_request(*t));
  const Response refused = parse_response(extra.read_all());
  EXPECT_EQ(refused.status, "503 Service Unavailable");
  EXPECT_EQ(refused.header("Content-Type"), "text/plain");
  EXPECT_EQ(refused.body, "connection limit reached");
  // Requests of other classes have slots of their own.
  EXPECT_EQ(
      parse_response(t->exchange("GET /health HTTP/1.1\r\n" + t->host_header() + "\r\n")).status,
      "200 OK");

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

// The status line a server wrote on `s` within `limit`, or "" (the connection stays open: a
// slow sender cannot close its side without cutting its body short).
std::string status_of(RawSocket& s, std::chrono::milliseconds limit = 10s) {
  const auto line = s.read_until("\r\n", limit);
  return line ? line->substr(9, line->find("\r\n") - 9) : std::string();
}

// The first of the first `count` sockets to be answered within `limit` (each looked at in
// turn, briefly) and the status it was answered; -1 and "" when none was.
std::pair<int, std::string> first_answered(std::vector<RawSocket>& sockets, std::size_t count,
                                           std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until)
    for (std::size_t i = 0; i < count; ++i)
      if (std::string got = status_of(sockets[i], 20ms); !got.empty())
        return {static_cast<int>(i), std::move(got)};
  return {-1, ""};
}

// Slow bodies without a credential hold the slots of requests without one, an address at most
// half of them, and only for the body's own deadline; the owner's calls never wait for them.
TEST(Limits, SlowBodiesWithoutACredentialHoldOnlyTheirOwnSlotsAndNotForLong) {
  auto t = start_server({.mode = Mode::fixed_token,
                         .client_listener = false,
                         .assets = false,
                         .options = [](serve::ServeOptions& o) {
                           o.body_time_limit = std::chrono::milliseconds(3000);
                         }});
  const std::string slow =
      "POST /session HTTP/1.1\r\n" + t->host_header() + "Content-Length: 1000\r\n\r\n";
  std::vector<RawSocket> holders;
  for (int i = 0; i < 5; ++i) {
    holders.push_back(RawSocket::tcp(t->port()));
    holders.back().send(slow);
  }
  for (int i = 0; i < 4; ++i) {
    holders.push_back(RawSocket::tcp_from("127.0.0.2", t->port()));
    holders.back().send(slow);
  }
  // The owner is served at once, and so is the page's first address, which carries the
  // owner's token: both from the owner's slots.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(parse_response(t->exchange(rpc_request(*t))).status, "200 OK") << i;
  RawSocket link = RawSocket::tcp_from("127.0.0.3", t->port());
  link.send("GET /?token=" + std::string(kFixedToken) + " HTTP/1.1\r\n" + t->host_header() +
            "\r\n");
  EXPECT_NE(status_of(link), "503 Service Unavailable");
  // Beyond its address's share one of the first address's waits a second, then is refused.
  const auto [refused, status] = first_answered(holders, 5, 1500ms);
  ASSERT_GE(refused, 0);
  EXPECT_EQ(status, "503 Service Unavailable");
  EXPECT_TRUE(holders[refused].read_until("connection limit reached"));
  // Every slot for requests without a credential is held now: another address waits a second
  // for one and is refused too.
  RawSocket other = RawSocket::tcp_from("127.0.0.4", t->port());
  other.send("GET /health HTTP/1.1\r\n" + t->host_header() + "\r\n");
  EXPECT_EQ(status_of(other), "503 Service Unavailable");
  // A body that does not come within its deadline gives its slot back with 408.
  int timed_out = 0;
  for (std::size_t i = 0; i < holders.size(); ++i)
    if (static_cast<int>(i) != refused)
      timed_out += status_of(holders[i], 4s) == "408 Request Timeout" ? 1 : 0;
  EXPECT_EQ(timed_out, 8);
  EXPECT_EQ(
      parse_response(t->exchange("GET /health HTTP/1.1\r\n" + t->host_header() + "\r\n")).status,
      "200 OK");
}

// Slow requests without a credential from two addresses, opened again as fast as they are
// refused, and idle connections from the owner's own address: the owner's calls are all
// answered.
TEST(Limits, SlowRequestsWithoutACredentialFromTwoAddressesLeaveTheOwnerServed) {
  auto t = start_server({.mode = Mode::fixed_token,
                         .client_listener = false,
                         .assets = false,
                         .options = [](serve::ServeOptions& o) {
                           o.head_time_limit = std::chrono::milliseconds(1000);
                         }});
  const std::string partial = "POST /session HTTP/1.1\r\n" + t->host_header();
  std::vector<RawSocket> holders;
  for (int i = 0; i < 8; ++i) {
    holders.push_back(RawSocket::tcp_from("127.0.0.2", t->port()));
    holders.back().send(partial);
    holders.push_back(RawSocket::tcp(t->port()));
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
  for (int i = 0; i < 4; ++i) {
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

// Connections that never send their head, many of them from the owner's own address (the
// page and every local program share 127.0.0.1): none of them locks out the page's files or
// the owner's calls, which take the place of the longest idle one; the idle one is told 408.
TEST(Limits, IdleConnectionsFromTheOwnersAddressLockNobodyOut) {
  auto t = start_server();
  std::vector<RawSocket> idle;
  for (int i = 0; i < 60; ++i) idle.push_back(RawSocket::tcp(t->port()));
  // The places are all taken by fresh connections: one more is refused, not dropped.
  RawSocket fresh = RawSocket::tcp(t->port());
  fresh.send("GET /health HTTP/1.1\r\n" + t->host_header() + "\r\n");
  EXPECT_EQ(parse_response(fresh.read_all()).status, "503 Service Unavailable");
  std::this_thread::sleep_for(1100ms);  // the places' age is what is tested
  const std::string health = "GET /health HTTP/1.1\r\n" + t->host_header() + "\r\n";
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(parse_response(t->exchange(health)).status, "200 OK") << i;
    EXPECT_EQ(parse_response(t->exchange(rpc_request(*t))).status, "200 OK") << i;
  }
  int timed_out = 0;
  for (auto& s : idle)
    timed_out += parse_response(s.read_all(100ms)).status == "408 Request Timeout" ? 1 : 0;
  EXPECT_GE(timed_out, 1);
}

// Slow bodies without a credential from the owner's own address (the page and every local
// program share 127.0.0.1) hold every slot its address has for requests without one; the page
// the owner's address opens comes with this run's page key, and the files it asks for next
// carry it and are served from the page's slots, which those connections cannot take.
TEST(Limits, IdleConnectionsWithoutACredentialLeaveThePageItsFiles) {
  auto t = start_server({.mode = Mode::fixed_token,
                         .client_listener = false,
                         .assets = true,
                         .options = [](serve::ServeOptions& o) {
                           o.body_time_limit = std::chrono::milliseconds(20'000);
                         }});
  const std::string slow =
      "POST /session HTTP/1.1\r\n" + t->host_header() + "Content-Length: 1000\r\n\r\n";
  std::vector<RawSocket> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(RawSocket::tcp(t->port()));
    idle.back().send(slow);
  }
  // The four beyond the address's share are refused after their second.
  std::this_thread::sleep_for(1200ms);
  const auto get = [&](std::string_view path, std::string_view cookie) {
    return parse_response(t->exchange(
        "GET " + std::string(path) + " HTTP/1.1\r\n" + t->host_header() +
        (cookie.empty() ? std::string() : "Cookie: " + std::string(cookie) + "\r\n") + "\r\n"));
  };
  const Response page = get("/?token=" + std::string(kFixedToken), "");
  ASSERT_EQ(page.status, "200 OK");
  const auto set = page.header("Set-Cookie");
  ASSERT_TRUE(set);
  const std::string name = "vok-page-" + std::to_string(t->port()) + "=";
  ASSERT_TRUE(set->starts_with(name)) << *set;
  EXPECT_NE(set->find("HttpOnly; SameSite=Strict"), std::string::npos) << *set;
  const std::string key = set->substr(name.size(), set->find(';') - name.size());
  ASSERT_EQ(key.size(), 32u);
  for (int i = 0; i < 5; ++i)
    for (const std::string_view path : {"/worker.js", "/frame.html", "/"})
      EXPECT_EQ(get(path, name + key).status, "200 OK") << path << " " << i;
  // Without the key, or with another, a file waits for the address's share like any request
  // without a credential.
  EXPECT_EQ(get("/worker.js", "").status, "503 Service Unavailable");
  EXPECT_EQ(get("/worker.js", name + std::string(32, '0')).status, "503 Service Unavailable");
  // The key opens nothing: the runtime's calls still want the token.
  const std::string body = R"({"method":"slow"})";
  EXPECT_EQ(parse_response(t->exchange("POST /rpc HTTP/1.1\r\n" + t->host_header() +
                                       "Cookie: " + name + key + "\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body))
                .status,
            "503 Service Unavailable");
}

// Answers to callers without a credential that are never read: each gives its slot back
// once the request's time limit has passed, so readers that stop reading do not keep their
// address's share for long.
TEST(Limits, AnAnswerNobodyReadsGivesItsSlotBack) {
  auto t = start_server({.mode = Mode::fixed_token,
                         .client_listener = false,
                         .assets = true,
                         .options = [](serve::ServeOptions& o) {
                           o.request_time_limit = std::chrono::milliseconds(500);
                         }});
  std::vector<RawSocket> unread;
  for (int i = 0; i < 4; ++i) {  // the address's share
    unread.push_back(RawSocket::tcp(t->port()));
    unread.back().send("GET /big.js HTTP/1.1\r\n" + t->host_header() + "\r\n");
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(
      parse_response(t->exchange("GET /health HTTP/1.1\r\n" + t->host_header() + "\r\n")).status,
      "200 OK");
}

// Many more connections than places, at once: every one beyond the places is answered 503,
// none closed without a byte, and a webhook's is told when to try again.
TEST(Limits, EveryConnectionBeyondThePlacesIsAnswered) {
  auto t = start_server();
  std::vector<RawSocket> idle;
  for (int i = 0; i < 16; ++i) idle.push_back(RawSocket::tcp(t->port()));  // the address's share
  std::vector<RawSocket> beyond;
  for (int i = 0; i < 150; ++i) {
    beyond.push_back(RawSocket::tcp(t->port()));
    beyond.back().send(i % 2 ? "GET /health HTTP/1.1\r\n" + t->host_header() + "\r\n"
                             : "POST /webhooks/v1/wh-1 HTTP/1.1\r\n" + t->host_header() +
                                   "Content-Length: 2\r\n\r\n{}");
  }
  int webhook_told = 0;
  for (std::size_t i = 0; i < beyond.size(); ++i) {
    const Response r = parse_response(beyond[i].read_all());
    EXPECT_NE(r.status, "") << i;
    if (r.status == "429 Too Many Requests" && r.header("Retry-After") == "1") ++webhook_told;
  }
  // Those the event loop answered looked at the path; the rest were answered 503 at once.
  EXPECT_GE(webhook_told, 20);
}

// Heads that never end from four addresses take at most their addresses' share of the places:
// a paired device's calls from another address are all served.
TEST(Limits, SlowHeadsFromFourAddressesLeaveAPairedDeviceServed) {
  auto t = start_server(
      {.mode = Mode::token_file, .client_listener = false, .assets = false, .options = {}});
  const std::string device = t->session_token();
  std::vector<RawSocket> slow;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
    for (int i = 0; i < 24; ++i) {
      slow.push_back(RawSocket::tcp_from(from, t->port()));
      slow.back().send("GET /client/v1/hello HTTP/1.1\r\n" + t->host_header() + "X-Slow: a");
    }
  int served = 0;
  for (int i = 0; i < 99; ++i) {
    RawSocket s = RawSocket::tcp_from("127.0.0.6", t->port());
    s.send("GET /client/v1/hello HTTP/1.1\r\n" + t->host_header() + "Authorization: Bearer " +
           device + "\r\n\r\n");
    served += status_of(s) == "200 OK" ? 1 : 0;
  }
  EXPECT_EQ(served, 99);
}

// A webhook's connections have their own slots, two for one address, and a body deadline: a
// sender beyond them is told to try again, and slow ones never take the pairing's slots.
TEST(Limits, WebhookConnectionsHaveTheirOwnShareAndBodyDeadline) {
  auto t = start_server({.mode = Mode::fixed_token,
                         .client_listener = false,
                         .assets = false,
                         .options = [](serve::ServeOptions& o) {
                           o.body_time_limit = std::chrono::milliseconds(2000);
                         }});
  const std::string slow =
      "POST /webhooks/v1/wh-1 HTTP/1.1\r\n" + t->host_header() + "Content-Length: 1000\r\n\r\n";
  std::vector<RawSocket> slow_ones;
  for (int i = 0; i < 3; ++i) {
    slow_ones.push_back(RawSocket::tcp_from("127.0.0.2", t->port()));
    slow_ones.back().send(slow);
  }
  // One is beyond the address's share: told to try again after the second it waited.
  const auto [told, status] = first_answered(slow_ones, 3, 1500ms);
  ASSERT_GE(told, 0);
  EXPECT_EQ(status, "429 Too Many Requests");
  const auto rest = slow_ones[told].read_until("}");
  ASSERT_TRUE(rest);
  const Response r = parse_response("HTTP/1.1 429 Too Many Requests\r\n" + *rest);
  EXPECT_EQ(r.header("Retry-After"), "1");
  EXPECT_EQ(r.body, R"({"error":"webhook traffic limit reached","retry_after_secs":1})");
  // No admission was asked while the bodies trickle; pairing and others go on.
  EXPECT_EQ(t->host->webhook_admissions.load(), 0);
  EXPECT_EQ(
      parse_response(t->exchange("GET /health HTTP/1.1\r\n" + t->host_header() + "\r\n")).status,
      "200 OK");
  int timed_out = 0;
  for (int i = 0; i < 3; ++i)
    if (i != told) timed_out += status_of(slow_ones[i], 3s) == "408 Request Timeout" ? 1 : 0;
  EXPECT_EQ(timed_out, 2);
  // Another sender is served in full: admitted once its body is in.
  const Response sent = parse_response(t->exchange(
      "POST /webhooks/v1/wh-1 HTTP/1.1\r\n" + t->host_header() + "Content-Length: 2\r\n\r\n{}"));
  EXPECT_EQ(sent.status, "503 Service Unavailable");  // the fake host serves no webhooks
  EXPECT_EQ(t->host->webhook_admissions.load(), 1);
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
