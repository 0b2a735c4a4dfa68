// Project Terminals through the host: "project_terminal_open" makes a route and opens the
// project's shell through it (the same shell, with its history, on every further open), the
// Terminal kinds of "resource" run under the route with its write sequence, the shell's
// output reaches the route's reference as "term" events, and a close ends every route to the
// Terminal with one exit event per route. All of it is the owner's.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "host_fixture.hpp"

namespace vok_host::testing {
namespace {

using namespace std::chrono_literals;

struct TerminalHost {
  vok_test::TempDir folder;
  HostFixture fx{{}};
  Subscriber seen{*fx.host};

  TerminalHost() { fx.choose_folder(folder.path()); }

  Host& host() { return *fx.host; }
  std::string project() {
    return (*call_host(host(), "summary"))["location"]["project"].get<std::string>();
  }
  Result<Value> open(Json extra = Json::object()) {
    Json params{{"project", project()}};
    params.update(extra);
    return call_host(host(), "project_terminal_open", std::move(params));
  }
  Result<Value> op(const Json& ref, std::string_view kind, Json input = Json::object()) {
    return call_host(host(), "resource",
                     Json{{"ref", ref}, {"operation", Json{{"kind", kind}, {"input", input}}}});
  }
  // The text of the "term" output events for `ref` until it holds `until`.
  std::string output_until(const Json& ref, std::string_view until) {
    std::string text;
    seen.wait([&](const std::vector<Json>& events) {
      text.clear();
      for (const auto& e : events)
        if (e.value("kind", "") == "term" && e["ref"] == ref) text += e.value("data", "");
      return text.find(until) != std::string::npos;
    });
    return text;
  }
};

std::string error_of(const Result<Value>& r) {
  return r ? "(answered " + r->dump() + ")" : r.error().message();
}

TEST(HostTerminals, TheProjectsTerminalOpensThroughARouteAndReattaches) {
  TerminalHost t;
  auto opened = t.open();
  ASSERT_TRUE(opened) << opened.error().chain();
  EXPECT_EQ(keys_of(*opened),
            (std::vector<std::string>{"session", "generation", "cwd", "history", "cursor", "ended",
                                      "reattached", "ref", "place", "project"}));
  EXPECT_EQ((*opened)["reattached"], false);
  EXPECT_EQ((*opened)["place"], "This computer");
  EXPECT_EQ((*opened)["project"]["id"], t.project());
  const Json ref = (*opened)["ref"];
  EXPECT_EQ(ref["id"], (*opened)["session"]);
  EXPECT_EQ(ref["location"]["session"], "");
  EXPECT_EQ(ref["authority"]["scope"], "project");
  EXPECT_EQ(ref["authority"]["route"].get<std::string>().size(), 32U);

  // Writes through the route carry each sequence once, in order.
  EXPECT_EQ(error_of(t.op(ref, "terminal_write", {{"data", "echo a"}})),
            "a project Terminal write needs a sequence");
  ASSERT_TRUE(t.op(ref, "terminal_write", {{"data", "echo one-$((1+1))"}, {"sequence", 1}}));
  EXPECT_EQ(error_of(t.op(ref, "terminal_write", {{"data", "x"}, {"sequence", 1}})),
            "that Terminal write is duplicate or out of order");
  EXPECT_EQ(error_of(t.op(ref, "terminal_write", {{"data", "x"}, {"sequence", 3}})),
            "that Terminal write is duplicate or out of order");
  ASSERT_TRUE(t.op(ref, "terminal_write", {{"data", "\n"}, {"sequence", 2}}));
  EXPECT_NE(t.output_until(ref, "one-2").find("one-2"), std::string::npos);

  // The second open is a new route to the same shell, with its history.
  auto again = t.open({{"here", "Laptop"}});
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ((*again)["reattached"], true);
  EXPECT_EQ((*again)["session"], (*opened)["session"]);
  EXPECT_EQ((*again)["place"], "Laptop");
  EXPECT_NE((*again)["history"].get<std::string>().find("one-2"), std::string::npos);
  const Json second = (*again)["ref"];
  EXPECT_NE(second["authority"], ref["authority"]);
  // The new route's sequence starts at 1 of its own.
  ASSERT_TRUE(t.op(second, "terminal_write", {{"data", "echo two\n"}, {"sequence", 1}}));
  EXPECT_NE(t.output_until(ref, "two").find("two"), std::string::npos);

  auto read = t.op(ref, "terminal_read", {{"generation", (*opened)["generation"]}, {"after", 0}});
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_NE((*read)["data"].get<std::string>().find("one-2"), std::string::npos);
  EXPECT_TRUE(t.op(ref, "terminal_resize", {{"cols", 100}, {"rows", 30}}));

  // A close through one route ends both, one exit event each, naming no device.
  ASSERT_TRUE(t.op(ref, "terminal_close"));
  const auto events = t.seen.wait([&](const std::vector<Json>& all) {
    return std::ranges::count_if(all, [](const Json& e) {
             return e.value("kind", "") == "term" && e.contains("_client_owner");
           }) >= 2;
  });
  for (const Json& r : {ref, second}) {
    const auto exits = std::ranges::count_if(events, [&](const Json& e) {
      return e.value("kind", "") == "term" && e["ref"] == r && e.contains("_client_owner");
    });
    EXPECT_EQ(exits, 1) << r.dump();
  }
  for (const Json& e : events)
    if (e.contains("_client_owner")) {
      EXPECT_EQ(keys_of(e), (std::vector<std::string>{"kind", "session", "ref", "exit",
                                                      "_client_owner", "seq"}));
      EXPECT_TRUE(e["_client_owner"].is_null());
    }
  EXPECT_EQ(error_of(t.op(second, "terminal_write", {{"data", "x"}, {"sequence", 2}})),
            "that project Terminal route ended");
  EXPECT_EQ(resources(t.host()).routes().size(), 0U);
}

// A close and the end of the Terminal's output can end its routes at the same moment, from
// two threads: each route is still told once.
TEST(HostTerminals, TwoEndsAtOnceTellEachRouteOnce) {
  TerminalHost t;
  std::vector<Json> refs;
  for (int round = 0; round < 24; ++round) {
    auto opened = t.open();
    ASSERT_TRUE(opened) << opened.error().chain();
    const Json ref = (*opened)["ref"];
    refs.push_back(ref);
    const auto runtime = ref["location"]["runtime"].get<std::string>();
    const auto project = ref["location"]["project"].get<std::string>();
    const auto terminal = ref["id"].get<std::string>();
    std::latch start(2);
    auto end = [&] {
      start.arrive_and_wait();
      resources(t.host()).end_terminal_routes(runtime, project, terminal);
    };
    std::thread other(end);
    end();
    other.join();
  }
  const auto told = [&](const std::vector<Json>& all, const Json& ref) {
    return std::ranges::count_if(all, [&](const Json& e) {
      return e.value("kind", "") == "term" && e["ref"] == ref && e.contains("_client_owner");
    });
  };
  const auto events = t.seen.wait([&](const std::vector<Json>& all) {
    return std::ranges::all_of(refs, [&](const Json& r) { return told(all, r) >= 1; });
  });
  for (const Json& r : refs) EXPECT_EQ(told(events, r), 1) << r.dump();
  EXPECT_EQ(resources(t.host()).routes().size(), 0U);
}

TEST(HostTerminals, AnOpenNamesAProjectAndThisComputer) {
  TerminalHost t;
  EXPECT_EQ(error_of(call_host(t.host(), "project_terminal_open", {{"project", "nope"}})),
            "there is no project `nope` here");
  EXPECT_EQ(error_of(t.open({{"place", "Office"}})), "Office is not set up here");
  EXPECT_EQ(resources(t.host()).routes().size(), 0U);
  // Sizes are the router's: out of its bounds they are raised and lowered, not refused.
  auto opened = t.open({{"cols", 1}, {"rows", 5000}});
  ASSERT_TRUE(opened) << opened.error().chain();
  // A reference that names the Terminal under a route it was not opened through is refused.
  Json other = (*opened)["ref"];
  other["authority"]["route"] = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(error_of(t.op(other, "terminal_read", {{"generation", (*opened)["generation"]}})),
            "that project Terminal route ended");
}

// A Terminal opens only in a folder the person chose: a project without one is told so, here
// and for another computer alike, before any route is made or any computer is looked for.
TEST(HostTerminals, AProjectWithoutAFolderIsAskedForOneFirst) {
  TerminalHost t;
  const auto bare = vok_core::Project::create("Bare", "");
  ASSERT_TRUE(t.fx.x().engine->store()->projects().put(bare));
  for (const Json& place : {Json(""), Json("Office")})
    EXPECT_EQ(error_of(call_host(t.host(), "project_terminal_open",
                                 {{"project", bare.id.str()}, {"place", place}})),
              "choose a folder for this project first")
        << place;
  EXPECT_EQ(resources(t.host()).routes().size(), 0U);
  EXPECT_EQ(resources(t.host()).terminals().size(), 0U);
}

TEST(HostTerminals, APairedDeviceReachesNoTerminalThroughTheRouter) {
  TerminalHost t;
  const vok_server::HostCaller device{.via = vok_server::HostCaller::Via::server,
                                      .scope = vok_server::CallerScope::device,
                                      .owner = "web:phone",
                                      .device = "Desk \u203a Phone",
                                      .origin = {}};
  EXPECT_EQ(
      error_of(call_host(t.host(), "project_terminal_open", {{"project", t.project()}}, device)),
      "a paired device may not call this method");
  auto opened = t.open();
  ASSERT_TRUE(opened);
  EXPECT_EQ(error_of(call_host(
                t.host(), "resource",
                Json{{"ref", (*opened)["ref"]},
                     {"operation", Json{{"kind", "terminal_read"},
                                        {"input", {{"generation", (*opened)["generation"]}}}}}},
                device)),
            "a paired device may not run this resource operation");
}

// The exit forwarder ends routes only on a Terminal's end event under a route: "exit" false or
// the text "true", a reference under a chat's authority and a "ref" that is no reference end
// nothing. The events are read in order, so once the last one (the end of another Terminal,
// which a chat watches) is told, the ones before it were passed over.
TEST(HostTerminals, OnlyAnEndEventUnderARouteEndsItsRoutes) {
  TerminalHost t;
  auto opened = t.open();
  ASSERT_TRUE(opened) << opened.error().chain();
  const Json ref = (*opened)["ref"];
  Json chat_ref = ref;
  chat_ref.erase("authority");
  const auto term = [](Json exit, Json at) {
    return Json{
        {"kind", "term"}, {"session", ""}, {"ref", std::move(at)}, {"exit", std::move(exit)}};
  };
  Json other = ref;
  other["id"] = "other-terminal";
  Json watching = other;
  watching.erase("authority");
  watching["location"]["session"] = "s-1";
  resources(t.host()).subscribers().subscribe(
      vok_core::resource::ResourceKind::Terminal, ref["location"]["project"].get<std::string>(),
      "other-terminal",
      VOK_MUST(vok_core::json::from_value<vok_core::resource::ResourceRef>(watching)));
  const auto& feed = t.host().feed();
  feed->send(term(false, ref));
  feed->send(term("true", ref));
  feed->send(term(true, chat_ref));
  feed->send(term(true, "not a reference"));
  feed->send(term(true, other));
  t.seen.wait([&](const std::vector<Json>& all) {
    return std::ranges::any_of(all, [&](const Json& e) {
      return e.value("kind", "") == "term" && e["ref"] == watching && e.contains("_client_owner");
    });
  });
  EXPECT_EQ(resources(t.host()).routes().size(), 1U);
  EXPECT_TRUE(t.op(ref, "terminal_write", {{"data", "echo kept\n"}, {"sequence", 1}}));
}

TEST(HostTerminals, ADevicesRoutesAreForgottenAndItsTerminalGoesOn) {
  TerminalHost t;
  auto opened = t.open();
  ASSERT_TRUE(opened);
  auto& routes = resources(t.host()).routes();
  resource::ProjectRoute route{.source_project = t.project(),
                               .project = t.project(),
                               .runtime = (*opened)["ref"]["location"]["runtime"],
                               .terminal = (*opened)["session"],
                               .generation = {},
                               .place = {},
                               .origin = {},
                               .client_owner = "phone",
                               .client_name = "Phone",
                               .opener = "phone"};
  (void)routes.insert("phone-route", route);
  EXPECT_TRUE(t.fx.served.terminals->client_owns_terminal("phone", "phone-route"));
  EXPECT_FALSE(t.fx.served.terminals->client_owns_terminal("other", "phone-route"));
  t.fx.served.terminals->forget_client_terminal_routes("phone");
  EXPECT_FALSE(t.fx.served.terminals->client_owns_terminal("phone", "phone-route"));
  // The page's route and its shell are untouched.
  EXPECT_TRUE(
      t.op((*opened)["ref"], "terminal_write", {{"data", "echo still\n"}, {"sequence", 1}}));
  EXPECT_NE(t.output_until((*opened)["ref"], "still").find("still"), std::string::npos);
}

TEST(HostTerminals, AChatReachesItsProjectsTerminal) {
  TerminalHost t;
  const Json location = (*call_host(t.host(), "summary"))["location"];
  const Json ref{{"location", location}, {"kind", "terminal"}, {"id", ""}};
  auto opened = t.op(ref, "terminal_open", {{"cols", 90}});
  ASSERT_TRUE(opened) << opened.error().chain();
  const Json chat_ref = (*opened)["ref"];
  EXPECT_EQ(chat_ref["location"]["session"], location["session"]);
  EXPECT_FALSE(chat_ref.contains("authority"));
  // Under the chat's authority a write needs no sequence.
  ASSERT_TRUE(t.op(chat_ref, "terminal_write", {{"data", "echo chat-$((2*3))\n"}}));
  EXPECT_NE(t.output_until(chat_ref, "chat-6").find("chat-6"), std::string::npos);
  // The project's one shell: the route opens the same.
  auto routed = t.open();
  ASSERT_TRUE(routed);
  EXPECT_EQ((*routed)["session"], (*opened)["session"]);
  EXPECT_EQ((*routed)["reattached"], true);
}

}  // namespace
}  // namespace vok_host::testing
