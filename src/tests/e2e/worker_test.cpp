// A task on an external agent program through the real program: `vok-desktop --serve` with
// Codex's connector named by VOK_CODEX_ACP as the project's own test agent
// (tests/peers/acp/test-agent.mjs, on the Agent Client Protocol's SDK). The agent "bob" runs
// on "agent:codex": its tool activity is in the task's trace, its permission request is the
// task's question and the answer reaches it; a kill of the agent mid-turn fails the attempt
// with the worker's words ("Codex stopped") and the person's retry finishes the task.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "serve_process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vok_desktop_e2e::EventStream;
using vok_desktop_e2e::Program;
using vok_desktop_e2e::rpc;
using vok_desktop_e2e::served;
using vok_desktop_e2e::Served;

std::string run_command(const Served& at, const std::string& line) {
  const json answer = rpc(at.base, at.token, "command", {{"line", line}});
  std::string out;
  if (!answer.contains("result")) return answer.dump();
  for (const auto& b : answer["result"]["report"]["blocks"]) out += b.value("text", "") + "\n";
  return out;
}

// The task the chat's delegation made for `owner`: the id of the first "task_created" of it.
std::string created_for(EventStream& events, const std::string& owner) {
  while (auto e = events.next())
    if (e->value("kind", "") == "orch" && (*e)["event"].value("type", "") == "task_created" &&
        (*e)["event"].value("owner", "") == owner)
      return (*e)["event"].value("task", "");
  return {};
}

// The chat's model hands the two objectives to bob, one a message.
std::string delegating_script(const std::string& hang) {
  const auto delegate = [](const std::string& words, const std::string& objective) {
    return json{{"when", {{"words", {words}}}},
                {"tool_calls",
                 {{{"name", "agents.delegate"},
                   {"arguments", {{"to", "bob"}, {"objective", objective}, {"wait", false}}}}}}};
  };
  return json::array({delegate("first", "@read notes.txt; @ask echo ran > out.txt;"),
                      delegate("second", "@hang " + hang + ";"),
                      {{"when", {{"after_tool", true}}}, {"content", "Bob is on it."}},
                      {{"content", "ok"}}})
      .dump();
}

// The "orch" events of `task` up to the first of `type` (included); empty when none came (the
// events seen are then in `missed`).
std::string missed;
std::vector<json> task_events_until(EventStream& events, const std::string& type,
                                    const std::string& task) {
  std::vector<json> seen;
  missed.clear();
  while (auto e = events.next()) {
    if (e->value("kind", "") != "orch" || (*e)["event"].value("task", "") != task) continue;
    seen.push_back((*e)["event"]);
    if ((*e)["event"].value("type", "") == type) return seen;
  }
  for (const auto& e : seen) missed += e.dump().substr(0, 400) + "\n";
  return {};
}

class ServedWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = vok_test::find_upwards("tests/peers/acp/test-agent.mjs");
    auto sdk =
        vok_test::find_upwards("tests/peers/node_modules/@agentclientprotocol/sdk/package.json");
    if (!found || !sdk) GTEST_SKIP() << "tests/peers is not installed (npm ci)";
    agent = *found;
  }
  fs::path agent;
};

TEST_F(ServedWorker, ATaskRunsOnTheAgentProgramAsksAndSurvivesAKill) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  const fs::path pidfile = dir / "agent.pid";
  const fs::path script = dir.write("delegate.json", delegating_script(pidfile.string()));
  Program program(dir, {"--serve", "127.0.0.1:0", "--store", store.string()},
                  {"VOK_CODEX_ACP=" + agent.string(), "VOK_MOCK_SCRIPT=" + script.string(),
                   "VOK_MOCK_DELAY_MS=5"});
  const std::string line = program.out_line();
  const auto at = served(line);
  ASSERT_TRUE(at) << line << " / " << program.err_line();
  EventStream events(at->port, at->token);
  ASSERT_TRUE(events.ready()) << events.status_line();

  const json offers = rpc(at->base, at->token, "worker_offers");
  ASSERT_EQ(offers["ok"], true) << offers.dump();
  EXPECT_EQ(offers["result"][1]["spec"], "agent:codex");
  EXPECT_EQ(offers["result"][1]["state"], "ready");
  // A set-up step is checked against the offer as it stands now.
  const auto setup = [&](const std::string& spec, const std::string& action) {
    return rpc(at->base, at->token, "worker_setup", {{"spec", spec}, {"action", action}});
  };
  EXPECT_EQ(setup("agent:codex", "worker-setup-v1:codex:install")["error"],
            "that agent program is not offered here");
  EXPECT_EQ(setup("agent:grok", "worker-setup-v1:grok:sign_in")["error"],
            "Grok setup changed; check it again before continuing");

  EXPECT_EQ(run_command(*at, "/agent new bob agent:codex"), "bob is ready\n");
  ASSERT_EQ(rpc(at->base, at->token, "send", {{"text", "Ask bob: first"}})["ok"], true);
  const std::string task = created_for(events, "bob");
  ASSERT_FALSE(task.empty());

  // The permission request is the task's question; allowed, the agent runs its command.
  std::vector<json> seen = task_events_until(events, "asked", task);
  ASSERT_FALSE(seen.empty()) << "the task asked nothing: " << missed;
  const json asked = seen.back();
  EXPECT_NE(asked.dump().find("Run echo ran > out.txt"), std::string::npos) << asked.dump();
  EXPECT_EQ(rpc(at->base, at->token, "approve",
                {{"id", asked["question"]}, {"decision", "allow_once"}})["ok"],
            true);
  std::vector<json> rest = task_events_until(events, "task_finished", task);
  ASSERT_FALSE(rest.empty()) << "the task did not finish";
  EXPECT_EQ(rest.back()["state"], "done") << rest.back().dump();
  EXPECT_EQ(rest.back()["result"], "Done: ran it") << rest.back().dump();

  // The task's events (what its trace keeps) hold the agent's tool activity.
  std::string traced;
  for (const auto& e : seen) traced += e.dump();
  for (const auto& e : rest) traced += e.dump();
  EXPECT_NE(traced.find("program.read"), std::string::npos) << traced.substr(0, 2000);
  EXPECT_NE(traced.find("program.execute"), std::string::npos) << traced.substr(0, 2000);

  // A kill of the agent mid-turn fails the attempt with its words; the retry finishes.
  ASSERT_EQ(rpc(at->base, at->token, "send", {{"text", "Ask bob: second"}})["ok"], true);
  const std::string second = created_for(events, "bob");
  ASSERT_FALSE(second.empty());
  pid_t pid = 0;
  for (int i = 0; i < 6000 && pid == 0; ++i) {
    std::ifstream in(pidfile);
    if (!(in >> pid)) pid = 0;
    if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  std::vector<json> failed = task_events_until(events, "task_finished", second);
  ASSERT_FALSE(failed.empty()) << missed;
  EXPECT_EQ(failed.back()["state"], "failed") << failed.back().dump();
  EXPECT_EQ(failed.back()["error"], "Codex stopped") << failed.back().dump();
  // The person's retry runs it again: the agent resumes its session and answers.
  const std::string retried = run_command(*at, "/task retry " + second);
  std::vector<json> ended = task_events_until(events, "task_finished", second);
  ASSERT_FALSE(ended.empty()) << retried << " / " << missed;
  EXPECT_EQ(ended.back()["state"], "done") << ended.back().dump();
  EXPECT_EQ(ended.back()["result"], "Working on it.Done:") << ended.back().dump();

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
}

}  // namespace
