// A chat held on another computer while that computer is stopped in the middle of its turns:
// the window's composition, served here, links the other computer over ssh (the tests' sshd,
// the program installed and served there by the computer's setup). The person's messages go to
// the held chat here; the program there is stopped by SIGKILL and by SIGTERM in turn while
// the message's turn runs there (its model answers only after a pause), then set up again,
// which starts it on the same store. Every message the person sent is in the chat once, in
// order, and the chat goes on afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "serve_process.hpp"
#include "vok_test/sshd.hpp"

namespace vok_desktop_e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The process of the program served there, from its pid file.
int held_kill_pid(const vok_test::Sshd& sshd) {
  std::ifstream in(sshd.remote_home() / ".local/state/vok-desktop/serve.pid");
  int pid = 0;
  in >> pid;
  return pid;
}

// Asks `computers` until the computer's link is in `state`, at most `limit`.
bool held_kill_state(const Served& at, const std::string& name, const std::string& state,
                     std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const json list = rpc(at.base, at.token, "computers");
    if (list.is_object())
      for (const auto& c : list["result"]["computers"])
        if (c["name"] == name && c["state"] == state) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// One turn of the held chat as the holding program keeps it.
struct HeldKillTurn {
  std::string input;
  std::string answer;
  bool interrupted = false;
};

std::vector<HeldKillTurn> held_kill_turns(const Served& at) {
  std::vector<HeldKillTurn> out;
  const json transcript = rpc(at.base, at.token, "transcript");
  if (!transcript.is_object() || !transcript["result"].is_array()) return out;
  for (const auto& turn : transcript["result"])
    out.push_back({.input = turn.value("input", ""),
                   .answer = turn.value("answer", ""),
                   .interrupted = turn.value("interrupted", json()).is_boolean() &&
                                  turn["interrupted"].get<bool>()});
  return out;
}

TEST(WindowHeldChat, MessagesOfAChatStoppedMidTurnOnItsComputerAreKeptOnceAndItGoesOn) {
  vok_test::TempDir dir;
  // Every message is answered after a pause of 1.5 seconds, inside which the program stops;
  // a turn that carries an interrupted one on is answered the same.
  const fs::path slow = dir.write(
      "slow.json", R"([{"content":"Noted.","when":{"words":["message"]}},{"content":"Noted."}])");
  vok_test::Sshd sshd({"VOK_PROVIDER=mock", "VOK_MOCK_SCRIPT=" + slow.string(), "VOK_MOCK_RULES=1",
                       "VOK_MOCK_DELAY_MS=1500"});
  // Here: the window's composition served (tests/child/window_host.cpp), which adds computers.
  Program here(
      dir, {"--serve", "127.0.0.1:0", "--store", (dir / "store").string()},
      {"HOME=" + sshd.local_home().string(), "VOK_SSH_CONFIG=" + sshd.client_config().string()},
      std::nullopt, "vok_desktop_window_host");
  const auto at = served(here.out_line());
  ASSERT_TRUE(at);
  struct EndThere {
    const vok_test::Sshd& sshd;
    ~EndThere() {
      if (const int pid = held_kill_pid(sshd); pid > 0) ::kill(pid, SIGKILL);
    }
  } end_there{sshd};
  EventStream events(at->port, at->token);
  ASSERT_TRUE(events.ready());
  // Set up there (again after a stop, which starts the stopped service), to the setup's end
  // (its pairing replaces the link's token, so the link may answer with the old one before
  // it), then until the link answers.
  const auto set_up = [&] {
    const json started = rpc(at->base, at->token, "computer_add", {{"target", "box"}});
    EXPECT_EQ(started["result"], (json{{"started", true}})) << started.dump();
    if (started["result"] != json{{"started", true}}) return false;
    while (auto e = events.next()) {
      if (e->value("kind", "") != "computer_setup" || e->value("target", "") != "box") continue;
      if (e->contains("failure")) return false;
      if (e->contains("done")) return held_kill_state(*at, "box", "ok", 90s);
    }
    return false;
  };
  ASSERT_TRUE(set_up());
  const json made = rpc(at->base, at->token, "new_session", {{"place", "box"}});
  ASSERT_EQ(made["ok"], true) << made.dump();

  constexpr int kRounds = 6;
  std::vector<std::string> sent;
  for (int round = 0; round < kRounds; ++round) {
    const std::string text = "message " + std::to_string(round);
    const json started = rpc(at->base, at->token, "send", {{"text", text}});
    ASSERT_EQ(started, (json{{"ok", true}, {"result", {{"started", true}}}}))
        << "round " << round << ": " << started.dump();
    sent.push_back(text);
    // In the middle of the turn: the model answers 1.5 seconds after it was asked.
    std::this_thread::sleep_for(300ms);
    const int pid = held_kill_pid(sshd);
    ASSERT_GT(pid, 0) << "round " << round;
    ::kill(pid, round % 2 == 0 ? SIGKILL : SIGTERM);
    ASSERT_TRUE(held_kill_state(*at, "box", "down", 60s)) << "round " << round;
    // Started again once the stopped program has ended (a SIGTERM lets it finish storing the
    // stopped turn after its link is down).
    for (int i = 0; i < 600 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_NE(::kill(pid, 0), 0) << "round " << round << ": the program there did not end";
    ASSERT_TRUE(set_up()) << "round " << round;
  }

  // The chat goes on: the next message is answered, and every message is in it once.
  const json last = rpc(at->base, at->token, "send", {{"text", "message last"}});
  ASSERT_EQ(last["ok"], true) << last.dump();
  sent.push_back("message last");
  std::vector<HeldKillTurn> turns;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    turns = held_kill_turns(*at);
    if (!turns.empty() && turns.back().input == "message last" && !turns.back().answer.empty())
      break;
    std::this_thread::sleep_for(250ms);
  }
  std::vector<std::string> inputs;
  for (const auto& turn : turns) inputs.push_back(turn.input);
  EXPECT_EQ(inputs, sent) << rpc(at->base, at->token, "transcript").dump();
  ASSERT_EQ(turns.size(), sent.size());
  // Each stopped turn is kept as interrupted (neither stop is the person's cancel), none
  // answered twice; the last one, which carries them on, is answered.
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_TRUE(turns[round].interrupted) << turns[round].input;
    EXPECT_EQ(turns[round].answer, "") << turns[round].input;
  }
  EXPECT_FALSE(turns.back().interrupted);
  EXPECT_EQ(turns.back().answer, "Noted.");
  here.signal(SIGTERM);
  here.wait();
}

}  // namespace
}  // namespace vok_desktop_e2e
