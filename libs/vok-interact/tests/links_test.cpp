// The followed runtimes: how a failure is classified and worded, which methods cross and
// within which limit, and the follower against a scripted runtime (its items, hello and event
// stream; a refused token, an older runtime, one that is not there; a relayed call).
#include <gtest/gtest.h>

#include <chrono>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_test/fake_server.hpp"

namespace vok_interact::links {
namespace {

namespace fake = vok_test::fake;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string rpc(std::string_view body) {
  return fake::whole(200, "application/json", body);
}

// Waits (on the set's notices) until `done` holds; false after 10 seconds.
template <class F>
bool wait_for(Links& links, F done) {
  auto rx = links.subscribe();
  const auto deadline = Clock::now() + 10s;
  while (!done()) {
    auto got = rx.recv_until(vok_os::sync::CancelToken::never(), deadline);
    if (!got && got.error().reason == vok_os::sync::WaitError::timed_out) return done();
  }
  return true;
}

Links::Timing quick() {
  return Links::Timing{.first_pause = 20ms, .longest_pause = 40ms, .event_wait = 5s};
}

TEST(LinkWords, FailuresAreClassifiedAndWorded) {
  const Endpoint e{.id = "studio", .address = "https://s.example:8443/", .token = "voks_secret"};
  struct Case {
    std::string message;
    State state;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"the VOK runtime at x refused the access token", State::Refused,
       "studio signed this computer out: pair again"},
      {"unknown method `chat_key`", State::TooOld,
       "studio runs an older version that cannot do this"},
      {"cannot reach the VOK runtime at x: refused", State::Down, "studio is not answering"},
      {"the VOK runtime at x answered HTTP 502", State::Down, "studio is not answering"},
      {"the VOK runtime at x closed the event stream", State::Down, "studio is not answering"},
      {"timed out", State::Down, "studio is not answering"},
      {"no chat voks_secret at https://s.example:8443/ or https://s.example:8443", State::Ok,
       "no chat \u2026 at studio or studio"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.message), c.state) << c.message;
    EXPECT_EQ(plain(InteractError(c.message), e), c.words) << c.message;
  }
}

TEST(LinkWords, WhichMethodsCrossAndTheirLimits) {
  EXPECT_TRUE(crosses("chat_send"));
  EXPECT_TRUE(crosses("copy_settle"));
  EXPECT_FALSE(crosses("attention_open"));
  EXPECT_EQ(limit_for("copy_pack"), 180s);
  EXPECT_EQ(limit_for("dictation_finish"), 900s);
  EXPECT_EQ(limit_for("dictation_preview"), 900s);
  EXPECT_EQ(limit_for("dictation_chunk"), 8s);
  EXPECT_EQ(limit_for("chat_send"), 8s);
  Links links;
  auto r = links.chat("nowhere", "attention_open", vok_core::json::Value::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "`attention_open` does not cross to another computer");
  EXPECT_EQ(links.chat("nowhere", "chat_send", {}).error().message(), "nowhere is not linked here");
  EXPECT_EQ(links.words("nowhere", InteractError("x")), "nowhere is not linked here");
}

TEST(Links, AnEndpointWithoutATokenIsNeverFollowed) {
  Links links;
  links.set({Endpoint{.id = "a", .address = "http://127.0.0.1:1", .token = ""}});
  EXPECT_FALSE(links.state("a"));
  EXPECT_TRUE(links.shown().empty());
}

TEST(Links, AFollowerFetchesItsItemsAsksItsHelloAndRefetchesOnAttention) {
  fake::Server server;
  auto hold = server.gate();
  const std::string item =
      R"({"id":"q1","kind":"question","project":"p","title":"Deploy","place":"Inbox","line":"may it?","at_ms":5})";
  server.reply(rpc(R"({"ok":true,"result":[)" + item + R"(,7]})"));
  server.reply(rpc(R"({"ok":true,"result":{"runtime":"r-1","project_terminal":true}})"));
  server.reply(
      fake::Script{fake::Send{fake::chunked_head(200, "text/event-stream")},
                   fake::Send{fake::chunk(": ready\n")},
                   fake::Send{fake::chunk("data: {\"kind\":\"attention\",\"linked\":true}\n")},
                   fake::Send{fake::chunk("data: {\"kind\":\"attention\"}\n")}, fake::Wait{hold}});
  server.reply(rpc(R"({"ok":true,"result":[]})"));
  Links links;
  links.set_timing(quick());
  links.set({Endpoint{.id = "studio", .address = server.base(), .token = "tok"}});
  EXPECT_EQ(links.state("studio"), State::Starting);
  // The refetch after the second event empties the list; the linked one fetched nothing.
  ASSERT_TRUE(
      wait_for(links, [&] { return server.requests().size() >= 4 && links.items().empty(); }));
  EXPECT_EQ(links.state("studio"), State::Ok);
  EXPECT_EQ(links.runtime_id("studio"), "r-1");
  EXPECT_EQ(
      links.shown(),
      (std::vector<Shown>{
          {.id = "studio", .has_items = false, .project_terminal = true, .state = State::Ok}}));
  const auto requests = server.requests();
  EXPECT_EQ(requests[0].body, R"({"method":"attention","params":{}})");
  EXPECT_EQ(requests[1].body, R"({"method":"hello","params":{}})");
  EXPECT_EQ(requests[2].path, "/events");
  EXPECT_EQ(requests[3].body, R"({"method":"attention","params":{}})");
  EXPECT_EQ(requests.size(), 4u);
  hold->open();
}

// A hello asked again (the first named no runtime) that answers no object takes the
// project-terminal flag of the first one back.
TEST(Links, AHelloThatIsNoObjectOffersNoProjectTerminal) {
  fake::Server server;
  auto hold = server.gate();
  server.reply(rpc(R"({"ok":true,"result":[]})"));
  server.reply(rpc(R"({"ok":true,"result":{"project_terminal":true}})"));
  // The first stream ends before any event; the follower backs off and comes again.
  server.reply(fake::Script{fake::Send{fake::chunked_head(200, "text/event-stream")},
                            fake::Send{fake::chunk(": ready\n")}});
  server.reply(rpc(R"({"ok":true,"result":[]})"));
  server.reply(rpc(R"({"ok":true,"result":null})"));
  server.reply(fake::Script{fake::Send{fake::chunked_head(200, "text/event-stream")},
                            fake::Send{fake::chunk(": ready\n")}, fake::Wait{hold}});
  Links links;
  links.set_timing(quick());
  links.set({Endpoint{.id = "studio", .address = server.base(), .token = "tok"}});
  ASSERT_TRUE(server.wait_requests(6));
  EXPECT_EQ(server.requests()[4].body, R"({"method":"hello","params":{}})");
  EXPECT_EQ(
      links.shown(),
      (std::vector<Shown>{
          {.id = "studio", .has_items = false, .project_terminal = false, .state = State::Ok}}));
  hold->open();
}

TEST(Links, ItemsOfAFollowerAreThisSides) {
  fake::Server server;
  auto hold = server.gate();
  server.reply(rpc(
      R"({"ok":true,"result":[{"runtime":"other","id":"q1","kind":"question","project":"p","title":"T","place":"Inbox","line":"l","at_ms":5}]})"));
  server.reply(rpc(R"({"ok":true,"result":{}})"));
  server.reply(fake::Script{fake::Send{fake::chunked_head(200, "text/event-stream")},
                            fake::Send{fake::chunk(": ready\n")}, fake::Wait{hold}});
  Links links;
  links.set_timing(quick());
  links.set({Endpoint{.id = "studio", .address = server.base(), .token = "tok"}});
  ASSERT_TRUE(wait_for(links, [&] { return links.state("studio") == State::Ok; }));
  ASSERT_TRUE(server.wait_requests(3));
  const auto items = links.items();
  EXPECT_EQ(items[0].runtime, "studio");
  EXPECT_EQ(items[0].place, "studio \u00b7 Inbox");
  EXPECT_FALSE(links.runtime_id("studio"));  // the hello named none
  // The same list again keeps the follower: no new request.
  const auto asked = server.requests().size();
  links.set({Endpoint{.id = "studio", .address = server.base(), .token = "tok"}});
  EXPECT_EQ(links.state("studio"), State::Ok);
  EXPECT_EQ(server.requests().size(), asked);
  hold->open();
}

TEST(Links, FailuresSetTheLinkState) {
  struct Case {
    std::string reply;
    State state;
  };
  const std::vector<Case> cases = {
      {fake::whole(401, "text/plain", "no"), State::Refused},
      {rpc(R"({"ok":false,"error":"unknown method `attention`"})"), State::TooOld},
      {rpc(R"({"ok":false,"error":"the store is busy"})"), State::Down},
      {fake::whole(500, "text/plain", "x"), State::Down},
  };
  for (const auto& c : cases) {
    fake::Server server;
    for (int i = 0; i < 8; ++i) server.reply(c.reply);
    Links links;
    links.set_timing(quick());
    links.set({Endpoint{.id = "studio", .address = server.base(), .token = "tok"}});
    EXPECT_TRUE(wait_for(links, [&] { return links.state("studio") == c.state; })) << c.reply;
    links.set({});
    EXPECT_FALSE(links.state("studio"));
  }
}

TEST(Links, ARelayedCallMarksTheLinkOkAndWordsItsFailures) {
  fake::Server server;
  // The follower finds the runtime down: every request it makes fails until the test's call.
  Links links;
  links.set_timing(Links::Timing{.first_pause = 60s, .longest_pause = 60s, .event_wait = 5s});
  server.reply(fake::whole(503, "text/plain", "x"));
  links.set({Endpoint{.id = "studio", .address = server.base(), .token = "voks_t"}});
  ASSERT_TRUE(wait_for(links, [&] { return links.state("studio") == State::Down; }));
  server.reply(rpc(R"({"ok":true,"result":{"session":"s"}})"));
  auto sent = links.chat("studio", "chat_send", vok_core::json::Value{{"session", "s"}});
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(links.state("studio"), State::Ok);
  server.reply(rpc(R"({"ok":false,"error":"no chat at )" + server.base() + R"( for voks_t"})"));
  auto failed = links.chat("studio", "chat_read", vok_core::json::Value::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "studio: no chat at studio for \u2026");
  server.reply(fake::whole(401, "text/plain", "x"));
  EXPECT_EQ(links.chat("studio", "chat_read", {}).error().message(),
            "studio signed this computer out: pair again");
  EXPECT_EQ(links.state("studio"), State::Ok);  // a failed relay leaves the state alone
}

}  // namespace
}  // namespace vok_interact::links
