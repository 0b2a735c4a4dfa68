// A turn through the real program: `vok-desktop --serve` with the shipped demo script as its
// model, driven over "/rpc" and watched on "/events": the message sent, the approval of the
// suggested memory asked and answered, the streamed text and the answer; then the stop, and
// the conversation, its transcript and its trace found again after a restart on the same
// store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <thread>

#include "serve_process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vok_desktop_e2e::EventStream;
using vok_desktop_e2e::kGraceLine;
using vok_desktop_e2e::Program;
using vok_desktop_e2e::rpc;
using vok_desktop_e2e::served;
using vok_desktop_e2e::Served;

// The demo script (scripts/demo/model.json): a rule that calls `memory.suggest` when the
// person asks it to remember something, the rule of its answer after the tool, and the
// reply to everything else.
json demo_script() {
  return json::parse(vok_test::read_file(fs::absolute(VOK_DEMO_SCRIPT)));
}

std::string texts_of(const std::vector<json>& events) {
  std::string out;
  for (const auto& e : events)
    if (e.value("kind", "") == "text") out += e.value("text", "");
  return out;
}

std::size_t count_of(const std::vector<json>& events, const std::string& kind) {
  std::size_t n = 0;
  for (const auto& e : events) n += e.value("kind", "") == kind ? 1 : 0;
  return n;
}

TEST(ServedTurn, AMessageWithAnApprovalAnsweredThenTheAnswer) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  const json script = demo_script();
  ASSERT_EQ(script.size(), 3U);
  const std::string first = script[0]["content"];
  const std::string answer = script[1]["content"];
  ASSERT_EQ(script[0]["tool_calls"][0]["name"], "memory.suggest");

  Program program(
      dir, {"--serve", "127.0.0.1:0", "--store", store.string()},
      {"VOK_MOCK_SCRIPT=" + fs::absolute(VOK_DEMO_SCRIPT).string(), "VOK_MOCK_DELAY_MS=5"});
  const std::string line = program.out_line();
  const auto at = served(line);
  ASSERT_TRUE(at) << line << " / " << program.err_line();
  EventStream events(at->port, at->token);
  ASSERT_TRUE(events.ready()) << events.status_line();

  // A new conversation asks first; the person picks "ask first" again as the page does.
  const json summary = rpc(at->base, at->token, "summary");
  ASSERT_EQ(summary["ok"], true) << summary.dump();
  EXPECT_EQ(summary["result"]["execution_mode"], "manual");
  EXPECT_EQ(
      rpc(at->base, at->token, "execution_mode",
          {{"mode", "manual"}, {"revision", summary["result"]["execution_mode_revision"]}})["ok"],
      true);
  EXPECT_EQ(rpc(at->base, at->token, "send", {{"text", "Remember that I like short answers"}}),
            (json{{"ok", true}, {"result", {{"started", true}}}}));
  const auto asked = events.until("approval");
  ASSERT_TRUE(asked) << "no approval was asked";
  EXPECT_EQ(count_of(*asked, "turn_started"), 1U);
  EXPECT_EQ(count_of(*asked, "turn_finished"), 0U);
  EXPECT_EQ(texts_of(*asked), first);
  const json& approval = asked->back();
  ASSERT_TRUE(approval["id"].is_number_unsigned()) << approval.dump();
  EXPECT_FALSE(approval.value("title", "").empty()) << approval.dump();
  EXPECT_FALSE(approval["choices"].empty()) << approval.dump();

  // A wrong answer changes nothing; the right one lets the turn go on.
  EXPECT_EQ(rpc(at->base, at->token, "approve",
                {{"id", approval["id"].get<std::uint64_t>() + 1}, {"decision", "allow_once"}}),
            (json{{"ok", false}, {"error", "that approval is no longer pending"}}));
  EXPECT_EQ(
      rpc(at->base, at->token, "approve", {{"id", approval["id"]}, {"decision", "allow_once"}}),
      (json{{"ok", true}, {"result", json::object()}}));
  const auto rest = events.until("turn_finished");
  ASSERT_TRUE(rest) << "the turn did not finish";
  EXPECT_EQ(count_of(*rest, "approval_closed"), 1U);
  EXPECT_EQ(count_of(*rest, "approval"), 0U);
  EXPECT_EQ(texts_of(*rest), answer);
  const json& finished = rest->back();
  EXPECT_EQ(finished["ok"], true) << finished.dump();
  EXPECT_EQ(finished["cancelled"], false);
  EXPECT_EQ(finished["error"], nullptr);
  EXPECT_EQ(finished["answer"], answer);
  EXPECT_EQ(finished["undelivered"], json::array());

  const std::string session = finished.value("session", "");
  ASSERT_FALSE(session.empty()) << finished.dump();

  // The stop with no turn running: the grace line and a clean end.
  program.signal(SIGTERM);
  EXPECT_EQ(program.err_line(), kGraceLine);
  EXPECT_EQ(program.wait(), 0);

  // Started again on the same store: the conversation and its transcript are there.
  Program again(dir, {"--serve", "127.0.0.1:0", "--store", store.string()},
                {"VOK_MOCK_SCRIPT=" + fs::absolute(VOK_DEMO_SCRIPT).string()});
  const std::string second = again.out_line();
  const auto there = served(second);
  ASSERT_TRUE(there) << second << " / " << again.err_line();
  const json rows = rpc(there->base, there->token, "sessions", {{"all", true}});
  ASSERT_EQ(rows["ok"], true) << rows.dump();
  const auto row = std::ranges::find_if(
      rows["result"], [&](const json& r) { return r.value("id", "") == session; });
  ASSERT_NE(row, rows["result"].end()) << rows.dump();
  EXPECT_EQ(rpc(there->base, there->token, "open_session", {{"id", session}})["ok"], true);
  const json hello = rpc(there->base, there->token, "hello");
  ASSERT_EQ(hello["ok"], true) << hello.dump();
  EXPECT_EQ(hello["result"]["summary"]["session"]["id"], session) << hello.dump();
  const json transcript = rpc(there->base, there->token, "transcript", {{"session", session}});
  ASSERT_EQ(transcript["ok"], true) << transcript.dump();
  ASSERT_EQ(transcript["result"].size(), 1U) << transcript.dump();
  EXPECT_EQ(transcript["result"][0]["input"], "Remember that I like short answers");
  EXPECT_EQ(transcript["result"][0]["answer"], answer);
  // And the turn's trace: the suggested memory's call among its steps.
  const json trace = rpc(there->base, there->token, "trace", {{"index", 0}});
  ASSERT_EQ(trace["ok"], true) << trace.dump();
  ASSERT_TRUE(trace["result"].is_object()) << trace.dump();
  EXPECT_NE(trace["result"].dump().find("memory.suggest"), std::string::npos) << trace.dump();
  again.signal(SIGTERM);
  EXPECT_EQ(again.err_line(), kGraceLine);
  EXPECT_EQ(again.wait(), 0);
}

// A message and the stop signal: the stop once the message was answered, or both sent at the
// same moment; with the whole grace to wait in, and with none. Whether the message's turn
// started or was refused, and whether its work reached a safe point or the program ended where
// it stood, the program ends with success and says nothing more than its stop lines (no
// sanitizer report: nothing of the turn ran on while the process tore down), and a message
// answered "started" is found again at the next start.
TEST(ServedTurn, AMessageAtTheMomentOfTheStopEndsCleanly) {
  const std::string message = "Tell me a long story";
  const json started{{"ok", true}, {"result", {{"started", true}}}};
  const json refused{{"ok", false},
                     {"error", "the program is stopping; send this again once it has started"}};
  std::string story;
  for (int i = 0; i < 200; ++i) story += "word ";
  for (const bool together : {false, true}) {
    for (const std::string grace : {"25", "0"}) {
      SCOPED_TRACE((together ? "together, grace " : "answered first, grace ") + grace);
      vok_test::TempDir dir;
      const fs::path store = dir / "store";
      const fs::path script = dir.write("story.json", json::array({{{"content", story}}}).dump());
      std::vector<std::string> env{"VOK_MOCK_SCRIPT=" + script.string(), "VOK_MOCK_DELAY_MS=2",
                                   "VOK_STOP_GRACE_SECS=" + grace};
      for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
      const std::string grace_line =
          "stopping: letting work reach a safe point (up to " + grace + "s)";
      json answer;
      std::string session;
      {
        Program program(dir, {"--serve", "127.0.0.1:0", "--store", store.string()}, env);
        const std::string line = program.out_line();
        const auto at = served(line);
        ASSERT_TRUE(at) << line << " / " << program.err_line();
        session = rpc(at->base, at->token, "summary")["result"]["session"].value("id", "");
        if (together) {
          std::jthread sending([&] {
            answer = rpc(at->base, at->token, "send", {{"text", message}});
          });
          program.signal(SIGTERM);
        } else {
          answer = rpc(at->base, at->token, "send", {{"text", message}});
          EXPECT_EQ(answer, started);
          program.signal(SIGTERM);
        }
        EXPECT_EQ(program.err_line(), grace_line);
        for (std::string more = program.err_line(); !more.empty(); more = program.err_line())
          EXPECT_EQ(more, "stopping: some work did not reach a safe point in time");
        EXPECT_EQ(program.wait(), 0);
      }
      // Refused once the stop began, or lost with the connection as the program ended.
      EXPECT_TRUE(answer.is_null() || answer == started || answer == refused) << answer.dump();
      if (answer != started) continue;

      Program again(dir, {"--serve", "127.0.0.1:0", "--store", store.string()}, env);
      const std::string line = again.out_line();
      const auto there = served(line);
      ASSERT_TRUE(there) << line << " / " << again.err_line();
      const json transcript = rpc(there->base, there->token, "transcript", {{"session", session}});
      ASSERT_EQ(transcript["ok"], true) << transcript.dump();
      ASSERT_EQ(transcript["result"].size(), 1U) << transcript.dump();
      EXPECT_EQ(transcript["result"][0]["input"], message);
      again.signal(SIGTERM);
      EXPECT_EQ(again.err_line(), grace_line);
      EXPECT_EQ(again.wait(), 0);
    }
  }
}

// The demo talks for as long as the person likes, and shows its card each time it is asked to
// remember something while it asks first.
TEST(ServedTurn, TheDemoNeverRunsDryAndAsksEachTimeItIsToRemember) {
  vok_test::TempDir dir;
  const json script = demo_script();
  const std::string plain = script[2]["content"];
  const std::string after = script[1]["content"];
  Program program(
      dir, {"--serve", "127.0.0.1:0", "--store", (dir / "store").string()},
      {"VOK_MOCK_SCRIPT=" + fs::absolute(VOK_DEMO_SCRIPT).string(), "VOK_MOCK_DELAY_MS=0"});
  const std::string line = program.out_line();
  const auto at = served(line);
  ASSERT_TRUE(at) << line << " / " << program.err_line();
  EventStream events(at->port, at->token);
  ASSERT_TRUE(events.ready()) << events.status_line();
  const json summary = rpc(at->base, at->token, "summary");
  ASSERT_EQ(
      rpc(at->base, at->token, "execution_mode",
          {{"mode", "manual"}, {"revision", summary["result"]["execution_mode_revision"]}})["ok"],
      true);
  for (int round = 0; round < 3; ++round) {
    for (const std::string text : {"Hello", "What can you do?"}) {
      ASSERT_EQ(rpc(at->base, at->token, "send", {{"text", text}})["ok"], true);
      const auto seen = events.until("turn_finished");
      ASSERT_TRUE(seen) << "round " << round;
      EXPECT_EQ(count_of(*seen, "approval"), 0U);
      EXPECT_EQ(seen->back()["answer"], plain) << seen->back().dump();
    }
    ASSERT_EQ(rpc(at->base, at->token, "send", {{"text", "Please remember that I like tea"}})["ok"],
              true);
    const auto asked = events.until("approval");
    ASSERT_TRUE(asked) << "no card in round " << round;
    EXPECT_EQ(rpc(at->base, at->token, "approve",
                  {{"id", asked->back()["id"]}, {"decision", "deny"}})["ok"],
              true);
    const auto rest = events.until("turn_finished");
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->back()["answer"], after) << rest->back().dump();
  }
  program.signal(SIGTERM);
  EXPECT_EQ(program.err_line(), kGraceLine);
  EXPECT_EQ(program.wait(), 0);
}

}  // namespace
