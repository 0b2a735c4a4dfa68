// Connection and stream limits: requests over the limit are refused at once, and open event
// streams never take the slots ordinary requests need.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
// the owner's calls, however fresh they are; each idle one beyond the address's share of slow
// heads is told 408.
TEST(Limits, IdleConnectionsFromTheOwnersAddressLockNobodyOut) {
  auto t = start_server();
  std::vector<RawSocket> idle;
  for (int i = 0; i < 60; ++i) idle.push_back(RawSocket::tcp(t->port()));
  RawSocket fresh = RawSocket::tcp(t->port());
  fresh.send("GET /health HTTP/1.1\r\n" + t->host_header() + "\r\n");
  EXPECT_EQ(parse_response(fresh.read_all()).status, "200 OK");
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

// Many more connections than places, at once: every one beyond the places is answered, none
// closed without a byte. Slow bodies hold the
// address's slots of requests without a credential and of webhooks, so the rest of those wait
// within their pool's bound or are answered at once (slow heads would give their places up).
TEST(Limits, EveryConnectionBeyondThePlacesIsAnswered) {
  auto t = start_server();
  std::vector<RawSocket> idle;
  for (int i = 0; i < 16; ++i) idle.push_back(RawSocket::tcp(t->port()));  // the address's share
  for (int i = 0; i < 4; ++i) {  // the address's share of the slots without a credential
    idle.push_back(RawSocket::tcp(t->port()));
    idle.back().send("POST /session HTTP/1.1\r\n" + t->host_header() +
                     "Content-Length: 1000\r\n\r\n");
  }
  for (int i = 0; i < 2; ++i) {  // the address's share of the webhook slots
    idle.push_back(RawSocket::tcp(t->port()));
    idle.back().send("POST /webhooks/v1/wh-1 HTTP/1.1\r\n" + t->host_header() +
                     "Content-Length: 1000\r\n\r\n");
  }
  std::vector<RawSocket> beyond;
  for (int i = 0; i < 250; ++i) {
    beyond.push_back(RawSocket::tcp(t->port()));
    beyond.back().send(i % 2 ? "GET /health HTTP/1.1\r\n" + t->host_header() + "\r\n"
                             : "POST /webhooks/v1/wh-1 HTTP/1.1\r\n" + t->host_header() +
                                   "Content-Length: 2\r\n\r\n{}");
  }
  for (std::size_t i = 0; i < beyond.size(); ++i)
    EXPECT_NE(parse_response(beyond[i].read_all()).status, "") << i;
}

// With every place held, the next connection is told the connection limit was reached,
// whatever it asks for: a webhook's too.
TEST(Limits, AConnectionBeyondTheHeldPlacesIsToldTheLimitWasReached) {
  auto t = start_server({.mode = Mode::fixed_token,
                         .client_listener = false,
                         .assets = false,
                         .options = [](serve::ServeOptions& o) { o.held_places = 2; }});
  std::vector<RawSocket> held;
  for (int i = 0; i < 2; ++i) held.push_back(RawSocket::tcp(t->port()));
  for (const std::string& request :
       {"POST /webhooks/v1/wh-1 HTTP/1.1\r\n" + t->host_header() + "Content-Length: 2\r\n\r\n{}",
        "GET /health HTTP/1.1\r\n" + t->host_header() + "\r\n"}) {
    RawSocket beyond = RawSocket::tcp(t->port());
    beyond.send(request);
    const Response r = parse_response(beyond.read_all());
    EXPECT_EQ(r.status, "503 Service Unavailable") << request;
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(r.body, "connection limit reached");
    EXPECT_FALSE(r.header("Retry-After"));
  }
  EXPECT_EQ(t->host->webhook_admissions.load(), 0);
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

// A connection from the loopback address `from` that has sent `bytes`; -1 when it could not
// be made.
int open_sending(const std::string& from, std::uint16_t port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

// Connections whose heads never end, 64 from each of `addresses`: half of them send part of a
// request line and stop, the other half send a byte every 100 ms; each one the server lets go
// is opened again at once. Runs on a thread of its own until it goes.
class SlowHeads {
 public:
  SlowHeads(std::uint16_t port, std::vector<std::string> addresses) : addresses_(addresses) {
    worker_ =
        std::jthread([this, port, addresses = std::move(addresses)] { run(port, addresses); });
  }
  ~SlowHeads() {
    done_ = true;
    worker_.join();
  }
  // Waits until the server has let `each` heads of every address go with "408 Request
  // Timeout": it has read them, counted them slow and given their places to newer ones.
  void wait_let_go(std::size_t each) {
    std::unique_lock lock(mutex_);
    let_go_.wait(lock, [&] {
      return std::ranges::all_of(addresses_, [&](const std::string& from) {
        const auto it = timed_out_.find(from);
        return it != timed_out_.end() && it->second >= each;
      });
    });
  }

 private:
  static constexpr int kEach = 64;
  struct Held {
    int fd = -1;
    bool trickles = false;
    std::string from;
  };

  static int open_from(const std::string& from, std::uint16_t port) {
    return open_sending(from, port, "POST /rpc HTTP/1.1\r\nX-Slow: ");
  }

  void run(std::uint16_t port, const std::vector<std::string>& addresses) {
    std::vector<Held> held;
    for (const auto& from : addresses)
      for (int i = 0; i < kEach; ++i)
        held.push_back({.fd = -1, .trickles = i % 2 == 1, .from = from});
    auto trickle_at = Clock::now();
    while (!done_) {
      for (Held& h : held)
        if (h.fd < 0) h.fd = open_from(h.from, port);
      const bool trickle = Clock::now() >= trickle_at;
      if (trickle) trickle_at = Clock::now() + 100ms;
      std::vector<pollfd> polled;
      for (Held& h : held) {
        if (h.fd < 0) continue;
        if (trickle && h.trickles) (void)!::send(h.fd, "a", 1, MSG_NOSIGNAL);
        polled.push_back({h.fd, POLLIN, 0});
      }
      ::poll(polled.data(), polled.size(), 20);
      // An answer (408 or 503) or the end: the connection goes and is opened again.
      for (const pollfd& p : polled)
        if (p.revents != 0)
          for (Held& h : held)
            if (h.fd == p.fd) {
              constexpr std::string_view kTimedOut = "HTTP/1.1 408";
              std::array<char, kTimedOut.size()> line{};
              if (::recv(h.fd, line.data(), line.size(), MSG_DONTWAIT) ==
                      static_cast<ssize_t>(line.size()) &&
                  std::string_view(line.data(), line.size()) == kTimedOut) {
                std::lock_guard lock(mutex_);
                ++timed_out_[h.from];
                let_go_.notify_all();
              }
              ::close(h.fd);
              h.fd = -1;
            }
    }
    for (Held& h : held)
      if (h.fd >= 0) ::close(h.fd);
  }

  std::atomic<bool> done_{false};
  std::vector<std::string> addresses_;
  std::mutex mutex_;
  std::condition_variable let_go_;
  std::map<std::string, std::size_t> timed_out_;  // heads let go with a 408, by address
  std::jthread worker_;
};

// The owner's page opened with `token`, then twenty of its calls and its files with the
// page's cookie: every one answered 200.
void expect_owner_served(TestServer& t, const std::string& token) {
  const std::string body = R"({"method":"hello"})";
  const std::string call = "POST /rpc HTTP/1.1\r\n" + t.host_header() + "Authorization: Bearer " +
                           token + "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body;
  const auto get = [&](std::string_view target, std::string_view cookie) {
    return parse_response(t.exchange(
        "GET " + std::string(target) + " HTTP/1.1\r\n" + t.host_header() +
        (cookie.empty() ? std::string() : "Cookie: " + std::string(cookie) + "\r\n") + "\r\n"));
  };
  const Response page = get("/?token=" + token, "");
  ASSERT_EQ(page.status, "200 OK");
  const auto set = page.header("Set-Cookie");
  ASSERT_TRUE(set);
  const std::string cookie = set->substr(0, set->find(';'));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(parse_response(t.exchange(call)).status, "200 OK") << i;
    for (const std::string_view path : {"/worker.js", "/frame.html", "/"})
      EXPECT_EQ(get(path, cookie).status, "200 OK") << path << " " << i;
  }
}

// Slow and trickling heads, 64 from the owner's own address and 64 from each of four others,
// kept open as fast as the server lets them go: the owner's page, its files and its calls
// are all served, with the fixed token and with the token file's saved token.
TEST(Limits, SlowAndTricklingHeadsFromFiveAddressesLeaveTheOwnerServed) {
  for (const Mode mode : {Mode::fixed_token, Mode::token_file}) {
    SCOPED_TRACE(mode == Mode::fixed_token ? "fixed token" : "token file");
    auto t = start_server({.mode = mode, .client_listener = false, .assets = true, .options = {}});
    const std::string token =
        mode == Mode::fixed_token ? std::string(kFixedToken) : t->saved_token();
    SlowHeads slow(t->port(), {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"});
    // Every head of every address is in and the server gives their places to newer ones: as
    // many of each address let go as it keeps open.
    slow.wait_let_go(64);
    ASSERT_NO_FATAL_FAILURE(expect_owner_served(*t, token));
  }
}

// Whole requests without a credential, `each` open at once from each of `addresses`, every
// one opened again as soon as it is answered (or closed). Runs on a thread of its own until it
// goes.
class WholeRequests {
 public:
  WholeRequests(std::uint16_t port, std::string request, std::vector<std::string> addresses,
                int each) {
    worker_ =
        std::jthread([this, port, request = std::move(request), addresses = std::move(addresses),
                      each] { run(port, request, addresses, each); });
  }
  ~WholeRequests() {
    done_ = true;
    worker_.join();
  }
  std::size_t opened() const { return opened_.load(); }

 private:
  struct Held {
    int fd = -1;
    std::string from;
  };

  void run(std::uint16_t port, const std::string& request,
           const std::vector<std::string>& addresses, int each) {
    std::vector<Held> held;
    for (const auto& from : addresses)
      for (int i = 0; i < each; ++i) held.push_back({.fd = -1, .from = from});
    while (!done_) {
      for (Held& h : held)
        if (h.fd < 0 && (h.fd = open_sending(h.from, port, request)) >= 0) ++opened_;
      std::vector<pollfd> polled;
      for (const Held& h : held)
        if (h.fd >= 0) polled.push_back({h.fd, POLLIN, 0});
      ::poll(polled.data(), polled.size(), 20);
      for (const pollfd& p : polled)
        if (p.revents != 0)
          for (Held& h : held)
            if (h.fd == p.fd) {
              ::close(h.fd);
              h.fd = -1;
            }
    }
    for (Held& h : held)
      if (h.fd >= 0) ::close(h.fd);
  }

  std::atomic<bool> done_{false};
  std::atomic<std::size_t> opened_{0};
  std::jthread worker_;
};

// Whole requests without a credential flood in from five addresses, 24 open at once from each
// and each opened again as soon as it is answered, while slow bodies without a credential hold
// every slot such requests have: the owner's page, its files and its calls are all served.
// With the server's own places a flood's whole heads may hold every one of them before their
// connections are read (on a server short of CPU); held places stand for that here, every one
// of them taken by a connection without a credential that never gives it up (it sends
// nothing, or a head it never ends), so that nothing but a credential lets the owner in.
TEST(Limits, AFloodOfWholeRequestsWithoutACredentialLeavesTheOwnerServed) {
  static constexpr std::size_t kPlaces = 96;
  struct Case {
    Mode mode;
    bool held;  // every place held
  };
  for (const Case c : {Case{Mode::fixed_token, false}, Case{Mode::token_file, false},
                       Case{Mode::fixed_token, true}, Case{Mode::token_file, true}}) {
    SCOPED_TRACE(std::string(c.mode == Mode::fixed_token ? "fixed token" : "token file") +
                 (c.held ? ", every place held" : ", the server's own places"));
    auto t = start_server({.mode = c.mode,
                           .client_listener = false,
                           .assets = true,
                           .options = [held = c.held](serve::ServeOptions& o) {
                             o.body_time_limit = std::chrono::milliseconds(60'000);
                             if (held) o.held_places = kPlaces;
                           }});
    const std::string token =
        c.mode == Mode::fixed_token ? std::string(kFixedToken) : t->saved_token();
    const std::string health = "GET /health HTTP/1.1\r\n" + t->host_header() + "\r\n";
    std::vector<RawSocket> holders;
    if (c.held) {
      // Accepted in the order they connect, before anything later.
      for (std::size_t i = 0; i < kPlaces; ++i) {
        const std::string from = "127.0.0." + std::to_string(1 + i % 5);
        holders.push_back(RawSocket::tcp_from(from.c_str(), t->port()));
        if (i % 2 == 1) holders.back().send("GET /rpc HTTP/1.1\r\nX-Slow: a");
      }
      const Response refused = parse_response(t->exchange(health));
      ASSERT_EQ(refused.status, "503 Service Unavailable");
      ASSERT_EQ(refused.body, "connection limit reached");
    }
    const std::string slow =
        "POST /session HTTP/1.1\r\n" + t->host_header() + "Content-Length: 1000\r\n\r\n";
    for (const char* from : {"127.0.0.2", "127.0.0.3"})
      for (int i = 0; i < 4; ++i) {
        holders.push_back(RawSocket::tcp_from(from, t->port()));
        holders.back().send(slow);
      }
    WholeRequests flood(t->port(), health,
                        {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 24);
    // Every one of them is in, and the first of them were answered and came again.
    while (flood.opened() < 2 * 5 * 24) std::this_thread::sleep_for(10ms);
    ASSERT_NO_FATAL_FAILURE(expect_owner_served(*t, token));
  }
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
