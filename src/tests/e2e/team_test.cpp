// The team through the real program: `vok-desktop --serve` with the scripted model, driven
// over "/rpc" and watched on "/events". An agent and a task made by command; the task's
// question in the feed and in "hello", answered by its id; the task's end. An agent's result
// posted into the chat that handed it the work ("post"). And a task running
// when the program is told to stop: the stop waits for it to reach a safe point, and the next
// start on the same store continues it. A second program on a store in use is refused and
// leaves the first one's team as it was. A group renamed while it delivers keeps both changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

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

// The text of a command's reply, its blocks' texts one per line.
std::string reply_text(const json& answer) {
  std::string out;
  if (!answer.contains("result")) return answer.dump();
  for (const auto& b : answer["result"]["report"]["blocks"]) out += b.value("text", "") + "\n";
  return out;
}

std::string command(const Served& at, const std::string& line) {
  return reply_text(rpc(at.base, at.token, "command", {{"line", line}}));
}

// The task a "/task" reply started.
std::string started_task(const std::string& reply) {
  std::smatch m;
  if (!std::regex_search(reply, m, std::regex(R"(started task (t-[0-9a-f]+))"))) return {};
  return m[1].str();
}

// A task that asks before it writes its notes, then answers.
constexpr char kAskingScript[] =
    R"([{"tool_calls":[{"name":"files.write","arguments":{"path":"notes.md","text":"short\n"}}]},)"
    R"({"content":"The notes are written."}])";

// Tells the program to stop: it says it lets work reach a safe point, and ends well.
void stop_gracefully(Program& program) {
  program.signal(SIGTERM);
  EXPECT_EQ(program.err_line(), kGraceLine);
  EXPECT_EQ(program.wait(), 0);
}

// Reads the stream until an "orch" event of `type` about `task`; that event, or null.
json orch_until(EventStream& events, const std::string& type, const std::string& task) {
  while (auto e = events.next())
    if (e->value("kind", "") == "orch" && (*e)["event"].value("type", "") == type &&
        (*e)["event"].value("task", "") == task)
      return *e;
  return json();
}

TEST(ServedTeam, ATasksQuestionIsAnsweredByItsIdAndTheTaskFinishes) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  const fs::path script = dir.write("team.json", kAskingScript);
  Program program(dir, {"--serve", "127.0.0.1:0", "--store", store.string()},
                  {"VOK_MOCK_SCRIPT=" + script.string(), "VOK_MOCK_DELAY_MS=5"});
  const std::string line = program.out_line();
  const auto at = served(line);
  ASSERT_TRUE(at) << line << " / " << program.err_line();
  EventStream events(at->port, at->token);
  ASSERT_TRUE(events.ready()) << events.status_line();

  EXPECT_EQ(command(*at, "/agent new bob"), "bob is ready\n");
  const std::string task = started_task(command(*at, "/task bob write the notes"));
  ASSERT_FALSE(task.empty());

  // The task's change asks: the question reaches the feed, worded, and "hello".
  const json asked = orch_until(events, "asked", task);
  ASSERT_FALSE(asked.is_null()) << "the task asked nothing";
  EXPECT_TRUE(asked["line"].is_string()) << asked.dump();
  const std::string question = asked["event"]["question"];
  const json hello = rpc(at->base, at->token, "hello");
  ASSERT_EQ(hello["ok"], true) << hello.dump();
  const json& approvals = hello["result"]["approvals"];
  EXPECT_TRUE(std::ranges::any_of(approvals, [&](const json& a) {
    return a["id"] == question || a["request"].value("task", "") == task;
  })) << approvals.dump();

  // Answered by the question's own id, the task goes on and finishes.
  EXPECT_EQ(rpc(at->base, at->token, "approve", {{"id", question}, {"decision", "allow_once"}}),
            (json{{"ok", true}, {"result", json::object()}}));
  const json finished = orch_until(events, "task_finished", task);
  ASSERT_FALSE(finished.is_null()) << "the task did not finish";
  EXPECT_EQ(finished["event"]["state"], "done") << finished.dump();
  EXPECT_EQ(finished["event"]["result"], "The notes are written.");
  EXPECT_EQ(rpc(at->base, at->token, "approve", {{"id", question}, {"decision", "deny"}}),
            (json{{"ok", false}, {"error", "that question is no longer waiting"}}));

  stop_gracefully(program);
}

// The chat hands work to an agent without waiting; the agent's result is posted into it.
TEST(ServedTeam, AnAgentsResultIsPostedIntoTheChat) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  const fs::path script = dir.write(
      "post.json",
      R"([{"when":{"words":["ask bob"]},"tool_calls":[{"name":"agents.delegate","arguments":)"
      R"({"to":"bob","objective":"say why short notes help","wait":false}}]},)"
      R"({"when":{"after_tool":true},"content":"Bob is on it."},)"
      R"({"content":"Short notes are read."}])");
  Program program(dir, {"--serve", "127.0.0.1:0", "--store", store.string()},
                  {"VOK_MOCK_SCRIPT=" + script.string(), "VOK_MOCK_DELAY_MS=5"});
  const std::string line = program.out_line();
  const auto at = served(line);
  ASSERT_TRUE(at) << line << " / " << program.err_line();
  EventStream events(at->port, at->token);
  ASSERT_TRUE(events.ready()) << events.status_line();
  EXPECT_EQ(command(*at, "/agent new bob"), "bob is ready\n");
  const json summary = rpc(at->base, at->token, "summary");
  ASSERT_EQ(summary["ok"], true) << summary.dump();
  const std::string chat = summary["result"]["session"]["id"];
  EXPECT_EQ(rpc(at->base, at->token, "send", {{"text", "Ask bob why short notes help"}})["ok"],
            true);
  const auto seen = events.until("post");
  ASSERT_TRUE(seen) << "nothing was posted";
  const json& post = seen->back();
  EXPECT_EQ(post["session"], chat) << post.dump();
  EXPECT_EQ(post["post"]["from"], "bob") << post.dump();
  EXPECT_EQ(post["post"]["text"], "Short notes are read.") << post.dump();
  stop_gracefully(program);
}

// Two programs on one store: the second is refused at once, and the first one's task, waiting
// on its question, still takes the answer and finishes.
TEST(ServedTeam, ASecondProgramOnTheStoreIsRefusedAndTheFirstsTaskGoesOn) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  const fs::path script = dir.write("team.json", kAskingScript);
  const std::vector<std::string> args{"--serve", "127.0.0.1:0", "--store", store.string()};
  const std::vector<std::string> env{"VOK_MOCK_SCRIPT=" + script.string(), "VOK_MOCK_DELAY_MS=5"};
  Program program(dir, args, env);
  const std::string line = program.out_line();
  const auto at = served(line);
  ASSERT_TRUE(at) << line << " / " << program.err_line();
  EventStream events(at->port, at->token);
  ASSERT_TRUE(events.ready()) << events.status_line();
  EXPECT_EQ(command(*at, "/agent new bob"), "bob is ready\n");
  const std::string task = started_task(command(*at, "/task bob write the notes"));
  ASSERT_FALSE(task.empty());
  const json asked = orch_until(events, "asked", task);
  ASSERT_FALSE(asked.is_null()) << "the task asked nothing";

  {
    Program second(dir, args, env);
    const std::string said = second.err_line();
    EXPECT_NE(said.find("is using the store"), std::string::npos) << said;
    EXPECT_NE(second.wait(), 0);
  }

  const std::string question = asked["event"]["question"];
  EXPECT_EQ(rpc(at->base, at->token, "approve", {{"id", question}, {"decision", "allow_once"}}),
            (json{{"ok", true}, {"result", json::object()}}));
  const json finished = orch_until(events, "task_finished", task);
  ASSERT_FALSE(finished.is_null()) << "the task did not finish";
  EXPECT_EQ(finished["event"]["state"], "done") << finished.dump();
  stop_gracefully(program);
}

TEST(ServedTeam, ATaskRunningAtTheStopContinuesAfterARestart) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  std::string words;
  for (int i = 0; i < 40; ++i) words += "word ";
  const fs::path script = dir.write("long.json", json::array({{{"content", words}}}).dump());
  std::string task;
  {
    Program program(dir, {"--serve", "127.0.0.1:0", "--store", store.string()},
                    {"VOK_MOCK_SCRIPT=" + script.string(), "VOK_MOCK_DELAY_MS=100"});
    const std::string line = program.out_line();
    const auto at = served(line);
    ASSERT_TRUE(at) << line << " / " << program.err_line();
    EventStream events(at->port, at->token);
    ASSERT_TRUE(events.ready()) << events.status_line();
    EXPECT_EQ(command(*at, "/agent new bob"), "bob is ready\n");
    task = started_task(command(*at, "/task bob write forty words"));
    ASSERT_FALSE(task.empty());
    // The task streams its answer: it runs.
    bool streaming = false;
    while (auto e = events.next())
      if (e->value("kind", "") == "orch_text" && e->value("task", "") == task) {
        streaming = true;
        break;
      }
    ASSERT_TRUE(streaming);
    stop_gracefully(program);
  }

  // Started again on the same store: the open task continues and finishes.
  Program again(dir, {"--serve", "127.0.0.1:0", "--store", store.string()},
                {"VOK_MOCK_SCRIPT=" + script.string(), "VOK_MOCK_DELAY_MS=100"});
  const std::string line = again.out_line();
  const auto there = served(line);
  ASSERT_TRUE(there) << line << " / " << again.err_line();
  EventStream events(there->port, there->token);
  ASSERT_TRUE(events.ready()) << events.status_line();
  const json finished = orch_until(events, "task_finished", task);
  ASSERT_FALSE(finished.is_null()) << "the task did not finish after the restart";
  EXPECT_EQ(finished["event"]["state"], "done") << finished.dump();
  stop_gracefully(again);
}

// A group of two agents on a program's store: a message to alice waits on her question while
// the person renames the group, and a second program on the store is refused, so nothing
// else writes the group meanwhile. Alice's answer and the new name are both kept,
// also for the next program on the store.
TEST(ServedTeam, AGroupRenamedWhileItDeliversKeepsBothChangesOnItsStore) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  const fs::path script = dir.write("group.json", kAskingScript);
  const std::vector<std::string> args{"--serve", "127.0.0.1:0", "--store", store.string()};
  const std::vector<std::string> env{"VOK_MOCK_SCRIPT=" + script.string()};
  std::string id;
  {
    Program program(dir, args, env);
    const std::string line = program.out_line();
    const auto at = served(line);
    ASSERT_TRUE(at) << line << " / " << program.err_line();
    EventStream events(at->port, at->token);
    ASSERT_TRUE(events.ready()) << events.status_line();
    EXPECT_EQ(command(*at, "/agent new alice"), "alice is ready\n");
    EXPECT_EQ(command(*at, "/agent new bob"), "bob is ready\n");
    const std::string project =
        rpc(at->base, at->token, "summary", json::object())["result"]["location"]["project"];
    const json made = rpc(at->base, at->token, "group_create",
                          {{"name", "Review"},
                           {"members", json::array({{{"project", project}, {"agent", "alice"}},
                                                    {{"project", project}, {"agent", "bob"}}})}});
    ASSERT_TRUE(made.contains("result")) << made.dump();
    id = made["result"]["id"];
    const json sent =
        rpc(at->base, at->token, "group_send", {{"id", id}, {"text", "@alice write the notes"}});
    ASSERT_EQ(sent["result"]["by"], "mention") << sent.dump();

    // Alice's turn asks before it writes: the delivery waits for her.
    std::string question;
    while (auto e = events.next())
      if (e->value("kind", "") == "orch" && (*e)["event"].value("type", "") == "asked") {
        question = (*e)["event"].value("question", "");
        break;
      }
    ASSERT_FALSE(question.empty()) << "alice asked nothing";
    const json waiting = rpc(at->base, at->token, "group_messages", {{"id", id}});
    ASSERT_EQ(waiting["result"]["working"].size(), 1U) << waiting.dump();
    EXPECT_EQ(rpc(at->base, at->token, "group_update", {{"id", id}, {"name", "Pair"}})["ok"], true);
    {
      Program second(dir, args, env);
      const std::string said = second.err_line();
      EXPECT_NE(said.find("is using the store"), std::string::npos) << said;
      EXPECT_NE(second.wait(), 0);
    }
    EXPECT_EQ(rpc(at->base, at->token, "approve", {{"id", question}, {"decision", "allow_once"}}),
              (json{{"ok", true}, {"result", json::object()}}));

    // Her answer reaches the channel once the delivery is done with her.
    json channel;
    for (;;) {
      channel = rpc(at->base, at->token, "group_messages", {{"id", id}})["result"];
      if (channel["working"].empty() && channel["messages"].size() == 2) break;
      bool heard = false;
      while (auto e = events.next()) {
        if (e->value("kind", "") == "ext" && e->value("name", "") == "vok:group") {
          heard = true;
          break;
        }
      }
      ASSERT_TRUE(heard) << channel.dump();
    }
    EXPECT_EQ(channel["messages"][1]["from"], (json{{"project", project}, {"agent", "alice"}}));
    EXPECT_EQ(channel["messages"][1]["text"], "The notes are written.");
    stop_gracefully(program);
  }

  Program next(dir, args, env);
  const std::string line = next.out_line();
  const auto at = served(line);
  ASSERT_TRUE(at) << line << " / " << next.err_line();
  const json rows = rpc(at->base, at->token, "groups", json::object())["result"];
  ASSERT_EQ(rows.size(), 1U) << rows.dump();
  EXPECT_EQ(rows[0]["id"], id);
  EXPECT_EQ(rows[0]["name"], "Pair");
  EXPECT_EQ(rows[0]["last"]["text"], "The notes are written.");
  stop_gracefully(next);
}

}  // namespace
