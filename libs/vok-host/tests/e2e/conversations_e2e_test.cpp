// The welcome, the conversation views and the session and project methods through
// Host::call on a real store with the scripted mock model: each method's answers and errors
// as a table of calls, switching while a turn runs, and a conversation that lives across a
// reopened store.
#include <gtest/gtest.h>

#include <latch>
#include <regex>

#include "host_fixture.hpp"
#include "vok_runtime/session/session.hpp"

namespace vok_host::testing {
namespace {

using vok_os::sync::CancelToken;

Json ok(Host& host, std::string_view method, Json params = Json::object()) {
  auto r = call_host(host, method, params);
  EXPECT_TRUE(r) << method << " " << params.dump() << ": " << r.error().chain();
  return r ? *r : Json();
}

// A step whose call asks the person (the fixture's conversation asks in manual mode).
std::string asking_step() {
  return step("", vok_sdk::testing::call("memory.suggest",
                                         Json{{"topic", "units"}, {"correction", "metres"}}));
}

TEST(HostWelcome, HelloDescribesTheWindowInOneAnswer) {
  HostSetup setup;
  setup.ui.accent = "#335eb7";
  setup.ui.logo = "ext/logo.svg";
  setup.ui.welcome.title = "What should we work on?";
  setup.ui.welcome.suggestions.push_back({"Plan", "Make a plan."});
  setup.ui.styles = {"brand.css"};
  HostFixture f({}, std::move(setup));
  Host& host = *f.host;

  const Json hello = ok(host, "hello", Json{{"tz", 5}});
  EXPECT_EQ(keys_of(hello),
            (std::vector<std::string>{"summary", "ui", "commands", "running", "live", "seq",
                                      "approvals", "working", "computer", "computer_hazard",
                                      "file_kinds", "kind_nouns", "version", "project_terminal",
                                      "file_snapshots", "images", "agent_chat_files", "runtime"}));
  EXPECT_EQ(hello["summary"], *call_host(host, "summary"));
  EXPECT_EQ(hello["ui"].dump(),
            R"({"accent":"#335eb7","theme":"system","logo":"ext/logo.svg","welcome":)"
            R"({"title":"What should we work on?","subtitle":null,"suggestions":)"
            R"([["Plan","Make a plan."]]},"scripts":[],"styles":["brand.css"]})");
  ASSERT_TRUE(hello["commands"].is_array());
  ASSERT_FALSE(hello["commands"].empty());
  EXPECT_EQ(keys_of(hello["commands"][0]),
            (std::vector<std::string>{"name", "summary", "usage", "aliases", "group"}));
  EXPECT_TRUE(hello["running"].is_null());
  EXPECT_EQ(hello["live"], Json::array());
  EXPECT_EQ(hello["approvals"], Json::array());
  EXPECT_EQ(hello["working"], Json::array());
  EXPECT_TRUE(hello["computer"].is_null());
  EXPECT_TRUE(hello["computer_hazard"].is_null());
  EXPECT_EQ(hello["file_kinds"]["md"], "markdown");
  EXPECT_EQ(hello["file_kinds"]["xlsx"], "sheet");
  EXPECT_EQ(hello["kind_nouns"].dump(),
            R"({"text":"text file","markdown":"Markdown document","sheet":"spreadsheet",)"
            R"("document":"document","pdf":"PDF","image":"image","map":"map","model":"3D model"})");
  EXPECT_EQ(hello["version"], "0.55.0");
  for (const char* flag : {"project_terminal", "file_snapshots", "images", "agent_chat_files"})
    EXPECT_EQ(hello[flag], true) << flag;
  EXPECT_TRUE(std::regex_match(hello["runtime"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(ok(host, "hello")["runtime"], hello["runtime"]);

  // The time zone: a text is handed over (an empty one too), anything else is ignored.
  EXPECT_TRUE(call_host(host, "hello", Json{{"tz", nullptr}}));
  EXPECT_TRUE(call_host(host, "hello", Json{{"tz", ""}}));
  EXPECT_TRUE(call_host(host, "hello", Json{{"tz", "Europe/Zurich"}}));
  EXPECT_EQ(registry(host).cur()->lock(CancelToken::never()).value()->views().zone(),
            "Europe/Zurich");
  EXPECT_TRUE(call_host(host, "hello", Json{{"tz", 3}}));
  EXPECT_EQ(registry(host).cur()->lock(CancelToken::never()).value()->views().zone(),
            "Europe/Zurich");

  // The manifest's theme colour is the accent; white without one.
  EXPECT_EQ(host.manifest("VOK")["theme_color"], "#335eb7");
  HostFixture plain({});
  EXPECT_EQ(plain.host->manifest("VOK")["theme_color"], "#ffffff");
  EXPECT_EQ(ok(*plain.host, "hello")["ui"].dump(),
            R"({"accent":null,"theme":"system","logo":null,"welcome":{"title":null,)"
            R"("subtitle":null,"suggestions":[]},"scripts":[],"styles":[]})");
}

TEST(HostWelcome, HelloWhileATurnWaitsHoldsItsInputEventsAndQuestion) {
  HostFixture f({asking_step(), step("I will use metres.")});
  Host& host = *f.host;
  Subscriber s(host);
  ASSERT_EQ(answer_of(host, "send", Json{{"text", "Remember that I use metres"}}),
            R"({"started":true})");
  const auto before = s.wait_for_kind("approval");

  const Json hello = ok(host, "hello");
  EXPECT_EQ(hello["running"], "Remember that I use metres");
  ASSERT_FALSE(hello["live"].empty());
  EXPECT_EQ(hello["live"][0]["kind"], "turn_started");
  EXPECT_GE(hello["seq"].get<std::uint64_t>(), hello["live"].back()["seq"].get<std::uint64_t>());
  ASSERT_EQ(hello["approvals"].size(), 1U);
  const Json& approval = hello["approvals"][0];
  EXPECT_EQ(keys_of(approval), (std::vector<std::string>{"id", "request", "line", "title",
                                                         "choices", "session", "chat", "project"}));
  EXPECT_EQ(approval["session"], shown_session(host));
  ASSERT_EQ(hello["working"].size(), 1U);
  EXPECT_EQ(hello["working"][0]["session"], shown_session(host));
  EXPECT_EQ(hello["summary"]["running"], true);

  // The next event through the feed follows `seq`.
  ASSERT_EQ(answer_of(host, "approve", Json{{"decision", "allow_once"}, {"id", approval["id"]}}),
            "{}");
  const auto after = s.wait_for_kind("turn_finished");
  ASSERT_GT(after.size(), before.size());
  EXPECT_GT(after[before.size()]["seq"].get<std::uint64_t>(), hello["seq"].get<std::uint64_t>());
  // The next hello says what changed since, beside the parts that stay.
  const Json done = ok(host, "hello");
  EXPECT_TRUE(done["running"].is_null());
  EXPECT_EQ(done["approvals"], Json::array());
  EXPECT_EQ(done["working"], Json::array());
  EXPECT_EQ(done["summary"]["running"], false);
  EXPECT_GT(done["seq"].get<std::uint64_t>(), hello["seq"].get<std::uint64_t>());
  EXPECT_EQ(done["commands"], hello["commands"]);
  EXPECT_EQ(done["runtime"], hello["runtime"]);
  // The members written once keep their places among those read at each call.
  EXPECT_EQ(keys_of(done), keys_of(hello));
  for (const char* same : {"ui", "file_kinds", "kind_nouns", "version", "images"})
    EXPECT_EQ(done[same], hello[same]) << same;
}

// A turn is stored some time before its end is told on the feed. What a page reads in between
// ("hello", "transcript", "chat_read") is one moment: until the turn's end is noted in its
// chat it runs and is not among the stored turns; once noted it is stored and runs no more,
// its "turn_finished" coming after the position read. Read at once as running and stored, the
// page showed the turn twice until that event came.
TEST(HostWelcome, ATurnStoredBeforeItsEndIsToldIsReadEitherRunningOrStored) {
  struct Case {
    const char* held;
    bool at_note;  // held before the turn's end is noted, else before its end is told
    Json running;
    std::size_t stored;
  };
  const Case cases[] = {
      {"stored, its end not noted", true, "note it", 0},
      {"noted, its end not told", false, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    HostFixture f({step("Noted.")});
    Host& host = *f.host;
    const std::string session = shown_session(host);
    std::latch reached(1);
    std::latch release(1);
    auto hold = [&] {
      reached.count_down();
      release.wait();
    };
    if (c.at_note)
      registry(host).hold_turn_notes(hold);
    else
      registry(host).hold_turn_ends(hold);
    Subscriber s(host);
    ASSERT_EQ(answer_of(host, "send", Json{{"text", "note it"}}), R"({"started":true})");
    reached.wait();
    // The store holds the turn already.
    const auto kept = vok_runtime::session::open(*f.x().engine, session);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->record.turn_count, 1U);

    const Json hello = ok(host, "hello");
    const Json transcript = ok(host, "transcript", Json{{"session", session}});
    const Json read = ok(host, "chat_read", Json{{"session", session}});
    EXPECT_EQ(hello["running"], c.running);
    EXPECT_EQ(hello["summary"]["session"]["turns"], c.stored);
    EXPECT_EQ(transcript.size(), c.stored) << transcript.dump();
    EXPECT_EQ(read["running"], c.running);
    EXPECT_EQ(read["summary"]["session"]["turns"], c.stored);
    EXPECT_EQ(read["transcript"].size(), c.stored) << read["transcript"].dump();
    if (c.running.is_null()) {
      EXPECT_EQ(hello["live"], Json::array());
      EXPECT_EQ(read["live"], Json::array());
      EXPECT_EQ(transcript[0]["input"], "note it");
    } else {
      EXPECT_EQ(hello["live"][0]["kind"], "turn_started");
    }

    release.count_down();
    const Json finished = last_of(s.wait_for_kind("turn_finished"), "turn_finished");
    EXPECT_EQ(finished["index"], 0);
    EXPECT_GT(finished["seq"].get<std::uint64_t>(), hello["seq"].get<std::uint64_t>());
    EXPECT_GT(finished["seq"].get<std::uint64_t>(), read["seq"].get<std::uint64_t>());
    const Json after = ok(host, "hello");
    EXPECT_TRUE(after["running"].is_null());
    EXPECT_EQ(after["summary"]["session"]["turns"], 1);
    EXPECT_EQ(ok(host, "transcript", Json{{"session", session}}).size(), 1U);
  }
}

TEST(HostConversations, EachMethodAnswersOrNamesWhatIsWrong) {
  HostFixture f({});
  Host& host = *f.host;
  const std::string project = context(host).picture().project()->id.str();
  struct Case {
    std::string method;
    Json params;
    std::string answer;
  };
  for (const auto& [method, params, answer] : std::vector<Case>{
           {"open_session", {{"id", "nope"}}, "no session matches `nope`"},
           {"open_project", {{"id", "nope"}}, "no project with id `nope`"},
           {"new_session", {{"project", "nope"}}, "no project with id `nope`"},
           {"add_project", {{"name", "  "}, {"path", "   "}}, "a project needs a name"},
           {"rename_project", {{"id", project}, {"name", ""}}, "a project needs a name"},
           {"rename_project", {{"id", "nope"}, {"name", "x"}}, "no project with id `nope`"},
           {"project_folder", {{"id", "nope"}, {"path", "/tmp"}}, "no project with id `nope`"},
           {"sessions", {{"project", "nope"}}, "no project with id `nope`"},
           {"sessions", {{"project", "nope"}, {"limit", 5}}, "no project with id `nope`"},
           {"sessions", {{"limit", 5}, {"cursor", "x"}}, "not a cursor of this listing"},
           {"rename_session", {{"id", "nope"}, {"title", "x"}}, "no session `nope`"},
           {"rename_session", {{"id", "nope"}}, "no session `nope`"},
           {"transcript", {{"session", "nope"}}, "no session `nope`"},
           {"transcript", {{"limit", -5}}, "[]"},
           {"working", Json::object(), "[]"},
           {"worker_offers", Json::object(), "[]"},
           {"worker_setup", {{"spec", "coder"}}, "this runtime offers no agent programs"},
           // The frame check fetches nothing on this computer.
           {"frame_check", {{"url", "http://127.0.0.1:22/"}}, R"({"framable":true})"},
           {"window_new_session", {{"project", "nope"}}, "there is no project `nope` here"},
       })
    EXPECT_EQ(answer_of(host, method, params), answer) << method << " " << params.dump();
  // The general listing is of every top project's plain chats: "project" takes no part in it.
  auto general = call_host(host, "sessions", Json{{"general", true}, {"project", "nope"}});
  ASSERT_TRUE(general) << general.error().chain();
  ASSERT_EQ(general->size(), 1U) << general->dump();
  EXPECT_EQ((*general)[0]["id"], shown_session(host));

  // None of the failures moved the window.
  Subscriber s(host);
  const std::string first = shown_session(host);
  const Json same = ok(host, "open_session", Json{{"id", first}});
  EXPECT_EQ(same, *call_host(host, "summary"));
  EXPECT_EQ(shown_session(host), first);
  EXPECT_EQ(context(host).picture().project()->id.str(), project);
  EXPECT_EQ(ok(host, "summary"), context(host).views().summary(registry(host).cur()));
  // Opening the current session changes nothing and sends no "summary" (only "attention").
  ok(host, "new_session");
  const auto seen = s.wait_for_kind("summary");
  EXPECT_EQ(kinds(seen), (std::vector<std::string>{"attention", "summary"}));
}

// A title goes on as sent: the conversation flattens it and clips it to 80 characters, and
// one that flattens to nothing is a rename that changes nothing.
TEST(HostConversations, RenameSessionTitlesAreFlattenedAndClippedNotRefused) {
  HostFixture f({});
  Host& host = *f.host;
  const std::string first = shown_session(host);
  const std::string clipped = std::string(79, 'x') + "\u2026";
  struct Case {
    std::string title;
    std::string kept;
  };
  for (const auto& [title, kept] : std::vector<Case>{
           {"Kitchen", "Kitchen"},
           {"   ", "Kitchen"},
           {"", "Kitchen"},
           {" Attic ", "Attic"},
           {"two\n\tlines", "two lines"},
           {"bell\x07ring", "bell\x07ring"},
           {std::string(80, 'y'), std::string(80, 'y')},
           {std::string(257, 'x'), clipped},
           {std::string(1 << 20, 'x'), clipped},
       }) {
    const Json answer = ok(host, "rename_session", Json{{"title", title}});
    EXPECT_EQ(answer["session"]["title"], kept) << title.substr(0, 20);
    for (const auto& row : ok(host, "sessions")) {
      if (row["id"] == first) {
        EXPECT_EQ(row["title"], kept) << title.substr(0, 20);
      }
    }
  }
  // Named by its id, a blank title leaves the title as well.
  ok(host, "rename_session", Json{{"id", first}, {"title", "First"}});
  EXPECT_EQ(ok(host, "rename_session", Json{{"id", first}, {"title", " \n "}})["session"]["title"],
            "First");
}

TEST(HostConversations, WindowNewSessionMakesAChatBesideTheShownOne) {
  HostFixture f({});
  Host& host = *f.host;
  const std::string first = shown_session(host);
  const std::string home = context(host).picture().project()->id.str();

  // Without a project: a chat of the window's project, made and answered, the window unmoved.
  const Json made = ok(host, "window_new_session");
  const std::string made_id = made["session"].value("id", "");
  EXPECT_EQ(made["project"]["id"], home);
  EXPECT_FALSE(made_id.empty());
  EXPECT_NE(made_id, first);
  EXPECT_EQ(shown_session(host), first);
  // Each call makes another chat.
  const Json again = ok(host, "window_new_session", Json{{"project", ""}});
  EXPECT_NE(again["session"]["id"], made_id);
  EXPECT_NE(again["session"]["id"], first);

  // With a project: made there while the window shows another one.
  const std::string garden = ok(host, "switch_project", Json{{"name", "Garden"}})["project"]["id"];
  const std::string shown = shown_session(host);
  const Json there = ok(host, "window_new_session", Json{{"project", home}});
  EXPECT_EQ(there["project"]["id"], home);
  EXPECT_EQ(shown_session(host), shown);
  EXPECT_EQ(context(host).picture().project()->id.str(), garden);

  // The made chats are stored chats of their project, opened like any other.
  std::set<std::string> listed;
  for (const auto& row : ok(host, "sessions", Json{{"project", home}})) listed.insert(row["id"]);
  EXPECT_TRUE(listed.contains(made_id)) << made_id;
  EXPECT_TRUE(listed.contains(there["session"]["id"].get<std::string>()));
  EXPECT_EQ(ok(host, "open_session", Json{{"id", made_id}})["session"]["id"], made_id);
}

TEST(HostConversations, SessionsAndProjectsAreListedAndRenamed) {
  HostFixture f({step("Hello.")});
  Host& host = *f.host;
  Subscriber s(host);
  const std::string first = shown_session(host);
  const std::string project = context(host).picture().project()->id.str();

  // A new chat in the same project, then one in a project found or made by name.
  const Json second = ok(host, "new_session", Json{{"project", ""}});
  EXPECT_NE(shown_session(host), first);
  EXPECT_EQ(second["location"]["session"], shown_session(host));
  const Json rows = ok(host, "sessions");
  ASSERT_EQ(rows.size(), 2U);
  std::set<std::string> ids{rows[0]["id"], rows[1]["id"]};
  EXPECT_TRUE(ids.contains(first));
  for (const auto& row : rows) EXPECT_EQ(row["current"], row["id"] == shown_session(host));
  EXPECT_FALSE(rows[0].contains("working"));

  const Json garden = ok(host, "switch_project", Json{{"name", " Garden "}});
  const std::string garden_id = garden["project"]["id"];
  EXPECT_EQ(garden["project"]["name"], "Garden");
  EXPECT_EQ(ok(host, "switch_project", Json{{"name", "Garden"}})["project"]["id"], garden_id);
  const Json projects = ok(host, "projects");
  ASSERT_EQ(projects.size(), 2U);
  EXPECT_EQ(ok(host, "sessions", Json{{"all", true}}).size(), 3U);
  EXPECT_EQ(ok(host, "sessions", Json{{"all", "yes"}}).size(), 1U);
  EXPECT_EQ(ok(host, "sessions", Json{{"project", project}}).size(), 2U);
  // With a limit, pages of the same listing, each with the cursor of the next until the last.
  std::vector<Json> paged;
  Json cursor;
  int pages = 0;
  do {
    Json params{{"all", true}, {"limit", 2}};
    if (!cursor.is_null()) params["cursor"] = cursor;
    const Json page = ok(host, "sessions", params);
    for (const auto& row : page["sessions"]) paged.push_back(row);
    cursor = page["next"];
    ASSERT_LT(++pages, 5);
  } while (!cursor.is_null());
  EXPECT_EQ(pages, 2);
  const Json whole = ok(host, "sessions", Json{{"all", true}});
  EXPECT_EQ(Json(paged), whole);
  EXPECT_EQ(ok(host, "sessions", Json{{"project", project}, {"limit", 10}})["sessions"].size(), 2U);

  // Back by id; the second chat by a unique start of its id.
  ok(host, "open_project", Json{{"id", project}});
  EXPECT_EQ(context(host).picture().project()->id.str(), project);
  const std::string second_id = second["location"]["session"];
  ok(host, "open_session", Json{{"id", first}});
  ASSERT_EQ(shown_session(host), first);
  ok(host, "open_session", Json{{"id", second_id.substr(0, 12)}});
  EXPECT_EQ(shown_session(host), second_id);

  // Renames: the current chat by an empty id or a start of its id, another chat by its id.
  EXPECT_EQ(ok(host, "rename_session", Json{{"title", "Kitchen"}})["session"]["title"], "Kitchen");
  EXPECT_EQ(ok(host, "rename_session", Json{{"title", " Attic "}})["session"]["title"], "Attic");
  ok(host, "rename_session", Json{{"title", std::string(256, 'y')}});
  ok(host, "rename_session", Json{{"id", second_id.substr(0, 6)}, {"title", "Kitchen 2"}});
  EXPECT_EQ(registry(host).cur()->title(), "Kitchen 2");
  ok(host, "rename_session", Json{{"id", first}, {"title", "First"}});
  const Json renamed = ok(host, "sessions");
  for (const auto& row : renamed) {
    if (row["id"] == first) {
      EXPECT_EQ(row["title"], "First");
    }
  }
  // The chats are listed newest written first: the one renamed last comes first, in the
  // listing of the shown project as in the one of the project named.
  ASSERT_EQ(renamed.size(), 2U);
  EXPECT_EQ(renamed[0]["id"], first) << renamed.dump();
  EXPECT_EQ(renamed[1]["id"], second_id) << renamed.dump();
  const Json named = ok(host, "sessions", Json{{"project", project}});
  ASSERT_EQ(named.size(), 2U) << named.dump();
  EXPECT_EQ(named[0]["id"], first) << named.dump();
  EXPECT_EQ(ok(host, "rename_project", Json{{"id", garden_id}, {"name", "Yard"}}).is_object(),
            true);
  EXPECT_EQ(answer_of(host, "rename_project", Json{{"id", garden_id}, {"name", "vok"}}),
            "a project named vok already exists");

  // A folder: trimmed; an existing folder's project is switched to, not made again.
  vok_test::TempDir folder;
  const Json folded = ok(host, "project_folder",
                         Json{{"id", project}, {"path", "  " + folder.path().string() + " "}});
  EXPECT_EQ(folded["project"]["workspace"], folder.path().string());
  const Json added =
      ok(host, "add_project", Json{{"name", "Other"}, {"path", folder.path().string()}});
  EXPECT_EQ(added["project"]["id"], project);
  EXPECT_EQ(ok(host, "projects").size(), 2U);

  // Every switch and change told the page: one "summary" per success, "working" after a switch.
  const auto seen = s.wait([](const auto& e) { return Subscriber::count(e, "summary") >= 14; });
  EXPECT_EQ(Subscriber::count(seen, "summary"), 14U);
}

TEST(HostConversations, ASwitchWhileATurnRunsLeavesItRunningInTheBackground) {
  HostFixture f({asking_step(), step("I will use metres.")});
  Host& host = *f.host;
  Subscriber s(host);
  const std::string busy = shown_session(host);
  ASSERT_EQ(answer_of(host, "send", Json{{"text", "Remember that I use metres"}}),
            R"({"started":true})");
  const Json approval = s.wait_for_kind("approval").back();

  // Same project, same session: nothing to show, no "summary" (the chat is still marked seen).
  EXPECT_EQ(ok(host, "switch_project", Json{{"name", context(host).picture().project()->name}}),
            *call_host(host, "summary"));
  const auto before = s.wait_for_kind("attention").size();
  EXPECT_EQ(Subscriber::count(s.wait_for_kind("attention"), "summary"), 0U);
  EXPECT_EQ(shown_session(host), busy);
  EXPECT_EQ(answer_of(host, "rename_project",
                      Json{{"id", context(host).picture().project()->id.str()}, {"name", "x"}}),
            "the agent is working; wait for the turn to finish or stop it");
  EXPECT_EQ(answer_of(host, "rename_session", Json{{"id", busy.substr(0, 4)}, {"title", "x"}}),
            "the agent is working; wait for the turn to finish or stop it");

  // A new chat: the running one goes to the background with its turn.
  const Json fresh = ok(host, "new_session");
  EXPECT_NE(shown_session(host), busy);
  EXPECT_EQ(fresh["running"], false);
  auto seen = s.wait([&](const auto& e) { return e.size() >= before + 2; });
  EXPECT_EQ(seen[before]["kind"], "summary");
  EXPECT_EQ(seen[before + 1]["kind"], "working");
  EXPECT_EQ(seen[before + 1]["working"][0]["session"], busy);
  EXPECT_TRUE(registry(host).conv_of(busy)->is_running());
  EXPECT_EQ(answer_of(host, "rename_session", Json{{"id", busy}, {"title", "x"}}),
            "this chat is working; rename it when it finishes");
  const Json rows = ok(host, "sessions");
  for (const auto& row : rows) EXPECT_EQ(row.value("working", false), row["id"] == busy);
  EXPECT_TRUE(ok(host, "hello")["running"].is_null());

  // Back to it: brought forward, its turn still waiting on the question.
  const Json back = ok(host, "open_session", Json{{"id", busy}});
  EXPECT_EQ(back["running"], true);
  EXPECT_EQ(shown_session(host), busy);
  EXPECT_EQ(ok(host, "hello")["running"], "Remember that I use metres");
  ASSERT_EQ(answer_of(host, "approve", Json{{"decision", "allow_once"}, {"id", approval["id"]}}),
            "{}");
  const auto done = s.wait_for_kind("turn_finished");
  EXPECT_EQ(Subscriber::count(done, "approval_closed"), 1U);
}

TEST(HostConversations, AConversationOutlivesItsStoreBeingReopened) {
  vok_test::TempDir keep;
  std::string session;
  std::string project;
  {
    HostFixture f({step("Ninety-nine.")}, {},
                  [&](vok_interact::interaction::App& app, const std::filesystem::path&) {
                    app.builder = vok_sdk::Vok::builder().store_root(keep.path()).critic(false);
                  });
    Host& host = *f.host;
    Subscriber s(host);
    ok(host, "new_session");
    session = shown_session(host);
    ASSERT_EQ(answer_of(host, "send", Json{{"text", "How many?"}}), R"({"started":true})");
    s.wait_for_kind("turn_finished");
    ok(host, "rename_session", Json{{"title", "Counting"}});
    ok(host, "switch_project", Json{{"name", "Elsewhere"}});
    EXPECT_NE(shown_session(host), session);
    project = context(host).picture().project()->name;
  }
  HostFixture g({}, {}, [&](vok_interact::interaction::App& app, const std::filesystem::path&) {
    app.builder = vok_sdk::Vok::builder().store_root(keep.path()).critic(false);
  });
  Host& host = *g.host;
  Json rows = ok(host, "sessions", Json{{"all", true}});
  auto row = std::ranges::find_if(rows, [&](const Json& r) { return r["id"] == session; });
  ASSERT_NE(row, rows.end());
  EXPECT_EQ((*row)["title"], "Counting");
  ok(host, "open_session", Json{{"id", session}});
  const Json hello = ok(host, "hello");
  EXPECT_EQ(hello["summary"]["session"]["id"], session);
  EXPECT_EQ(hello["summary"]["session"]["title"], "Counting");
  const Json turns = ok(host, "transcript");
  ASSERT_EQ(turns.size(), 1U);
  EXPECT_EQ(turns[0]["input"], "How many?");
  EXPECT_EQ(turns[0]["answer"], "Ninety-nine.");
  EXPECT_EQ(ok(host, "transcript", Json{{"session", session}, {"limit", "x"}}), turns);
  EXPECT_EQ(ok(host, "transcript", Json{{"session", session}, {"before", 0}}), Json::array());
}

// The page's road through Host::call alone: the welcome, a new chat, a message whose answer
// streams and asks, the approval answered, the trace and context views, a rename and a
// switch; then the store is reopened and the welcome shows the conversation again.
TEST(HostConversations, ThePagesRoadThroughCallAloneOutlivesAReopenedStore) {
  vok_test::TempDir keep;
  auto same_store = [&](vok_interact::interaction::App& app, const std::filesystem::path&) {
    app.builder = vok_sdk::Vok::builder().store_root(keep.path()).critic(false);
  };
  std::string session;
  {
    HostFixture f({asking_step(), step("Saved: you use metres.")}, {}, same_store);
    Host& host = *f.host;
    Subscriber s(host);
    const Json welcome = ok(host, "hello");
    ok(host, "new_session");
    session = shown_session(host);
    EXPECT_NE(welcome["summary"]["session"]["id"], session);
    // A new chat starts in "manual" (asking first); the page chooses it again.
    const Json summary = ok(host, "summary");
    EXPECT_EQ(summary["execution_mode"], "manual");
    ok(host, "execution_mode",
       Json{{"mode", "manual"}, {"revision", summary["execution_mode_revision"]}});
    ASSERT_EQ(answer_of(host, "send", Json{{"text", "Remember that I use metres"}}),
              R"({"started":true})");
    const auto asked = s.wait_for_kind("approval");
    const auto approval =
        std::ranges::find_if(asked, [](const Json& e) { return e["kind"] == "approval"; });
    ASSERT_NE(approval, asked.end());
    ASSERT_EQ(ok(host, "hello")["approvals"].size(), 1U);
    ASSERT_EQ(
        answer_of(host, "approve", Json{{"decision", "allow_once"}, {"id", (*approval)["id"]}}),
        "{}");
    const auto done = s.wait_for_kind("turn_finished");
    const auto finished =
        std::ranges::find_if(done, [](const Json& e) { return e["kind"] == "turn_finished"; });
    ASSERT_NE(finished, done.end());
    EXPECT_EQ((*finished)["ok"], true) << finished->dump();
    EXPECT_EQ((*finished)["answer"], "Saved: you use metres.");
    EXPECT_GE(Subscriber::count(done, "text"), 1U);
    EXPECT_EQ(Subscriber::count(done, "approval_closed"), 1U);
    const Json trace = ok(host, "trace", Json{{"index", 0}});
    ASSERT_TRUE(trace.is_object()) << trace.dump();
    EXPECT_NE(trace.dump().find("memory.suggest"), std::string::npos);
    EXPECT_TRUE(ok(host, "context").is_object());
    ok(host, "rename_session", Json{{"title", "Units"}});
    ok(host, "new_session");
    EXPECT_NE(shown_session(host), session);
  }
  HostFixture g({}, {}, same_store);
  Host& host = *g.host;
  const Json rows = ok(host, "sessions", Json{{"all", true}});
  const auto row = std::ranges::find_if(rows, [&](const Json& r) { return r["id"] == session; });
  ASSERT_NE(row, rows.end());
  EXPECT_EQ((*row)["title"], "Units");
  ok(host, "open_session", Json{{"id", session}});
  const Json hello = ok(host, "hello");
  EXPECT_EQ(hello["summary"]["session"]["id"], session);
  EXPECT_EQ(hello["summary"]["session"]["title"], "Units");
  EXPECT_EQ(hello["approvals"], Json::array());
  const Json turns = ok(host, "transcript");
  ASSERT_EQ(turns.size(), 1U);
  EXPECT_EQ(turns[0]["input"], "Remember that I use metres");
  EXPECT_EQ(turns[0]["answer"], "Saved: you use metres.");
  EXPECT_TRUE(ok(host, "trace", Json{{"index", 0}}).is_object());
}

}  // namespace
}  // namespace vok_host::testing
