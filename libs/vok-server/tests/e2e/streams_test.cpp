// The device and page event streams against a live server: replay, resync, live events,
// lag, Terminal filtering, revocation and the ends of a stream.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "server_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_server/serve/route_helpers.hpp"

namespace vok_server::testing {
namespace {

using access::CredentialScope;
namespace json = vok_core::json;

std::unique_ptr<TestServer> token_file_server(std::size_t ring = 256, std::size_t backlog = 64) {
  auto t = start_server(
      {.mode = Mode::token_file, .client_listener = false, .assets = false, .options = {}});
  t->host = std::make_shared<FakeHost>(ring, backlog);
  // Restart on the new host: the fixture made the server with its own.
  t->server.reset();
  auto listener = serve::Listener::bind("127.0.0.1:0", true, true);
  serve::ServeOptions o;
  o.host = t->host->served();
  o.check = *t->tokens;
  t->server.emplace(std::move(*serve::ClientServer::start(std::move(*listener), std::move(o))));
  return t;
}

// Opens "/client/v1/events" and reads up to the ready comment.
RawSocket open_device_stream(TestServer& t, const std::string& token, std::string query = "") {
  RawSocket s = RawSocket::tcp(t.port());
  s.send("GET /client/v1/events" + query + " HTTP/1.1\r\n" + t.host_header() +
         "Authorization: Bearer " + token + "\r\n\r\n");
  const auto head = s.read_until(": ready\n\n");
  EXPECT_TRUE(head) << s.pending();
  if (head) {
    EXPECT_TRUE(
        head->starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                          "Cache-Control: no-store\r\n"));
    EXPECT_NE(head->find("Connection: keep-alive\r\n\r\n: ready\n\n"), std::string::npos);
  }
  return s;
}

// The next frame (up to its blank line).
std::string frame(RawSocket& s) {
  return s.read_until("\n\n").value_or("<none>");
}

std::string event_id(const std::string& frame) {
  const auto line = frame.substr(0, frame.find('\n'));
  return line.starts_with("id: ") ? line.substr(4) : line;
}

TEST(DeviceStream, ReplaysKeptEventsThenGoesLive) {
  auto t = token_file_server();
  const std::string device = t->session_token();
  for (int i = 0; i < 3; ++i) t->host->emit({{"kind", "sessions"}, {"session", "s1"}});
  RawSocket s = open_device_stream(*t, device, "?after=1");
  EXPECT_EQ(frame(s),
            "id: event-2\ndata: {\"id\":\"event-2\",\"sequence\":\"2\",\"type\":\"sessions\","
            "\"affects\":[\"home\",\"chat\",\"chat:s1\"]}\n\n");
  EXPECT_EQ(event_id(frame(s)), "event-3");
  EXPECT_EQ(frame(s), ": ping\n\n");  // the keep-alive timer ticks at once
  t->host->emit({{"kind", "turn_started"}});
  EXPECT_EQ(event_id(frame(s)), "event-4");
}

TEST(DeviceStream, ResyncWhenTheEventsAreGone) {
  auto t = token_file_server(256, 8);
  const std::string device = t->session_token();
  for (int i = 0; i < 20; ++i) t->host->emit({{"kind", "x"}});
  struct Case {
    std::string query;
    std::string first;
  };
  const Case cases[] = {
      {"?after=99", "resync-99"},  // beyond the newest, as after a restart
      {"?after=2", "resync-2"},    // older than the backlog
      {"?after=x", "resync-0"},    // not a number counts as 0
      {"?after=%2B3", "resync-0"}, {"?after=+3", "resync-3"},
      {"?after=20", ": ping"},  // up to date: nothing to replay
      {"?after=18", "event-19"},
  };
  for (const auto& c : cases) {
    RawSocket s = open_device_stream(*t, device, c.query);
    const std::string f = frame(s);
    EXPECT_EQ(event_id(f), c.first) << c.query;
    if (c.first.starts_with("resync")) {
      const auto data = *json::parse(f.substr(f.find("data: ") + 6));
      EXPECT_EQ(json::dump(data["affects"]), R"(["home","chat","openChat"])");
      EXPECT_EQ(data["type"], "resync");
    }
  }
  // After a resync, live events come with their own numbers.
  RawSocket s = open_device_stream(*t, device, "?after=500");
  EXPECT_EQ(event_id(frame(s)), "resync-500");
  EXPECT_EQ(frame(s), ": ping\n\n");
  t->host->emit({{"kind", "x"}});
  EXPECT_EQ(event_id(frame(s)), "event-21");
}

TEST(DeviceStream, AnEventReplayedIsNotSentAgainLive) {
  auto t = token_file_server();
  const std::string device = t->session_token();
  t->host->emit({{"kind", "x"}});
  // Published after the stream subscribed and before the backlog was read: both carry it.
  t->host->on_replay = [host = t->host.get(), once = std::make_shared<bool>(false)] {
    if (!std::exchange(*once, true)) host->emit({{"kind", "meanwhile"}});
  };
  RawSocket s = open_device_stream(*t, device, "?after=0");
  EXPECT_EQ(event_id(frame(s)), "event-1");
  EXPECT_EQ(event_id(frame(s)), "event-2");
  EXPECT_EQ(frame(s), ": ping\n\n");
  t->host->emit({{"kind", "x"}});
  EXPECT_EQ(event_id(frame(s)), "event-3");
}

TEST(DeviceStream, ALaggingStreamGetsAResync) {
  auto t = token_file_server(4);
  const std::string device = t->session_token();
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  t->host->on_owns_terminal = [&] {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  RawSocket s = open_device_stream(*t, device, "?after=0");
  EXPECT_EQ(frame(s), ": ping\n\n");
  // A Terminal event of another device makes the stream ask the host, which holds it.
  t->host->emit({{"kind", "term"},
                 {"ref",
                  {{"location", {{"runtime", ""}, {"project", "p"}, {"session", ""}}},
                   {"kind", "terminal"},
                   {"id", "t1"},
                   {"authority", {{"scope", "project"}, {"route", "t1"}}}}}});
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return entered; });
  }
  for (int i = 0; i < 10; ++i) t->host->emit({{"kind", "x"}});
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(event_id(frame(s)), "resync-0");
  // It goes on from the oldest event still kept.
  EXPECT_EQ(event_id(frame(s)), "event-8");
}

// Events that wait while the stream is busy go out together, yet each in its own frame, in
// order, with its own number; a lag among them still reads as one resync where it happened.
TEST(DeviceStream, EventsThatWaitedComeEachInItsFrameInOrder) {
  for (const std::size_t ring : {std::size_t{4096}, std::size_t{16}}) {
    SCOPED_TRACE(ring);
    auto t = token_file_server(ring, 4096);
    const std::string device = t->session_token();
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    t->host->on_owns_terminal = [&] {
      std::unique_lock lock(m);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    };
    RawSocket s = open_device_stream(*t, device, "?after=0");
    EXPECT_EQ(frame(s), ": ping\n\n");
    t->host->emit({{"kind", "term"},
                   {"ref",
                    {{"location", {{"runtime", ""}, {"project", "p"}, {"session", ""}}},
                     {"kind", "terminal"},
                     {"id", "t1"},
                     {"authority", {{"scope", "project"}, {"route", "t1"}}}}}});
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return entered; });
    }
    // Far more than one write's batch holds: the frames are split across writes.
    constexpr int kWaiting = 2000;
    for (int i = 0; i < kWaiting; ++i) t->host->emit({{"kind", "text"}, {"text", "piece "}});
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
    int first = 2;
    if (ring < kWaiting) {
      EXPECT_EQ(event_id(frame(s)), "resync-0");
      first = 2 + kWaiting - static_cast<int>(ring);
    }
    for (int seq = first; seq <= kWaiting + 1; ++seq) {
      const std::string f = frame(s);
      ASSERT_EQ(event_id(f), "event-" + std::to_string(seq)) << f;
      ASSERT_NE(f.find("\"sequence\":\"" + std::to_string(seq) + "\",\"type\":\"text\""),
                std::string::npos)
          << f;
    }
    t->host->emit({{"kind", "x"}});
    EXPECT_EQ(event_id(frame(s)), "event-" + std::to_string(kWaiting + 2));
  }
}

TEST(DeviceStream, TerminalOutputReachesOnlyItsDevice) {
  auto t = token_file_server();
  const std::string mine = t->session_token(CredentialScope::external_client, "Mine");
  const std::string other = t->session_token(CredentialScope::external_client, "Other");
  RawSocket s = open_device_stream(*t, mine);
  EXPECT_EQ(frame(s), ": ping\n\n");
  const json::Value ref = {{"location", {{"runtime", ""}, {"project", "p"}, {"session", ""}}},
                           {"kind", "terminal"},
                           {"id", "term-9"},
                           {"authority", {{"scope", "project"}, {"route", "t9"}}}};
  t->host->emit({{"kind", "term"},
                 {"ref", ref},
                 {"_client_owner", serve::client_device_id(other)},
                 {"data", "secret"}});
  t->host->emit({{"kind", "term"},
                 {"ref", ref},
                 {"_client_owner", serve::client_device_id(mine)},
                 {"data", "ls\n"},
                 {"cursor", 3}});
  const std::string f = frame(s);
  EXPECT_EQ(event_id(f), "event-2");
  EXPECT_NE(f.find(R"("affects":["terminal:t9"],"terminal":{"handle":"t9","generation":"",)"
                   R"("cursor":"3","data":"ls\n","gap":false,"ended":false})"),
            std::string::npos);
}

TEST(DeviceStream, ARevokedTokenEndsTheStreamWithinATick) {
  auto t = token_file_server();
  const std::string device = t->session_token();
  RawSocket s = open_device_stream(*t, device);
  EXPECT_EQ(frame(s), ": ping\n\n");
  ASSERT_TRUE(*t->tokens->end(device));
  const auto revoked = Clock::now();
  EXPECT_TRUE(s.closed_within(2s));
  const auto took = Clock::now() - revoked;
  EXPECT_LT(took, 400ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_EQ(s.pending(), "");  // nothing more was written
  // Its device may not open another.
  const auto r =
      parse_response(t->exchange("GET /client/v1/events HTTP/1.1\r\n" + t->host_header() +
                                 "Authorization: Bearer " + device + "\r\n\r\n"));
  EXPECT_EQ(r.status, "401 Unauthorized");
  EXPECT_EQ(
      r.body,
      R"({"code":"signed_out","display":"This device is no longer connected. Pair it again."})");
}

TEST(DeviceStream, EndsWhenTheClientSpeaksOrTheFeedCloses) {
  auto t = token_file_server();
  const std::string device = t->session_token();
  RawSocket speaking = open_device_stream(*t, device);
  speaking.send("x");
  EXPECT_TRUE(speaking.closed_within(2s));
  RawSocket open = open_device_stream(*t, device);
  EXPECT_EQ(frame(open), ": ping\n\n");
  t->host->close_feed();
  EXPECT_TRUE(open.closed_within(2s));
}

TEST(PageStream, FeedEventsAsData) {
  auto t = start_server();
  RawSocket s = RawSocket::tcp(t->port());
  s.send("GET /events HTTP/1.1\r\n" + t->host_header() +
         "x-vok-token: " + std::string(kFixedToken) + "\r\n\r\n");
  ASSERT_TRUE(s.read_until(": ready\n\n"));
  EXPECT_EQ(frame(s), ": ping\n\n");
  t->host->emit({{"kind", "turn_started"}, {"session", "s1"}});
  EXPECT_EQ(frame(s), "data: {\"seq\":1,\"kind\":\"turn_started\",\"session\":\"s1\"}\n\n");
  EXPECT_EQ(
      parse_response(t->exchange("GET /events HTTP/1.1\r\n" + t->host_header() + "\r\n")).body,
      "token");
}

// Events sent faster than the page reads reach it each as its own frame, in `seq` order.
TEST(PageStream, ABurstReachesThePageEventByEvent) {
  auto t = start_server();
  RawSocket s = RawSocket::tcp(t->port());
  s.send("GET /events HTTP/1.1\r\n" + t->host_header() +
         "x-vok-token: " + std::string(kFixedToken) + "\r\n\r\n");
  ASSERT_TRUE(s.read_until(": ready\n\n"));
  EXPECT_EQ(frame(s), ": ping\n\n");
  constexpr int kBurst = 200;  // below the fixture's ring: nothing is lost
  for (int i = 1; i <= kBurst; ++i)
    t->host->emit({{"kind", "text"}, {"text", std::string(500, 'a') + std::to_string(i)}});
  for (int i = 1; i <= kBurst; ++i)
    ASSERT_EQ(frame(s), "data: {\"seq\":" + std::to_string(i) + ",\"kind\":\"text\",\"text\":\"" +
                            std::string(500, 'a') + std::to_string(i) + "\"}\n\n");
}

// A browser paired with a code reads the chats, never a shell's output; the owner reads both.
TEST(PageStream, OnlyTheOwnersPageSeesTerminalOutput) {
  auto t = token_file_server();
  const std::string session = t->session_token(CredentialScope::owner, "Browser");
  RawSocket paired = RawSocket::tcp(t->port());
  paired.send("GET /events HTTP/1.1\r\n" + t->host_header() + "Cookie: vok-session-" +
              std::to_string(t->port()) + "=" + session + "\r\n\r\n");
  ASSERT_TRUE(paired.read_until(": ready\n\n"));
  EXPECT_EQ(frame(paired), ": ping\n\n");
  const std::string owner_token = *t->tokens->create("Desk");
  RawSocket owner = RawSocket::tcp(t->port());
  owner.send("GET /events HTTP/1.1\r\n" + t->host_header() + "x-vok-token: " + owner_token +
             "\r\n\r\n");
  ASSERT_TRUE(owner.read_until(": ready\n\n"));
  EXPECT_EQ(frame(owner), ": ping\n\n");
  t->host->emit({{"kind", "term"}, {"session", ""}, {"data", "secret"}});
  t->host->emit({{"kind", "turn_started"}, {"session", "s1"}});
  EXPECT_EQ(frame(paired), "data: {\"seq\":2,\"kind\":\"turn_started\",\"session\":\"s1\"}\n\n");
  EXPECT_EQ(frame(owner),
            "data: {\"seq\":1,\"kind\":\"term\",\"session\":\"\",\"data\":\"secret\"}\n\n");
}

// A page's stream holds the slot of the caller its calls name while it runs, and lets go of
// it when the page goes, so the host can drop what it kept for that page.
TEST(PageStream, HoldsItsCallersSlotUntilThePageGoes) {
  auto t = start_server();
  (void)curl_request({"POST",
                      t->url("/rpc"),
                      {"x-vok-token: " + std::string(kFixedToken)},
                      R"({"method":"hello","params":{}})",
                      {}});
  const auto callers = t->host->callers();
  ASSERT_EQ(callers.size(), 1U);
  const std::string caller = callers[0].owner;
  ASSERT_TRUE(caller.starts_with("web:"));
  {
    RawSocket first = RawSocket::tcp(t->port());
    first.send("GET /events HTTP/1.1\r\n" + t->host_header() +
               "x-vok-token: " + std::string(kFixedToken) + "\r\n\r\n");
    ASSERT_TRUE(first.read_until(": ready\n\n"));
    RawSocket second = RawSocket::tcp(t->port());
    second.send("GET /events HTTP/1.1\r\n" + t->host_header() +
                "x-vok-token: " + std::string(kFixedToken) + "\r\n\r\n");
    ASSERT_TRUE(second.read_until(": ready\n\n"));
    t->host->wait_for_streams(caller, 2);
  }
  t->host->wait_for_streams(caller, 0);
}

// The page stream checks its cookie at its keep-alive and before an event once a second has
// passed since the last check: a revoked cookie ends it at the next event, which it does not
// write, and not before while nothing comes.
TEST(PageStream, ARevokedCookieEndsItAtTheNextEvent) {
  auto t = token_file_server();
  const std::string session = t->session_token(CredentialScope::owner, "Browser");
  RawSocket s = RawSocket::tcp(t->port());
  s.send("GET /events HTTP/1.1\r\n" + t->host_header() + "Cookie: vok-session-" +
         std::to_string(t->port()) + "=" + session + "\r\n\r\n");
  ASSERT_TRUE(s.read_until(": ready\n\n"));
  EXPECT_EQ(frame(s), ": ping\n\n");
  const auto checked = Clock::now();
  ASSERT_TRUE(*t->tokens->end(session));
  EXPECT_FALSE(s.closed_within(
      std::chrono::duration_cast<std::chrono::milliseconds>(checked + 1100ms - Clock::now())));
  t->host->emit({{"kind", "summary"}});
  EXPECT_TRUE(s.closed_within(2s));
  EXPECT_EQ(s.pending(), "");  // the event was not written
}

}  // namespace
}  // namespace vok_server::testing
