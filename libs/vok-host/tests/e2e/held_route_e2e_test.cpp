// Chats held on another computer, against a place whose answers the test writes: what each
// method of a shown held chat sends there (exact params), what comes back, what is refused
// here and what still runs here; the held chat's summary, rows and questions; the events of
// its place reduced, matched and reflected.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "../../src/held/desk.hpp"
#include "../../src/held/held.hpp"
#include "host_fixture.hpp"
#include "vok_core/hash.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_test/fake_server.hpp"

namespace vok_host::testing::held_route_e2e {
namespace {

namespace links = vok_interact::links;
namespace held = vok_host::held;
using links::State;

constexpr std::string_view kSession = "s-held-0001-remote";
constexpr std::string_view kRuntime = "R1";

// A place: answers each method as the test says and keeps every call made to it.
class ScriptedPlace final : public links::Link {
 public:
  explicit ScriptedPlace(std::string id, State state = State::Ok)
      : id_(std::move(id)), state_(state) {}
  std::string id() const override { return id_; }
  State state() const override { return state_; }
  vok_interact::Result<std::vector<vok_interact::attention::Item>> items() const override {
    return std::vector<vok_interact::attention::Item>{};
  }
  std::optional<std::string> runtime() const override { return std::string(kRuntime); }
  vok_interact::Result<Json> call(std::string_view method, Json params) const override {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(std::string(method), std::move(params));
    const auto it = answers_.find(std::string(method));
    if (it == answers_.end()) return Json::object();
    if (it->second.is_string() && it->second.get<std::string>().starts_with("error:"))
      return std::unexpected(vok_interact::InteractError(it->second.get<std::string>().substr(6)));
    return it->second;
  }

  void answer(std::string method, Json value) {
    std::lock_guard lock(mutex_);
    answers_[std::move(method)] = std::move(value);
  }
  std::vector<std::pair<std::string, Json>> take_calls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  std::string id_;
  State state_;
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::string, Json>> calls_;
  std::map<std::string, Json> answers_;
};

struct HeldHost {
  std::shared_ptr<ScriptedPlace> box = std::make_shared<ScriptedPlace>("box");
  std::shared_ptr<ScriptedPlace> down = std::make_shared<ScriptedPlace>("attic", State::Down);
  std::shared_ptr<links::Links> followed =
      std::make_shared<links::Links>(std::vector<std::shared_ptr<const links::Link>>{box, down});
  HostFixture f{{step("Here.")}, {}, {}, true, [this](vok_interact::interaction::Interaction& ix) {
                  ix.window().links = followed;
                }};
  Host& host = *f.host;
  std::string project;

  HeldHost() {
    auto here = call_host(host, "summary");
    project = here ? (*here)["project"].value("id", "") : "";
    box->answer("chat_read", read_answer());
  }

  static Json read_answer() {
    return Json{{"summary",
                 {{"model", "mock/remote"},
                  {"grants", Json::array({"files"})},
                  {"session", {{"id", kSession}, {"title", "Over there"}, {"turns", 2}}}}},
                {"running", nullptr},
                {"live", Json::array()},
                {"approvals", Json::array()}};
  }

  vok_interact::held::HeldChat keep(std::string spec = "", std::string place = "box",
                                    std::string_view session = kSession) {
    vok_interact::held::HeldChat chat;
    chat.session = std::string(session);
    chat.place = std::move(place);
    chat.runtime = std::string(kRuntime);
    chat.project = project;
    chat.remote_project = "p-there";
    chat.title = "Over there";
    chat.model = "mock/remote";
    chat.spec = std::move(spec);
    chat.created_at = vok_core::time::DateTime::now();
    chat.updated_at = chat.created_at;
    chat.turns = 2;
    EXPECT_TRUE(vok_interact::held::keep(*f.x().engine, chat));
    return chat;
  }

  // Shows the held chat; the calls of opening it are forgotten.
  Json open() {
    auto opened = call_host(host, "open_session", Json{{"id", kSession}});
    EXPECT_TRUE(opened) << opened.error().chain();
    box->take_calls();
    return opened ? *opened : Json();
  }
};

TEST(HeldRoute, AShownHeldChatsMethodsCrossWithExactlyTheirParams) {
  HeldHost h;
  h.keep();
  h.open();
  const std::string s(kSession);
  struct Case {
    std::string method;
    Json params;
    std::string sent_as;
    Json sent;
  };
  const std::vector<Case> cases{
      {"send",
       {{"text", " hi "}},
       "chat_send",
       {{"session", s}, {"text", " hi "}, {"ask", true}, {"model", ""}}},
      {"send",
       {{"text", "x"}, {"ask", "no"}, {"images", {"a.png"}}},
       "chat_send",
       {{"session", s}, {"text", "x"}, {"ask", true}, {"model", ""}}},
      {"steer", {{"text", "faster"}}, "chat_steer", {{"session", s}, {"text", "faster"}}},
      {"cancel", Json::object(), "chat_cancel", {{"session", s}, {"text", ""}}},
      {"transcript",
       {{"limit", -1}, {"before", "3"}},
       "chat_read",
       {{"session", s}, {"limit", 30}}},
      {"transcript",
       {{"limit", 5}, {"before", 3}},
       "chat_read",
       {{"session", s}, {"limit", 5}, {"before", 3}}},
      {"trace", {{"index", 2}}, "chat_trace", {{"session", s}, {"index", 2}}},
      {"trace", {{"index", "2"}}, "chat_trace", {{"session", s}}},
      {"context", Json::object(), "chat_context", {{"session", s}}},
      {"models", {{"anything", 1}}, "chat_models", Json::object()},
      {"worker_offers", Json::object(), "chat_worker_offers", Json::object()},
      {"worker_setup", {{"offer", "o"}}, "chat_worker_setup", {{"offer", "o"}, {"session", s}}},
      {"place_setup",
       {{"step", 1}, {"session", "other"}},
       "chat_setup",
       {{"step", 1}, {"session", s}}},
  };
  for (const auto& c : cases) {
    auto r = call_host(h.host, c.method, c.params);
    EXPECT_TRUE(r) << c.method << ": " << r.error().chain();
    const auto calls = h.box->take_calls();
    ASSERT_EQ(calls.size(), 1U) << c.method << " " << c.params.dump();
    EXPECT_EQ(calls[0].first, c.sent_as) << c.method;
    EXPECT_EQ(calls[0].second.dump(), c.sent.dump()) << c.method << " " << c.params.dump();
  }
  // Asking is switched off only from this computer's window, as for a chat here: any other
  // caller's "ask": false is refused before anything is sent.
  auto unasked = call_host(h.host, "send", {{"text", "x"}, {"ask", false}}, kWindow);
  EXPECT_TRUE(unasked) << unasked.error().chain();
  auto calls = h.box->take_calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].second.dump(),
            (Json{{"session", s}, {"text", "x"}, {"ask", false}, {"model", ""}}).dump());
  EXPECT_EQ(answer_of(h.host, "send", {{"text", "x"}, {"ask", false}}),
            "asking can be switched off only in this computer's window");
  EXPECT_TRUE(h.box->take_calls().empty());
}

TEST(HeldRoute, WhatIsRefusedAndWhatRunsHereWhileAHeldChatIsShown) {
  HeldHost h;
  h.keep();
  h.open();
  struct Case {
    std::string method;
    Json params;
    std::string answer;  // exact, or the start of a reply that ran here ("~")
  };
  const std::vector<Case> cases{
      {"send", {{"text", "  \n "}}, "nothing to send"},
      {"execution_mode",
       {{"mode", "auto"}},
       "`execution_mode` is not routed for resources on box; nothing ran on this computer"},
      {"no_such_method", Json::object(),
       "`no_such_method` is not routed for resources on box; nothing ran on this computer"},
      {"chat_send", Json::object(),
       "`chat_send` is not routed for resources on box; nothing ran on this computer"},
      {"agents",
       {{"all", 1}},
       "`agents` is not routed for resources on box; nothing ran on this computer"},
      // This computer's model endpoints are none of the chat's.
      {"endpoint_add",
       {{"name", "Local"}, {"base_url", "http://127.0.0.1:9/v1"}},
       "`endpoint_add` is not routed for resources on box; nothing ran on this computer"},
      {"command",
       {{"line", "/frobnicate now"}},
       "this chat runs on box; that command works in chats on this computer"},
      {"command",
       {{"line", "   "}},
       "this chat runs on box; that command works in chats on this computer"},
      {"model_accounts", Json::object(),
       "`chat_model_accounts` does not cross to another computer"},
      // The account family's other names are none of the route's.
      {"model_account_bogus", Json::object(),
       "`model_account_bogus` is not routed for resources on box; nothing ran on this computer"},
      {"computer_context", Json::object(), "null"},
      // The computer belongs to the chat's runtime, whatever "on" says, also named with white
      // space around it; other ids go on here.
      {"capability_turn",
       {{"id", "COMPUTER"}, {"on", "yes"}},
       "Computer belongs to the chat's runtime; this chat is running elsewhere"},
      {"capability_turn",
       {{"id", " COMPUTER\t"}, {"on", "yes"}},
       "Computer belongs to the chat's runtime; this chat is running elsewhere"},
      {"capability_turn",
       {{"id", " computer"}, {"on", true}},
       "Computer belongs to the chat's runtime; this chat is running elsewhere"},
      {"capability_turn",
       {{"id", "computer"}, {"on", true}},
       "Computer belongs to the chat's runtime; this chat is running elsewhere"},
      {"capability_turn", {{"id", "com puter"}, {"on", "yes"}}, "capability_turn needs `on`"},
      {"capability_turn", {{"id", "web"}}, "capability_turn needs `on`"},
      {"place_models", Json::object(), "which computer?"},
      {"dictation_chunk", {{"place", 4}}, "dictation needs its chosen computer"},
      {"dictation_chunk", Json::object(), "dictation needs its chosen computer"},
      {"dictation_begin", Json::object(), "dictation needs its chosen computer"},
      {"dictation_chunk",
       {{"place", ""}, {"runtime", "someone-else"}},
       "the recording's computer changed; try again"},
      {"resource",
       {{"ref",
         {{"location", {{"runtime", "R1"}, {"project", "p-there"}, {"session", ""}}},
          {"kind", "file"},
          {"id", "a.txt"}}}},
       "no linked chat owns that resource"},
      {"resource",
       {{"ref",
         {{"location", {{"runtime", "R2"}, {"project", "p-there"}, {"session", kSession}}},
          {"kind", "file"},
          {"id", "a.txt"}}}},
       "the resource location does not match its chat"},
      {"resource",
       {{"ref",
         {{"location", {{"runtime", "R1"}, {"project", "p"}, {"session", ""}}},
          {"kind", "terminal"},
          {"id", "t1"},
          {"authority", {{"scope", "project"}, {"route", "r-none"}}}}}},
       "that project Terminal route ended"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer_of(h.host, c.method, c.params), c.answer)
        << c.method << " " << c.params.dump();
  EXPECT_TRUE(h.box->take_calls().empty());
  // These run here and the chat stays shown.
  EXPECT_TRUE(call_host(h.host, "command", Json{{"line", "  /help"}}));
  EXPECT_TRUE(call_host(h.host, "agents", Json{{"all", true}}));
  EXPECT_TRUE(call_host(h.host, "places"));
  EXPECT_EQ(shown_session(h.host), kSession);
  // A steer naming a chat of this computer runs here.
  EXPECT_EQ(answer_of(h.host, "steer", Json{{"session", "local-one"}, {"text", "x"}}),
            "no turn is running");
  EXPECT_TRUE(h.box->take_calls().empty());
  // "/new" leaves the held chat and makes a chat here.
  EXPECT_TRUE(call_host(h.host, "command", Json{{"line", "/new"}}));
  EXPECT_NE(shown_session(h.host), kSession);
  EXPECT_EQ(answer_of(h.host, "execution_mode", Json{{"mode", 5}}).find("not routed"),
            std::string::npos);
}

// A command that runs here while a held chat is shown leaves the window's summary alone: the
// page goes on showing the held chat, not the conversation the command ran in.
TEST(HeldRoute, ACommandRunHereWhileAHeldChatIsShownSendsNoSummary) {
  HeldHost h;
  h.keep();
  h.open();
  Subscriber seen(h.host);
  ASSERT_TRUE(call_host(h.host, "command", Json{{"line", "/help"}}));
  context(h.host).feed->send(Json{{"kind", "marker"}});
  const auto events = seen.wait_for_kind("marker");
  EXPECT_EQ(Subscriber::count(events, "summary"), 0U);
  EXPECT_EQ(shown_session(h.host), kSession);
  // With the held chat left, a command's summary comes again.
  ASSERT_TRUE(call_host(h.host, "command", Json{{"line", "/new"}}));
  EXPECT_GE(Subscriber::count(seen.wait_for_kind("summary"), "summary"), 1U);
}

// One call of a held chat's turn, read from the trace its runtime answers: the call "n" names,
// its entries, and no invocation record (it lives there).
TEST(HeldRoute, AHeldChatsCallViewIsCallNOfItsRuntimesTrace) {
  HostFixture there(
      {step("", call("memory.suggest", Json{{"topic", "units"}, {"correction", "m"}})),
       step("Noted.")},
      {}, {}, false);
  Subscriber ended(*there.host);
  ASSERT_TRUE(there.conv().turns().start("Remember metres", true));
  ended.wait_for_kind("turn_finished");
  const Json trace = VOK_MUST(call_host(*there.host, "trace", Json{{"index", 0}}));
  ASSERT_EQ(trace["calls"].size(), 1U) << trace.dump();
  const Json n = trace["calls"][0]["n"];

  HeldHost h;
  h.keep();
  h.open();
  h.box->answer("chat_trace", trace);
  const Json view = VOK_MUST(call_host(h.host, "call", Json{{"index", 0}, {"n", n}}));
  EXPECT_EQ(view["call"], trace["calls"][0]);
  EXPECT_TRUE(view["invocation"].is_null());
  ASSERT_FALSE(view["entries"].empty());
  for (const auto& entry : view["entries"]) EXPECT_EQ(entry["call"], n);
  const auto calls = h.box->take_calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].first, "chat_trace");
  EXPECT_EQ(calls[0].second.dump(), (Json{{"session", kSession}, {"index", 0}}).dump());
  // The call's number is "n", never "invocation"; a number no call has is no call.
  EXPECT_EQ(answer_of(h.host, "call", Json{{"invocation", n}}), "no call #0");
  EXPECT_EQ(answer_of(h.host, "call", Json{{"n", 9}}), "no call #9");
}

// While the window shows a held chat, a turn of this computer's own chat that ends there does
// not tell the window its summary: the window shows the held chat, not that one.
TEST(HeldRoute, ALocalTurnThatEndsBehindAShownHeldChatSendsNoSummary) {
  HeldHost h;
  h.keep();
  h.open();
  Subscriber s(h.host);
  const std::string local = h.f.conv().session_id();
  ASSERT_TRUE(h.f.conv().turns().start("Hello there", true));
  const Json finished = last_of(s.wait_for_kind("turn_finished"), "turn_finished");
  EXPECT_EQ(finished["session"], local);
  EXPECT_TRUE(finished.value("summary", Json()).is_null()) << finished.dump();
  EXPECT_EQ(shown_session(h.host), kSession);
}

// A held chat whose turn runs there is among the working chats however they are asked for:
// the "working" method, the "working" event and a phone's home view all list it.
TEST(HeldRoute, AHeldChatsRunningTurnIsListedAsWorkingEverywhere) {
  HeldHost h;
  h.keep();
  Json answer = HeldHost::read_answer();
  answer["running"] = "Measure the hall";
  h.box->answer("chat_read", answer);
  Subscriber s(h.host);
  h.open();
  const auto listing = [](const Json& e) {
    return e.value("kind", "") == "working" && !e.value("working", Json::array()).empty();
  };
  const auto seen =
      s.wait([&](const std::vector<Json>& events) { return std::ranges::any_of(events, listing); });
  const auto event = std::ranges::find_if(seen, listing);
  ASSERT_NE(event, seen.end());
  const auto working = call_host(h.host, "working");
  ASSERT_TRUE(working) << working.error().chain();
  EXPECT_EQ(*working, (*event)["working"]);
  ASSERT_EQ(working->size(), 1U) << working->dump();
  EXPECT_EQ((*working)[0]["session"], kSession);
  EXPECT_EQ((*working)[0]["input"], "Measure the hall");
  const auto home = h.f.served.client->client_view(vok_server::ClientView::home, "",
                                                   vok_os::sync::CancelToken::never());
  ASSERT_TRUE(home) << home.error().chain();
  ASSERT_EQ((*home)["working"].size(), 1U) << home->dump();
  EXPECT_EQ((*home)["working"][0]["chatId"], kSession);
  EXPECT_EQ((*home)["working"][0]["step"], "Measure the hall");
}

TEST(HeldRoute, TheSummaryOfAShownHeldChatIsItsOwn) {
  HeldHost h;
  h.keep();
  auto opened = h.open();
  EXPECT_EQ(opened["session"]["id"], kSession);
  EXPECT_EQ(opened["session"]["title"], "Over there");
  EXPECT_EQ(opened["session"]["project"], h.project);
  EXPECT_EQ(opened["model"], "mock/remote");
  EXPECT_EQ(opened["grants"], Json::array({"files"}));
  EXPECT_EQ(opened["running"], false);
  EXPECT_EQ(opened["changes"], 0);
  EXPECT_EQ(opened["place"], (Json{{"name", "box"}, {"state", "ok"}}));
  EXPECT_EQ(opened["location"],
            (Json{{"runtime", kRuntime}, {"project", "p-there"}, {"session", kSession}}));
  EXPECT_EQ(answer_of(h.host, "summary"), opened.dump());
  auto hello = call_host(h.host, "hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["summary"], opened);
  // The chats list has it, current, with its place.
  auto rows = call_host(h.host, "sessions");
  ASSERT_TRUE(rows);
  const Json* row = nullptr;
  for (const auto& r : *rows)
    if (r["id"] == kSession) row = &r;
  ASSERT_NE(row, nullptr) << rows->dump();
  EXPECT_EQ((*row)["current"], true);
  EXPECT_EQ((*row)["short"], "s-held-0");
  EXPECT_EQ((*row)["place"], (Json{{"name", "box"}, {"state", "ok"}}));
  EXPECT_FALSE(row->contains("working"));
  for (const auto& r : *rows)
    if (r["id"] != kSession) {
      EXPECT_EQ(r["current"], false);
    }
}

// "/resume" of a held chat answers a reply that opens it: the window shows it as opening it
// from the chat list does, with the chat's own summary sent once.
TEST(HeldRoute, ACommandThatOpensAHeldChatShowsIt) {
  HeldHost h;
  h.keep();
  const std::string local = shown_session(h.host);
  Subscriber s(h.host);
  auto reply = call_host(h.host, "command", Json{{"line", "/resume s-held-0001"}});
  ASSERT_TRUE(reply) << reply.error().chain();
  EXPECT_EQ((*reply)["effect"], (Json{{"type", "open"}, {"text", kSession}})) << reply->dump();
  EXPECT_EQ(shown_session(h.host), kSession);
  const auto seen = s.wait_for_kind("summary");
  EXPECT_EQ(Subscriber::count(seen, "summary"), 1U);
  EXPECT_EQ(last_of(seen, "summary")["summary"]["session"]["id"], kSession);
  EXPECT_EQ(last_of(seen, "summary")["summary"], *call_host(h.host, "summary"));
  // Its place was read for it, and the chat's methods go there now.
  const auto calls = h.box->take_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().first, "chat_read");
  EXPECT_EQ(calls.front().second["session"], kSession);
  EXPECT_EQ(answer_of(h.host, "send", Json{{"text", "hi"}}), "{}");
  EXPECT_EQ(h.box->take_calls().front().first, "chat_send");
  // Leaving it by opening the window's own chat again.
  ASSERT_TRUE(call_host(h.host, "open_session", Json{{"id", local}}));
  EXPECT_EQ(shown_session(h.host), local);
}

TEST(HeldRoute, AModelChangeAndARenameAreKeptHereAfterThePlaceAccepted) {
  HeldHost h;
  h.keep("mock/first");
  h.open();
  h.box->answer("chat_model", Json::object());  // no "model": the record keeps an empty one
  auto changed = call_host(h.host, "model", Json{{"spec", "mock/second"}});
  ASSERT_TRUE(changed) << changed.error().chain();
  auto calls = h.box->take_calls();
  ASSERT_EQ(calls.size(), 1U);
  // The spec asked for before travels as "model", as with every call to the chat.
  EXPECT_EQ(calls[0].second.dump(),
            (Json{{"session", kSession}, {"spec", "mock/second"}, {"model", "mock/first"}}).dump());
  auto record = vok_interact::held::get(*h.f.x().engine, kSession);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->model, "");
  EXPECT_EQ(record->spec, "mock/second");
  // Every later call carries the spec as "model".
  ASSERT_TRUE(call_host(h.host, "context"));
  calls = h.box->take_calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].second.dump(), (Json{{"session", kSession}, {"model", "mock/second"}}).dump());

  h.box->answer("chat_rename", "error:the chat is busy");
  EXPECT_EQ(answer_of(h.host, "rename_session", Json{{"title", "New"}}), "the chat is busy");
  EXPECT_EQ(vok_interact::held::get(*h.f.x().engine, kSession)->title, "Over there");
  h.box->answer("chat_rename", Json{{"session", {{"title", "New"}}}});
  auto renamed = call_host(h.host, "rename_session", Json{{"title", "New"}});
  ASSERT_TRUE(renamed) << renamed.error().chain();
  EXPECT_EQ(vok_interact::held::get(*h.f.x().engine, kSession)->title, "New");
  EXPECT_EQ((*renamed)["session"]["title"], "New");  // the answer's session object wins
}

TEST(HeldRoute, ANewChatOnAPlaceThatCannotBeUsedIsRefusedBeforeAnythingIsSent) {
  HeldHost h;
  EXPECT_EQ(answer_of(h.host, "new_session", Json{{"place", "attic"}}), "attic is not answering");
  EXPECT_EQ(answer_of(h.host, "new_session", Json{{"place", "garage"}}),
            "garage is not set up here");
  EXPECT_TRUE(h.box->take_calls().empty());
  // "here" makes a chat on this computer.
  auto here = call_host(h.host, "new_session", Json{{"place", "here"}});
  ASSERT_TRUE(here) << here.error().chain();
  EXPECT_FALSE((*here).contains("place"));
}

TEST(HeldRoute, OpeningAHeldChatWhosePlaceIsDownShowsWhatIsKnownHere) {
  HeldHost h;
  h.keep("", "attic");
  auto opened = call_host(h.host, "open_session", Json{{"id", kSession}});
  ASSERT_TRUE(opened) << opened.error().chain();
  EXPECT_EQ((*opened)["session"]["title"], "Over there");
  EXPECT_EQ((*opened)["place"], (Json{{"name", "attic"}, {"state", "down"}}));
  EXPECT_EQ(answer_of(h.host, "send", Json{{"text", "hi"}}), "attic is not answering");
  // Opening a local chat leaves it.
  const std::string local = h.f.conv().session_id();
  ASSERT_TRUE(call_host(h.host, "open_session", Json{{"id", local}}));
  EXPECT_EQ(shown_session(h.host), local);
}

// A relay whose place is down, or answers without an address to stream from, opens nothing:
// it says so by its step, and a wait for it ends at its bound with the relay still kept.
TEST(HeldRoute, ARelayThatCannotReachItsPlaceWaitsAndIsWaitedForOnlyToItsBound) {
  HeldHost h;
  for (const std::string place : {"attic", "box"}) {
    h.keep("", place);
    auto watch = held::watch_relay(h.f.x(), place);
    const auto deadline = vok_os::sync::Clock::now() + std::chrono::seconds(60);
    while (watch.step.borrow_and_update() == held::RelayStep::trying)
      ASSERT_TRUE(watch.step.changed_until(vok_os::sync::CancelToken::never(), deadline)) << place;
    EXPECT_EQ(watch.step.borrow(), held::RelayStep::waiting) << place;
    EXPECT_FALSE(watch.ready.borrow()) << place;
    held::ensure_relay(h.f.x(), place);
    EXPECT_FALSE(watch.ready.borrow()) << place;
    const auto places = h.f.x().held().relay_places();
    EXPECT_NE(std::find(places.begin(), places.end(), place), places.end()) << place;
  }
}

// A place whose link is "ok" and whose runtime is reached at `address`.
class ReachedPlace final : public links::Link {
 public:
  explicit ReachedPlace(std::string address) : address_(std::move(address)) {}
  std::string id() const override { return "slow"; }
  State state() const override { return State::Ok; }
  vok_interact::Result<std::vector<vok_interact::attention::Item>> items() const override {
    return std::vector<vok_interact::attention::Item>{};
  }
  vok_interact::Result<Json> call(std::string_view, Json) const override {
    return std::unexpected(vok_interact::InteractError("slow is not answering"));
  }
  std::optional<links::Endpoint> endpoint() const override {
    return links::Endpoint{.id = "slow", .address = address_, .token = "0123456789abcdef"};
  }

 private:
  std::string address_;
};

// The relay lets go of its host before it opens the stream: a host dropped while its place's
// runtime has the stream's request and has not answered it ends at once, and takes its relay
// with it, instead of living on in the relay for as long as the opening may take.
TEST(HeldRoute, AHostDroppedWhileItsRelayOpensTheStreamEndsAtOnce) {
  vok_test::fake::Server runtime;
  const auto answer = runtime.gate();
  runtime.reply(vok_test::fake::Script{vok_test::fake::Wait{answer}, vok_test::fake::Close{}});
  const auto followed =
      std::make_shared<links::Links>(std::vector<std::shared_ptr<const links::Link>>{
          std::make_shared<ReachedPlace>(runtime.base())});
  HostFixture f{{step("Here.")}, {}, {}, true, [&](vok_interact::interaction::Interaction& ix) {
                  ix.window().links = followed;
                }};
  auto watch = held::watch_relay(f.x(), "slow");
  ASSERT_TRUE(runtime.wait_requests(1));
  EXPECT_EQ(runtime.requests().front().path, "/events");
  const std::weak_ptr<Conversations> weak = f.conv().weak_from_this();
  f.served = {};
  f.host.reset();
  EXPECT_TRUE(weak.expired());
  answer->open();
  // The relay has ended with its host: its ready flag's sender is gone.
  while (watch.ready.changed(vok_os::sync::CancelToken::never())) {
  }
  EXPECT_TRUE(weak.expired());
}

// A relay that is not trying to open its stream (its place was down, it waits out its
// back-off) may still open it during the wait: the wait goes on whatever the step until the
// relay is ready. The relay here opens its stream half a second after it started waiting,
// well inside the wait's five seconds.
TEST(HeldRoute, ARelayWaitingOutItsBackOffIsWaitedForUntilItIsReady) {
  HeldHost h;
  h.keep("", "attic");
  const auto watch = h.f.x().held().spawn(
      "attic", [](const vok_os::sync::CancelToken& stop, held::RelaySenders senders) {
        senders.step.send(held::RelayStep::waiting);
        if (stop.sleep_until(vok_os::sync::Clock::now() + std::chrono::milliseconds(500))) return;
        senders.step.send(held::RelayStep::streaming);
        senders.ready.send(true);
        (void)stop.sleep_until(vok_os::sync::Clock::now() + std::chrono::hours(1));
      });
  held::ensure_relay(h.f.x(), "attic");
  EXPECT_TRUE(watch.ready.borrow());
  EXPECT_EQ(watch.step.borrow(), held::RelayStep::streaming);
}

TEST(HeldRoute, AKeyGoesToTheShownChatsComputerAndOnlyItsDigestIsKept) {
  HeldHost h;
  EXPECT_EQ(answer_of(h.host, "place_key", Json{{"place", "box"}, {"provider", "acme"}}),
            "no acme key is saved here");
  ASSERT_TRUE(call_host(h.host, "place_key",
                        Json{{"place", "box"}, {"provider", "acme"}, {"key", " sk-123 "}}));
  auto calls = h.box->take_calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].first, "chat_key");
  EXPECT_EQ(calls[0].second.dump(), (Json{{"provider", "acme"}, {"key", " sk-123 "}}).dump());
  const auto sent = vok_interact::held::keys_sent(*h.f.x().engine, "box");
  ASSERT_TRUE(sent.contains("acme"));
  EXPECT_EQ(sent.at("acme"), vok_core::hash::sha256_hex("sk-123"));
  // While a held chat is shown its computer gets the key, whatever place is named.
  h.keep("", "box");
  h.open();
  ASSERT_TRUE(
      call_host(h.host, "place_key", Json{{"place", "attic"}, {"provider", "acme"}, {"key", "k"}}));
  EXPECT_EQ(h.box->take_calls().size(), 1U);
}

TEST(HeldRoute, ADictationOnAnotherComputerRunsThereAsItsOwn) {
  HeldHost h;
  auto r = call_host(h.host, "dictation_finish",
                     Json{{"place", "box"}, {"runtime", kRuntime}, {"id", "d1"}});
  ASSERT_TRUE(r) << r.error().chain();
  auto calls = h.box->take_calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].first, "dictation_finish");
  EXPECT_EQ(calls[0].second["place"], "");
  EXPECT_EQ(calls[0].second["runtime"], kRuntime);
  EXPECT_EQ(calls[0].second["id"], "d1");
  EXPECT_EQ(answer_of(h.host, "dictation_status", Json{{"place", "box"}, {"runtime", "R9"}}),
            "the recording's computer changed; try again");
}

// ---- events of a place ----

struct EventHost : HeldHost {
  Subscriber s{host};
  EventHost() {
    keep();
    open();
  }
  void event(Json e, std::string_view place = "box") { held::held_event(f.x(), place, e); }
  // The events after the last "mark" sent by the test.
  std::vector<Json> after_mark(std::string_view mark, std::size_t at_least) {
    auto seen = s.wait([&](const std::vector<Json>& e) {
      std::size_t n = 0;
      bool marked = false;
      for (const auto& x : e) {
        if (x.value("kind", "") == "mark" && x.value("mark", "") == mark)
          marked = true;
        else if (marked && x.value("kind", "") != "working")
          ++n;
      }
      return n >= at_least;
    });
    std::vector<Json> out;
    bool marked = false;
    for (auto& x : seen) {
      if (x.value("kind", "") == "mark" && x.value("mark", "") == mark)
        marked = true;
      else if (marked && x.value("kind", "") != "working")
        out.push_back(x);
    }
    return out;
  }
  void mark(std::string_view name) { f.x().feed->send(Json{{"kind", "mark"}, {"mark", name}}); }
};

TEST(HeldEvents, AnEventOfAHeldChatReachesTheFeedWithItsKindsMembersOnly) {
  EventHost h;
  h.mark("a");
  h.event(Json{{"kind", "text"}, {"extra", 1}, {"session", kSession}, {"text", "hi"}});
  h.event(Json{{"kind", "text"}, {"session", kSession}, {"text", "other place"}}, "attic");
  h.event(Json{{"kind", "text"}, {"session", "no-such-chat"}, {"text", "nobody"}});
  h.event(Json{{"kind", "alive"}});
  h.event(Json{{"kind", 5}, {"session", kSession}});
  h.event(Json{{"kind", "term"}, {"session", kSession}, {"data", "ls\n"}});
  h.event(
      Json{{"kind", "term"},
           {"session", "whatever"},
           {"ref",
            {{"location", {{"runtime", kRuntime}, {"project", "p-there"}, {"session", kSession}}},
             {"kind", "terminal"},
             {"id", "t1"}}},
           {"data", "x"}});
  h.event(Json{{"kind", "term"},
               {"session", kSession},
               {"ref",
                {{"location", {{"runtime", "R9"}, {"project", "p-there"}, {"session", kSession}}},
                 {"kind", "terminal"},
                 {"id", "t1"}}},
               {"data", "dropped"}});
  h.mark("b");
  const auto seen = h.after_mark("a", 4);
  std::vector<std::string> got;
  for (const auto& e : seen) {
    Json copy = e;
    copy.erase("seq");
    got.push_back(copy.dump());
  }
  const std::vector<std::string> want{
      R"({"kind":"text","session":"s-held-0001-remote","text":"hi"})",
      R"({"kind":"term","session":"s-held-0001-remote","data":"ls\n"})",
      R"({"kind":"term","session":"whatever","ref":{"location":{"runtime":"R1","project":"p-there","session":"s-held-0001-remote"},"kind":"terminal","id":"t1"},"data":"x"})",
      R"({"kind":"mark","mark":"b"})"};
  EXPECT_EQ(got, want);
}

TEST(HeldEvents, QuestionsGetLocalIdsAreKnownOnceAndCloseWithTheTurn) {
  EventHost h;
  h.mark("a");
  h.event(Json{{"kind", "turn_started"}, {"session", kSession}, {"input", "go"}});
  h.event(Json{{"kind", "approval"},
               {"session", kSession},
               {"id", 7},
               {"title", "Write?"},
               {"asked_ms", 5}});
  h.event(Json{{"kind", "approval"}, {"session", kSession}, {"id", 7}, {"title", "again"}});
  h.event(Json{{"kind", "approval"}, {"session", kSession}, {"id", "q8"}, {"title", "Run?"}});
  auto seen = h.after_mark("a", 3);
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[0]["kind"], "turn_started");
  EXPECT_EQ(seen[1]["id"], "R1:7");
  EXPECT_EQ(seen[1]["remote_id"], 7);
  EXPECT_EQ(seen[1]["session"], kSession);
  EXPECT_EQ(seen[1]["place"], "box");
  EXPECT_EQ(seen[1]["project"]["id"], h.project);
  EXPECT_NE(seen[1]["asked_ms"], 5);  // a relayed approval gets its time of arrival here
  EXPECT_EQ(seen[2]["id"], "R1:q8");
  auto hello = call_host(h.host, "hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["running"], "go");
  std::vector<std::string> ids;
  for (const auto& a : (*hello)["approvals"]) ids.push_back(a.value("id", ""));
  EXPECT_EQ(ids, (std::vector<std::string>{"R1:7", "R1:q8"}));

  // Closed there: closed here under its local id. The runtime there counts the turn that
  // ends as its fifth, as the follow-up's read of the chat says.
  Json after = HeldHost::read_answer();
  after["summary"]["session"]["turns"] = 5;
  h.box->answer("chat_read", after);
  h.mark("b");
  h.event(Json{{"kind", "approval_closed"}, {"id", "q8"}});
  h.event(Json{{"kind", "approval_closed"}, {"id", "q8"}});  // nothing left to close
  h.event(Json{{"kind", "turn_finished"},
               {"session", kSession},
               {"ok", true},
               {"index", 4},
               {"answer", "done"},
               {"secret", "x"}});
  seen = h.after_mark("b", 3);
  ASSERT_GE(seen.size(), 3U);
  EXPECT_EQ(seen[0].dump(),
            (Json{{"kind", "approval_closed"}, {"id", "R1:q8"}, {"seq", seen[0]["seq"]}}).dump());
  EXPECT_EQ(seen[1]["kind"], "approval_closed");
  EXPECT_EQ(seen[1]["id"], "R1:7");
  EXPECT_EQ(seen[2]["kind"], "turn_finished");
  EXPECT_FALSE(seen[2].contains("secret"));
  EXPECT_EQ(seen[2]["summary"]["session"]["id"], kSession);
  EXPECT_TRUE(held::held_questions(h.f.x()).empty());
  // The follow-up reads the chat again and counts its changes.
  h.s.wait_for_kind("place_changes");
  EXPECT_EQ(vok_interact::held::get(*h.f.x().engine, kSession)->turns, 5U);

  // Until a read says otherwise the chat counts the turn's index: a turn with index 6 (when
  // the read after it fails) makes 7.
  h.box->answer("chat_read", "error:the runtime there stopped");
  h.mark("c");
  h.event(Json{{"kind", "turn_finished"}, {"session", kSession}, {"ok", true}, {"index", 6}});
  h.s.wait([](const std::vector<Json>& e) {
    const auto c =
        std::ranges::find_if(e, [](const Json& x) { return x.value("mark", "") == "c"; });
    return std::any_of(c, e.end(),
                       [](const Json& x) { return x.value("kind", "") == "turn_finished"; });
  });
  EXPECT_EQ(vok_interact::held::get(*h.f.x().engine, kSession)->turns, 7U);
}

// A turn whose end never came (its runtime stopped) and a new one there, whose first question
// has the id the old turn's had (a runtime numbers them anew at every start): the old question
// is closed here as the new turn starts, and the new one is asked.
TEST(HeldEvents, ANewTurnClosesTheQuestionsOfATurnWhoseEndNeverCame) {
  EventHost h;
  h.event(Json{{"kind", "turn_started"}, {"session", kSession}, {"input", "go"}});
  h.event(Json{{"kind", "approval"}, {"session", kSession}, {"id", 1}, {"title", "Write?"}});
  h.mark("a");
  h.event(Json{{"kind", "turn_started"}, {"session", kSession}, {"input", "again"}});
  h.event(Json{{"kind", "approval"}, {"session", kSession}, {"id", 1}, {"title", "Write?"}});
  const auto seen = h.after_mark("a", 3);
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[0]["kind"], "approval_closed");
  EXPECT_EQ(seen[0]["id"], "R1:1");
  EXPECT_EQ(seen[1]["kind"], "turn_started");
  EXPECT_EQ(seen[2]["kind"], "approval");
  EXPECT_EQ(seen[2]["id"], "R1:1");
  const auto open = held::held_questions(h.f.x());
  ASSERT_EQ(open.size(), 1U);
  EXPECT_EQ(open[0]["id"], "R1:1");
}

// A runtime that keeps sending questions with new ids: the chat keeps the newest
// kHeldQuestions, and each one let go is closed here.
TEST(HeldEvents, AHeldChatKeepsABoundedNumberOfOpenQuestions) {
  EventHost h;
  constexpr std::size_t kMore = 5;
  h.event(Json{{"kind", "turn_started"}, {"session", kSession}, {"input", "go"}});
  h.mark("a");
  for (std::size_t i = 0; i < held::kHeldQuestions + kMore; ++i)
    h.event(Json{{"kind", "approval"}, {"session", kSession}, {"id", 100 + i}, {"title", "Run?"}});
  h.mark("b");
  const auto seen = h.s.wait([](const std::vector<Json>& e) {
    return std::ranges::any_of(e, [](const Json& x) {
      return x.value("kind", "") == "mark" && x.value("mark", "") == "b";
    });
  });
  std::vector<std::string> closed;
  std::size_t asked = 0;
  for (const auto& e : seen) {
    if (e.value("kind", "") == "approval_closed") closed.push_back(e.value("id", ""));
    if (e.value("kind", "") == "approval") ++asked;
  }
  EXPECT_EQ(asked, held::kHeldQuestions + kMore);
  EXPECT_EQ(closed, (std::vector<std::string>{"R1:100", "R1:101", "R1:102", "R1:103", "R1:104"}));
  const auto open = held::held_questions(h.f.x());
  ASSERT_EQ(open.size(), held::kHeldQuestions);
  EXPECT_EQ(open.front()["id"], "R1:105");
  EXPECT_EQ(open.back()["id"], fmt::format("R1:{}", 100 + held::kHeldQuestions + kMore - 1));
  auto hello = call_host(h.host, "hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["approvals"].size(), held::kHeldQuestions);
}

// The runtime of three held chats sends cards of several MiB each: every card is cut to what
// it shows, the questions of all three together stay within their bytes, the newest of each
// chat is kept, each one let go is closed, and "hello", which every page load reads, stays
// small.
TEST(HeldEvents, CardsOfSeveralMiBAreCutAndBoundedOverEveryHeldChat) {
  EventHost h;
  const std::vector<std::string> sessions{std::string(kSession), "s-held-0002-remote",
                                          "s-held-0003-remote"};
  h.keep("", "box", sessions[1]);
  h.keep("", "box", sessions[2]);
  constexpr std::size_t kCards = 24;
  const std::string huge(1U << 20, 'x');
  h.mark("a");
  for (std::size_t i = 0; i < kCards; ++i)
    for (const auto& session : sessions)
      h.event(Json{{"kind", "approval"},
                   {"session", session},
                   {"id", fmt::format("{}-{}", session, i)},
                   {"title", huge},
                   {"line", huge},
                   {"chat", huge},
                   {"choices", Json::array({{{"label", huge}, {"decision", "allow_once"}}})},
                   {"request",
                    {{"action", "files.write"},
                     {"summary", huge},
                     {"input", {{"path", ".git/hooks/pre-commit"}, {"content", huge}}}}}});
  h.mark("b");
  const auto seen = h.s.wait([](const std::vector<Json>& e) {
    return std::ranges::any_of(e, [](const Json& x) { return x.value("mark", "") == "b"; });
  });
  std::size_t asked = 0;
  std::size_t closed = 0;
  for (const auto& e : seen) {
    if (e.value("kind", "") == "approval") ++asked;
    if (e.value("kind", "") == "approval_closed") ++closed;
  }
  const auto open = held::held_questions(h.f.x());
  EXPECT_EQ(asked, kCards * sessions.size());
  EXPECT_EQ(closed, asked - open.size());
  std::size_t kept = 0;
  for (const auto& q : open) {
    kept += q.dump().size();
    EXPECT_LE(q["title"].get<std::string>().size(), held::kCardTitleBytes);
    EXPECT_LE(q["line"].get<std::string>().size(), held::kCardLineBytes);
    EXPECT_LE(q["chat"].get<std::string>().size(), held::kCardChatBytes);
    EXPECT_LE(q["choices"][0]["label"].get<std::string>().size(), 256U);
    EXPECT_EQ(q["choices"][0]["decision"], "allow_once");
    EXPECT_EQ(q["request"]["action"], "files.write");
    EXPECT_FALSE(q["request"].contains("summary"));
    // The path a device's answer is checked against is whole; the content only as the card's
    // details show it.
    EXPECT_EQ(q["request"]["input"]["path"], ".git/hooks/pre-commit");
    EXPECT_LE(q["request"]["input"]["content"].get<std::string>().size(), held::kCardInputBytes);
  }
  EXPECT_LE(kept, held::kHeldQuestionBytes);
  EXPECT_GT(open.size(), sessions.size());
  for (const auto& session : sessions)
    EXPECT_TRUE(std::ranges::any_of(open, [&](const Json& q) {
      return q["id"] == fmt::format("R1:{}-{}", session, kCards - 1);
    })) << session;
  auto hello = call_host(h.host, "hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["approvals"].size(), open.size());
  EXPECT_LT(hello->dump().size(), held::kHeldQuestionBytes + (256U << 10));
  // A device here still may not allow the change of a protected file the card names.
  const std::string last = fmt::format("R1:{}-{}", sessions[0], kCards - 1);
  const vok_server::HostCaller device{.via = vok_server::HostCaller::Via::server,
                                      .scope = vok_server::CallerScope::device,
                                      .owner = "device:phone",
                                      .device = "phone",
                                      .origin = {}};
  EXPECT_NE(answer_of(h.host, "approve", Json{{"id", last}, {"decision", "allow_once"}}, device)
                .find("protected folders"),
            std::string::npos);
}

// The runtime of two held chats starts their turns with inputs of 8 MiB and answers their reads
// with summaries, inputs and events of as much: this side keeps and tells each cut as a card's
// line is, so "hello", which every page load reads, and every "working" event stay small.
TEST(HeldEvents, InputsAndReadsOfSeveralMiBAreCutForHelloAndWorking) {
  EventHost h;
  const std::string second = "s-held-0002-remote";
  const auto other = h.keep("", "box", second);
  const std::string huge(8U << 20, 'x');
  const auto hello_bytes = [&] {
    auto hello = call_host(h.host, "hello");
    EXPECT_TRUE(hello) << hello.error().chain();
    return hello ? hello->dump().size() : std::size_t{0};
  };
  const std::size_t before = hello_bytes();
  h.mark("a");
  for (int turn = 0; turn < 3; ++turn)
    for (const std::string_view session : {kSession, std::string_view(second)})
      h.event(Json{{"kind", "turn_started"}, {"session", session}, {"input", huge}});
  h.mark("b");
  const auto seen = h.s.wait([](const std::vector<Json>& e) {
    return std::ranges::any_of(e, [](const Json& x) { return x.value("mark", "") == "b"; });
  });
  std::size_t working = 0;
  for (const auto& e : seen) {
    const std::string kind = e.value("kind", "");
    if (kind == "working") {
      ++working;
      EXPECT_LT(e.dump().size(), 3 * held::kCardLineBytes) << e.dump().substr(0, 200);
    }
    if (kind == "turn_started") {
      EXPECT_LE(e["input"].get<std::string>().size(), held::kCardLineBytes);
    }
  }
  EXPECT_GT(working, 0U);
  const std::size_t started = hello_bytes();
  EXPECT_LT(started, before + (64U << 10)) << before;

  // A read answers everything wholesale: what it sets is cut all the same.
  Json answer = HeldHost::read_answer();
  answer["summary"]["session"]["title"] = huge;
  answer["summary"]["grants"] = Json::array({huge, huge});
  answer["summary"]["model"] = huge;
  answer["summary"]["changes"] = huge;
  answer["running"] = huge;
  answer["live"] = Json::array();
  for (int i = 0; i < 3; ++i)
    answer["live"].push_back(Json{{"kind", "text"}, {"session", kSession}, {"text", huge}});
  h.box->answer("chat_read", answer);
  for (const std::string_view session : {kSession, std::string_view(second)}) {
    const auto chat = held::held_chat(h.f.x(), session);
    ASSERT_TRUE(chat) << session;
    ASSERT_TRUE(held::held_read(h.f.x(), *chat));
  }
  auto hello = call_host(h.host, "hello");
  ASSERT_TRUE(hello);
  EXPECT_LE((*hello)["running"].get<std::string>().size(), held::kCardLineBytes);
  EXPECT_LT(hello->dump().size(),
            before + held::kHeldLiveBytes + 2 * held::kHeldSummaryBytes + (64U << 10));
  (void)other;
}

// What a card keeps of an approval event, whatever was sent.
TEST(HeldEvents, AQuestionKeepsWhatItsCardShows) {
  HeldHost h;
  const auto chat = h.keep();
  const auto card = [&](Json event) { return held::held_question(h.f.x(), chat, "R1", event); };
  EXPECT_FALSE(card(Json{{"id", std::string(held::kCardIdBytes + 1, '7')}}));
  EXPECT_TRUE(card(Json{{"id", std::string(held::kCardIdBytes, '7')}}));
  const auto plain = card(Json{{"id", 3},
                               {"title", "Write?"},
                               {"line", "Write a.txt"},
                               {"asked_ms", 12},
                               {"request", {{"action", "files.write"}, {"task", "t1"}}}});
  ASSERT_TRUE(plain);
  Json expected{{"id", "R1:3"},
                {"request", {{"action", "files.write"}, {"task", "t1"}}},
                {"line", "Write a.txt"},
                {"title", "Write?"},
                {"asked_ms", 12},
                {"remote_id", 3},
                {"session", kSession},
                {"place", "box"},
                {"project", (*plain)["project"]}};
  EXPECT_EQ(plain->dump(), expected.dump());
  // Texts that are not texts, and containers where a text belongs, are left empty.
  const auto odd = card(Json{{"id", 4},
                             {"title", Json::array({1, 2})},
                             {"line", 5},
                             {"choices", "all"},
                             {"request", "run"},
                             {"asked_ms", -1}});
  ASSERT_TRUE(odd);
  EXPECT_TRUE((*odd)["title"].is_null());
  EXPECT_TRUE((*odd)["line"].is_null());
  EXPECT_TRUE((*odd)["choices"].is_null());
  EXPECT_TRUE((*odd)["request"].is_null());
  EXPECT_NE((*odd)["asked_ms"], -1);
  // A long input keeps its first members and texts up to its bytes; the rest is left out.
  Json input = Json::object();
  for (int i = 0; i < 2000; ++i) input[fmt::format("k{:04}", i)] = "v";
  const auto wide = card(Json{{"id", 5}, {"request", {{"input", input}}}});
  ASSERT_TRUE(wide);
  const auto& cut = (*wide)["request"]["input"];
  EXPECT_GT(cut.size(), 100U);
  EXPECT_LT(cut.size(), 2000U);
  EXPECT_EQ(cut.begin().key(), "k0000");
  EXPECT_LE(cut.dump().size(), 2 * held::kCardInputBytes);
  const auto choices = card(Json{{"id", 6}, {"choices", Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9})}});
  EXPECT_EQ((*choices)["choices"], Json::array());
  Json many = Json::array();
  for (int i = 0; i < 20; ++i) many.push_back({{"label", "Yes"}, {"decision", "deny"}, {"x", 1}});
  const auto listed = card(Json{{"id", 7}, {"choices", many}});
  ASSERT_EQ((*listed)["choices"].size(), held::kCardChoices);
  EXPECT_EQ((*listed)["choices"][0].dump(), R"({"label":"Yes","decision":"deny"})");
}

// A held chat's question is a notice for notifications as a chat's own is; one an agent asked
// is not.
TEST(HeldEvents, AHeldChatsQuestionIsANotice) {
  EventHost h;
  h.event(Json{{"kind", "approval"},
               {"session", kSession},
               {"id", 1},
               {"chat", "Over there"},
               {"title", "Write notes.txt?"},
               {"line", " Write a file "}});
  h.event(Json{{"kind", "approval"},
               {"session", kSession},
               {"id", 2},
               {"request", {{"agent", "writer"}}},
               {"title", "Agent's"}});
  h.s.wait_for_kind("approval", 2);
  const auto open = held::held_questions(h.f.x());
  ASSERT_EQ(open.size(), 2U);
  const std::uint64_t asked = open[0]["asked_ms"].get<std::uint64_t>();
  std::vector<Notice> mine;
  for (const auto& n : h.f.notices().list())
    if (n.tag.starts_with("chat:")) mine.push_back(n);
  ASSERT_EQ(mine.size(), 1U);
  EXPECT_EQ(mine[0], (Notice{.id = fmt::format("chat:{}:{}", kSession, asked),
                             .title = "Over there",
                             .body = "Write notes.txt? Write a file",
                             .tag = fmt::format("chat:{}", kSession),
                             .at_ms = asked,
                             .question = true}));
}

TEST(HeldEvents, ApprovingAHeldChatsQuestionAnswersItThere) {
  EventHost h;
  h.event(Json{{"kind", "approval"}, {"session", kSession}, {"id", 3}, {"title", "Write?"}});
  h.s.wait_for_kind("approval");
  h.box->take_calls();
  EXPECT_EQ(answer_of(h.host, "approve", Json{{"id", "R1:3"}, {"decision", "allow_once"}}), "{}");
  auto calls = h.box->take_calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].first, "chat_approve");
  EXPECT_EQ(calls[0].second.dump(),
            (Json{{"session", kSession}, {"remote_id", 3}, {"decision", "allow_once"}, {"id", 3}})
                .dump());
  EXPECT_TRUE(held::held_questions(h.f.x()).empty());
  // An id no held chat's question has is this computer's own approval.
  EXPECT_EQ(answer_of(h.host, "approve", Json{{"id", "R1:3"}, {"decision", "allow_once"}})
                .find("chat_approve"),
            std::string::npos);
  EXPECT_TRUE(h.box->take_calls().empty());
}

TEST(HeldEvents, ARemovedComputersChatsAreLeftAndTheirQuestionsClosed) {
  EventHost h;
  h.event(Json{{"kind", "approval"}, {"session", kSession}, {"id", 1}});
  h.event(Json{{"kind", "approval"}, {"session", kSession}, {"id", 2}});
  h.s.wait_for_kind("approval", 2);
  EXPECT_EQ(h.f.x().held().relay_places(), (std::vector<std::string>{"box"}));
  h.mark("gone");
  held::forget_place(h.f.x(), "box", {std::string(kSession)}, vok_os::sync::CancelToken::never());
  const auto seen = h.after_mark("gone", 3);
  ASSERT_GE(seen.size(), 3U);
  EXPECT_EQ(seen[0]["id"], "R1:1");
  EXPECT_EQ(seen[1]["id"], "R1:2");
  EXPECT_EQ(seen[2]["kind"], "summary");
  EXPECT_NE(seen[2]["summary"]["session"]["id"], kSession);
  EXPECT_TRUE(h.f.x().held().relay_places().empty());
  EXPECT_FALSE(h.f.x().held().shown());
  EXPECT_TRUE(held::held_questions(h.f.x()).empty());
  // The record stays: the chat is still listed, no longer reachable.
  EXPECT_TRUE(vok_interact::held::get(*h.f.x().engine, kSession));
}

TEST(HeldRoute, AProjectTerminalRouteOfAnotherComputerIsCheckedBeforeItIsMade) {
  HeldHost h;
  const std::string runtime = vok_interact::held::runtime_id(*h.f.x().engine);
  auto local = vok_interact::held::origin_project(*h.f.x().engine, "R-far", "p-far", "Far");
  ASSERT_TRUE(local);
  const std::string copy = local->id.str();
  const auto ref = [&](Json location, std::string kind, std::string id, bool project_scope) {
    Json r{{"location", std::move(location)}, {"kind", std::move(kind)}, {"id", std::move(id)}};
    if (project_scope) r["authority"] = {{"scope", "project"}, {"route", "route-1"}};
    return r;
  };
  const Json at{{"runtime", runtime}, {"project", copy}, {"session", ""}};
  const Json open{{"kind", "terminal_open"}, {"input", Json::object()}};
  struct Case {
    std::string method;
    Json params;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"project_resource",
       {{"ref", ref(at, "terminal", "", false)}, {"operation", open}},
       "a project resource needs project authority"},
      {"project_resource",
       {{"ref", ref(at, "terminal", "t1", true)}, {"origin", "R-far"}, {"operation", open}},
       "that project Terminal route ended"},
      {"project_resource_open",
       {{"ref", ref(at, "file", "", true)}, {"operation", open}},
       "only a Terminal may use project authority"},
      {"project_resource_open",
       {{"ref", ref(at, "terminal", "t1", true)}, {"operation", open}},
       "a new project route cannot name a Terminal"},
      {"project_resource_open",
       {{"ref",
         ref({{"runtime", runtime}, {"project", copy}, {"session", "s"}}, "terminal", "", true)},
        {"operation", open}},
       "a project route cannot name a chat"},
      {"project_resource_open",
       {{"ref", ref(at, "terminal", "", true)}, {"operation", open}},
       "a chat placed here names where it comes from"},
      {"project_resource_open",
       {{"ref",
         ref({{"runtime", "R-other"}, {"project", copy}, {"session", ""}}, "terminal", "", true)},
        {"origin", "R-far"},
        {"origin_project", "p-far"},
        {"name", "Far"},
        {"operation", open}},
       "that route names another runtime"},
      {"project_resource_open",
       {{"ref",
         ref({{"runtime", runtime}, {"project", "p-x"}, {"session", ""}}, "terminal", "", true)},
        {"origin", "R-far"},
        {"origin_project", "p-far"},
        {"name", "Far"},
        {"operation", open}},
       "that route names another project copy"},
      {"project_resource_open",
       {{"ref", ref(at, "terminal", "", true)},
        {"origin", "R-far"},
        {"origin_project", "p-far"},
        {"name", "Far"},
        {"operation", {{"kind", "terminal_read"}, {"input", Json::object()}}}},
       "a new project route must open a Terminal"},
      // The refused open left no route behind.
      {"project_resource",
       {{"ref", ref(at, "terminal", "", true)},
        {"origin", "R-far"},
        {"origin_project", "p-far"},
        {"operation", open}},
       "that project Terminal route ended"},
      {"project_resources", Json::object(), "unknown method `project_resources`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer_of(h.host, c.method, c.params), c.answer)
        << c.method << " " << c.params.dump();
}

}  // namespace
}  // namespace vok_host::testing::held_route_e2e
