// "send", "steer", "cancel" and "approve" through Host::call: each method's errors as a
// table of calls, and the page's road of one message with an approval.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host_fixture.hpp"
#include "resource_team.hpp"
#include "vok_store/store.hpp"

namespace vok_host::testing {
namespace {

using vok_os::sync::CancelToken;

TEST(HostTurnMethods, RefuseWhatCannotRunAndNameWhy) {
  HostFixture f({step("", call("memory.suggest", Json{{"topic", "t"}, {"correction", "c"}})),
                 step("Noted.")});
  Host& host = *f.host;
  struct Case {
    std::string method;
    Json params;
    std::string answer;
  };
  for (const auto& [method, params, answer] : std::vector<Case>{
           {"send", {{"text", " \n\t"}}, "nothing to send"},
           {"send", {{"text", 5}}, "nothing to send"},
           {"send",
            {{"text", "hi"}, {"ask", false}},
            "asking can be switched off only in this computer's window"},
           {"send",
            {{"text", "hi"}, {"execution_mode", "manual"}, {"execution_mode_revision", 0}},
            "the execution mode changed; review it and send again"},
           {"send",
            {{"text", "hi"}, {"execution_mode", "auto"}, {"execution_mode_revision", 1}},
            "the execution mode changed; review it and send again"},
           // A mode given as null is a mode given, and no mode.
           {"send",
            {{"text", "hi"}, {"execution_mode", nullptr}},
            "invalid type: null, expected string or map"},
           {"send", {{"text", "hi"}, {"images", {7, "gone.png"}}}, "there is no file gone.png"},
           {"steer", {{"text", "faster"}}, "no turn is running"},
           {"steer", {{"text", "faster"}, {"session", "elsewhere"}}, "no turn is running"},
           {"cancel", Json::object(), "{}"},
           {"cancel", {{"session", "elsewhere"}}, "no turn is running"},
           {"approve", {{"id", 1}}, "invalid type: null, expected string or map"},
           // No id, or one that is no whole number, names approval 0, which none has.
           {"approve", {{"decision", "allow_once"}}, "that approval is no longer pending"},
           {"approve",
            {{"decision", "allow_once"}, {"id", -1}},
            "that approval is no longer pending"},
           {"approve",
            {{"decision", "allow_once"}, {"id", 1.5}},
            "that approval is no longer pending"},
           {"approve",
            {{"decision", "allow_once"}, {"id", 0}},
            "that approval is no longer pending"},
           {"approve",
            {{"decision", "allow_once"}, {"id", 999}},
            "that approval is no longer pending"},
           {"approve",
            {{"decision", "allow_once"}, {"id", "7"}},
            "that question is no longer waiting"},
       })
    EXPECT_EQ(answer_of(host, method, params), answer) << method << " " << params.dump();
  EXPECT_EQ(
      answer_of(host, "approve", Json{{"id", 1}, {"decision", "maybe"}}).find("unknown variant"),
      0U);
  EXPECT_FALSE(registry(host).is_running());
  // The window's own page may send without the gate's questions.
  Subscriber s(host);
  EXPECT_EQ(answer_of(host, "send", Json{{"text", "hi"}, {"ask", false}}, kWindow),
            R"({"started":true})");
  const auto seen = s.wait_for_kind("turn_finished");
  EXPECT_EQ(last_of(seen, "turn_finished")["ok"], true) << last_of(seen, "turn_finished").dump();
  EXPECT_EQ(Subscriber::count(seen, "approval"), 0U);
}

TEST(HostTurnMethods, APageSendsStreamsAndApproves) {
  HostFixture f(
      {step("", call("memory.suggest", Json{{"topic", "units"}, {"correction", "use metres"}})),
       step("I will use metres.")});
  Host& host = *f.host;
  Subscriber s(host);
  // "ask" given as a text counts as absent: the gate asks.
  EXPECT_EQ(answer_of(host, "send",
                      Json{{"text", "Remember that I use metres"},
                           {"ask", "false"},
                           {"execution_mode", "manual"},
                           {"execution_mode_revision", 2}}),
            R"({"started":true})");
  EXPECT_EQ(answer_of(host, "send", Json{{"text", "again"}}), "the agent is already working");
  auto asked = s.wait([](const auto& e) {
    return Subscriber::count(e, "approval") + Subscriber::count(e, "turn_finished") > 0;
  });
  const Json approval = last_of(asked, "approval");
  ASSERT_FALSE(approval.is_null()) << last_of(asked, "turn_finished").dump();
  EXPECT_EQ(answer_of(host, "steer", Json{{"text", "   "}}), R"({"queued":true})");
  EXPECT_EQ(answer_of(host, "approve", Json{{"decision", "allow_once"}, {"id", approval["id"]}}),
            "{}");
  EXPECT_EQ(answer_of(host, "approve", Json{{"decision", "allow_once"}, {"id", approval["id"]}}),
            "that approval is no longer pending");
  auto seen = s.wait_for_kind("turn_finished");
  EXPECT_EQ(Subscriber::count(seen, "approval_closed"), 1U);
  EXPECT_EQ(last_of(seen, "turn_finished")["answer"], "I will use metres.");
  EXPECT_EQ(last_of(seen, "turn_finished")["undelivered"], Json::array());
  EXPECT_EQ(answer_of(host, "cancel", Json::object()), "{}");
}

// What waits for a running turn from the steering methods is bounded, whoever sends it (a
// paired device through "steer", the owner through "chat_steer"): at most 256 KiB of messages and
// at most 64 of them, counted over the turn's whole queue. Those beyond are refused with why and
// queue nothing, however many come. The owner's cancel then ends the turn, which hands back
// exactly what waited and leaves its queue empty.
TEST(HostTurnMethods, WhatWaitsForARunningTurnIsBoundedAndTheOwnersCancelEndsIt) {
  struct Case {
    std::string method;
    vok_server::HostCaller caller;
  };
  for (const auto& [method, caller] :
       std::vector<Case>{{"steer", kTeamPhone}, {"chat_steer", kOwner}}) {
    HostFixture f({step("", call("memory.suggest", Json{{"topic", "a"}, {"correction", "b"}})),
                   step("never")});
    Host& host = *f.host;
    Subscriber s(host);
    ASSERT_EQ(answer_of(host, "send", Json{{"text", "Remember it"}, {"ask", true}}),
              R"({"started":true})");
    const auto asked = s.wait([](const auto& e) { return Subscriber::count(e, "approval") > 0; });
    ASSERT_FALSE(last_of(asked, "approval").is_null());
    const std::string session = shown_session(host);
    const auto steer = [&](std::string text) {
      return answer_of(host, method, Json{{"session", session}, {"text", std::move(text)}}, caller);
    };
    const auto running = registry(host).cur()->running();
    ASSERT_TRUE(running);
    const vok_runtime::steer::Steering queue = running->control.steering;

    // Large ones: two of 100,000 bytes fit in 256 KiB, and no more of them.
    const std::string large(100'000, 'l');
    for (int i = 0; i < 2; ++i) ASSERT_EQ(steer(large), R"({"queued":true})") << method << i;
    for (int i = 0; i < 40; ++i)
      ASSERT_EQ(steer(large),
                "the messages waiting for the turn would pass 256 KiB with this one; send it once "
                "the turn has read them")
          << method << i;
    EXPECT_EQ(steer(std::string(kMostSteeringBytes + 1, 'x')),
              "a message to a running turn holds at most 256 KiB; send a shorter one");
    EXPECT_EQ(queue.held_bytes(), 200'000u) << method;
    // Small ones: 62 more make 64, and no more of them.
    for (int i = 0; i < 62; ++i)
      ASSERT_EQ(steer("note " + std::to_string(i)), R"({"queued":true})") << method << i;
    for (int i = 0; i < 2000; ++i)
      ASSERT_EQ(steer("more " + std::to_string(i)),
                "the turn has 64 messages waiting already; send this once it has read them")
          << method << i;
    EXPECT_EQ(queue.size(), kMostSteering) << method;
    EXPECT_LE(queue.held_bytes(), kMostSteeringBytes) << method;

    EXPECT_EQ(answer_of(host, "cancel", Json{{"session", session}}), "{}");
    const Json finished = last_of(s.wait_for_kind("turn_finished"), "turn_finished");
    EXPECT_EQ(finished["cancelled"], true) << method;
    ASSERT_EQ(finished["undelivered"].size(), kMostSteering) << method;
    EXPECT_EQ(finished["undelivered"][63], "note 61") << method;
    EXPECT_EQ(queue.size(), 0u) << method;
    EXPECT_FALSE(registry(host).cur()->is_running()) << method;
    EXPECT_EQ(steer("late"), "no turn is running") << method;
  }
}

TEST(HostTurnMethods, CancelStopsTheRunningTurn) {
  HostFixture f(
      {step("", call("memory.suggest", Json{{"topic", "a"}, {"correction", "b"}})), step("never")});
  Host& host = *f.host;
  Subscriber s(host);
  ASSERT_EQ(answer_of(host, "send", Json{{"text", "Remember that the doors are wide"}}),
            R"({"started":true})");
  s.wait_for_kind("approval");
  EXPECT_EQ(answer_of(host, "cancel", Json{{"session", shown_session(host)}}), "{}");
  auto seen = s.wait_for_kind("turn_finished");
  EXPECT_EQ(last_of(seen, "turn_finished")["cancelled"], true);
  EXPECT_EQ(Subscriber::count(seen, "approval_closed"), 1U);
}

// When "send" answers, the person's message is in the store: a crash right after the answer
// finds it (interrupted) on the next start.
TEST(HostTurnMethods, TheMessageIsStoredBeforeSendAnswers) {
  HostFixture f({step("Stored first.")});
  Host& host = *f.host;
  Subscriber s(host);
  for (const std::string message : {"The first message to keep", "The second message to keep"}) {
    ASSERT_EQ(answer_of(host, "send", Json{{"text", message}}), R"({"started":true})");
    auto store = vok_store::Store::open_guarded(f.root.path());
    ASSERT_TRUE(store) << store.error().message();
    auto turns = store->sessions().list_turns(shown_session(host), std::nullopt);
    ASSERT_TRUE(turns) << turns.error().message();
    EXPECT_TRUE(std::ranges::any_of(*turns, [&](const Json& turn) {
      return turn.dump().find(message) != std::string::npos;
    })) << message;
    s.wait_for_kind("turn_finished", message.starts_with("The first") ? 1 : 2);
  }
}

// An agent's change in ".git" (or another protected folder) acts as the person on this
// computer: a paired device may turn its question down but not allow it, by the path's text
// or by where a link below the project leads it; this computer's owner allows it.
TEST(HostTurnMethods, APairedDeviceMayNotAllowAChangeInAProtectedFolder) {
  namespace fs = std::filesystem;
  struct Case {
    std::string path;     // as the agent writes it
    std::string written;  // the file it really changes, below the project folder
    bool device_denies;   // the device turns it down instead of the owner allowing it
  };
  for (const auto& c : std::vector<Case>{
           {".git/hooks/pre-commit", ".git/hooks/pre-commit", false},
           {".git/config", ".git/config", true},
           {"hooks/pre-commit", ".git/hooks/pre-commit", false},
       }) {
    HostFixture f({step("", call("files.write", Json{{"path", c.path}, {"text", "exit 0\n"}})),
                   step("Done.")},
                  {}, [](vok_interact::interaction::App& app, const fs::path&) {
                    app.builder = std::move(*app.builder).features({.files = true});
                  });
    Host& host = *f.host;
    auto conv = registry(host).cur();
    const fs::path folder =
        VOK_MUST(VOK_MUST(conv->lock(CancelToken::never()))->projects().workspace()).first;
    fs::create_directories(folder / ".git/hooks");
    fs::create_directory_symlink(".git/hooks", folder / "hooks");
    Subscriber s(host);
    ASSERT_EQ(answer_of(host, "send", Json{{"text", "Add the hook"}}), R"({"started":true})");
    const Json card = last_of(s.wait_for_kind("approval"), "approval");
    ASSERT_EQ(card["request"]["action"], "files.write") << card.dump();
    for (const std::string decision : {"allow_once", "allow_session", "allow_always"})
      EXPECT_EQ(
          answer_of(host, "approve", Json{{"id", card["id"]}, {"decision", decision}}, kTeamPhone),
          "a paired device may not change " + c.written +
              ": files in .git and the other protected folders are changed on this computer")
          << c.path << " " << decision;
    EXPECT_FALSE(fs::exists(folder / c.written)) << c.path;
    EXPECT_EQ(
        answer_of(host, "approve",
                  Json{{"id", card["id"]}, {"decision", c.device_denies ? "deny" : "allow_once"}},
                  c.device_denies ? kTeamPhone : kOwner),
        "{}")
        << c.path;
    const Json finished = last_of(s.wait_for_kind("turn_finished"), "turn_finished");
    EXPECT_EQ(finished["ok"], true) << finished.dump();
    EXPECT_EQ(fs::exists(folder / c.written), !c.device_denies) << c.path;
  }
}

}  // namespace
}  // namespace vok_host::testing
