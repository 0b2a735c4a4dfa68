// The team's work through the real program: `vok-desktop --serve` with the scripted model,
// driven over "/rpc" and "/events", killed (SIGKILL) at a chosen point and started again on the
// same store. Each test counts what the work left on disk: a change the person allowed once is
// made exactly once. A delegation waiting at the kill is taken up again, not made twice; the
// tasks of a project no window shows are taken up at start; mail kept for an agent reaches its
// next task; agents editing one file at once all land their change; an answer the person was
// told was taken is not asked for again; after a scheduled run the restarted program opens the
// person's chat; a row added to a ';' sheet keeps its delimiter; an agent program ends with a
// killed runtime; a stopped task's trace says once that it goes on; a task's turn browses a
// page its project serves.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <latch>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "serve_process.hpp"

namespace team_work_test {

namespace fs = std::filesystem;
using nlohmann::json;
using vok_desktop_e2e::EventStream;
using vok_desktop_e2e::Program;
using vok_desktop_e2e::rpc;
using vok_desktop_e2e::served;
using vok_desktop_e2e::Served;

// A program serving on a free port of the store `store`, with its event stream open.
struct Running {
  Running(const vok_test::TempDir& dir, const fs::path& store, const fs::path& script,
          std::vector<std::string> env = {})
      : program(dir, {"--serve", "127.0.0.1:0", "--store", store.string()},
                with(std::move(env), script)) {
    const std::string line = program.out_line();
    auto found = served(line);
    EXPECT_TRUE(found) << line << " / " << program.err_line();
    if (!found) return;
    at = *found;
    events.emplace(at.port, at.token);
    EXPECT_TRUE(events->ready()) << events->status_line();
  }

  static std::vector<std::string> with(std::vector<std::string> env, const fs::path& script) {
    env.push_back("VOK_MOCK_SCRIPT=" + script.string());
    if (std::ranges::none_of(env, [](const std::string& e) { return e.starts_with("VOK_MOCK_D"); }))
      env.emplace_back("VOK_MOCK_DELAY_MS=5");
    return env;
  }

  json call(const std::string& method, const json& params = json::object()) const {
    return rpc(at.base, at.token, method, params);
  }
  // The text of a command's reply, its blocks' texts one per line.
  std::string command(const std::string& line) const {
    const json answer = call("command", {{"line", line}});
    if (!answer.contains("result")) return answer.dump();
    std::string out;
    for (const auto& b : answer["result"]["report"]["blocks"]) out += b.value("text", "") + "\n";
    return out;
  }
  // The current project's folder.
  fs::path folder(const fs::path& store) const {
    const json summary = call("summary");
    const json& project = summary["result"]["project"];
    if (project.contains("workspace") && project["workspace"].is_string())
      return project["workspace"].get<std::string>();
    return store / "workspaces" / project["id"].get<std::string>();
  }
  void kill() {
    program.signal(SIGKILL);
    program.wait();
  }

  Program program;
  Served at;
  std::optional<EventStream> events;
};

// The task a "/task" reply started.
std::string started_task(const std::string& reply) {
  std::smatch m;
  if (!std::regex_search(reply, m, std::regex(R"(started task (t-[0-9a-f]+))"))) return {};
  return m[1].str();
}

bool is_orch(const json& e, std::string_view type) {
  return e.value("kind", "") == "orch" && e["event"].value("type", "") == type;
}

// Reads the stream until an "orch" event of `type` whose `member` is `value` (any, when
// `value` is empty); that event, or null. Every event read on the way is kept in `seen`.
json orch_until(EventStream& events, std::string_view type, const std::string& value,
                std::vector<json>* seen = nullptr, const std::string& member = "task") {
  while (auto e = events.next()) {
    if (seen) seen->push_back(*e);
    if (is_orch(*e, type) && (value.empty() || (*e)["event"].value(member, "") == value)) return *e;
  }
  return json();
}

std::size_t count_orch(const std::vector<json>& seen, std::string_view type) {
  return static_cast<std::size_t>(
      std::ranges::count_if(seen, [&](const json& e) { return is_orch(e, type); }));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::size_t lines_added(const fs::path& log) {
  const std::string text = read_file(log);
  std::size_t n = 0;
  for (std::size_t at = text.find("line\n"); at != std::string::npos;
       at = text.find("line\n", at + 1))
    ++n;
  return n;
}

// The change every test counts: one line added before "end" of log.md.
constexpr char kAddLine[] =
    R"({"name":"files.edit","arguments":{"path":"log.md","edits":[{"find":"end","replace":"line\nend"}]}})";

// Whether `agent` comes to show `state` (and, when given, `asking`) in the "agents" listing,
// read again on each event.
bool agent_shows(Running& program, const std::string& agent, const std::string& state,
                 std::optional<bool> asking = std::nullopt) {
  for (;;) {
    const json listed = program.call("agents", {{"all", true}})["result"];
    for (const json& row : listed.is_array() ? listed : listed.value("agents", json::array()))
      if (row.value("name", "") == agent && row.value("state", "") == state &&
          (!asking || row.value("asking", false) == *asking))
        return true;
    if (!program.events->next()) {
      ADD_FAILURE() << agent << " does not show " << state << ": " << listed.dump();
      return false;
    }
  }
}

// A task that delegated (and waits for) a change that asks the person, killed (SIGKILL) or
// stopped (SIGTERM) while the question waits: after the restart the same delegation finds the
// child it made, one question waits, and its answer makes the change once and finishes both.
void delegation_taken_up_after(int sig) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  const fs::path script = dir.write(
      "team.json",
      std::string(R"([{"when":{"words":["make bob"]},"tool_calls":[{"name":"agents.create",)") +
          R"("arguments":{"name":"bob","role":"lead","contacts":["carol"]}}]},)" +
          R"({"when":{"words":["delegate the line"]},"tool_calls":[{"name":"agents.delegate",)" +
          R"("arguments":{"to":"carol","objective":"add the line"}}]},)" +
          R"({"when":{"words":["delegated this task"]},"tool_calls":[)" + kAddLine + "]}," +
          R"({"when":{"after_tool":true},"content":"Done."}])");
  std::string parent;
  std::string child;
  fs::path log;
  {
    Running first(dir, store, script);
    ASSERT_TRUE(first.events);
    EXPECT_EQ(first.command("/agent new carol"), "carol is ready\n");
    ASSERT_EQ(first.call("send", {{"text", "make bob"}})["ok"], true);
    ASSERT_FALSE(orch_until(*first.events, "agent_spawned", "bob", nullptr, "agent").is_null());
    ASSERT_TRUE(first.events->until("turn_finished")) << "the chat's turn did not finish";
    log = first.folder(store) / "log.md";
    fs::create_directories(log.parent_path());
    std::ofstream(log) << "end\n";
    const std::string reply = first.command("/task bob delegate the line");
    parent = started_task(reply);
    ASSERT_FALSE(parent.empty()) << reply;
    const json asked = orch_until(*first.events, "asked", "");
    ASSERT_FALSE(asked.is_null()) << "the delegated task asked nothing";
    child = asked["event"]["task"];
    ASSERT_NE(child, parent);
    // The agent whose only task waits for the person's answer is "waiting", not "running".
    EXPECT_TRUE(agent_shows(first, "carol", "waiting"));
    first.program.signal(sig);
    first.program.wait();
  }

  Running again(dir, store, script);
  ASSERT_TRUE(again.events);
  // After the restart no live process runs the task yet: its driver waits for the answer
  // before any turn, so the agent is "idle", and its listing says it asks the person.
  EXPECT_TRUE(agent_shows(again, "carol", "idle", true));
  // One question waits: the child's, asked before the kill.
  std::vector<json> seen;
  const json approvals = again.call("hello")["result"]["approvals"];
  std::vector<std::string> waiting;
  for (const json& a : approvals) waiting.push_back(a.value("id", ""));
  ASSERT_EQ(waiting.size(), 1u) << approvals.dump();
  EXPECT_EQ(again.call("approve", {{"id", waiting[0]}, {"decision", "allow_once"}}),
            (json{{"ok", true}, {"result", json::object()}}));
  const json finished = orch_until(*again.events, "task_finished", parent, &seen);
  ASSERT_FALSE(finished.is_null()) << "the delegating task did not finish";
  EXPECT_EQ(finished["event"]["state"], "done") << finished.dump();
  EXPECT_EQ(count_orch(seen, "delegated"), 0u) << "the delegation was made again";
  EXPECT_EQ(count_orch(seen, "asked"), 0u) << "the change was asked about again";
  // The one answer closes its question exactly once.
  EXPECT_EQ(std::ranges::count_if(seen,
                                  [&](const json& e) {
                                    return e.value("kind", "") == "approval_closed" &&
                                           e.value("id", json()) == json(waiting[0]);
                                  }),
            1);
  EXPECT_TRUE(std::ranges::any_of(seen, [&](const json& e) {
    return is_orch(e, "task_finished") && e["event"].value("task", "") == child &&
           e["event"].value("state", "") == "done";
  }));
  EXPECT_EQ(lines_added(log), 1u) << read_file(log);
  EXPECT_TRUE(again.call("hello")["result"]["approvals"].empty());
}

TEST(ServedTeamWork, ADelegationWaitingAtAKillIsTakenUpNotMadeTwice) {
  for (const int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "killed" : "stopped");
    delegation_taken_up_after(sig);
  }
}

// A task that delegated a change which runs (a code run the person allowed always), killed
// (SIGKILL) or stopped (SIGTERM, past a one-second grace) at a random moment of the run: after
// the restart the same delegation takes up the child as the stop left it, nothing is delegated
// or asked again, and the file has the line at most once. Answers whether the line was written.
bool delegated_run_once_after(int sig, std::chrono::milliseconds after, bool after_line) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  const fs::path script = dir.write(
      "team.json",
      std::string(R"([{"when":{"words":["make bob"]},"tool_calls":[{"name":"agents.create",)") +
          R"("arguments":{"name":"bob","role":"lead","contacts":["carol"]}}]},)" +
          R"({"when":{"words":["delegate the line"]},"tool_calls":[{"name":"agents.delegate",)" +
          R"("arguments":{"to":"carol","objective":"add the line"}}]},)" +
          R"({"when":{"words":["delegated this task"]},"tool_calls":[{"name":"code.run",)" +
          R"("arguments":{"code":"import time\nwith open('log.md','a') as f: f.write('line\\n')\n)" +
          R"(time.sleep(3)\n"}}]},)" + R"({"when":{"after_tool":true},"content":"Done."}])");
  const std::vector<std::string> env{"VOK_STOP_GRACE_SECS=1"};
  std::string parent;
  fs::path log;
  {
    Running first(dir, store, script, env);
    EXPECT_TRUE(first.events);
    if (!first.events) return false;
    EXPECT_EQ(first.command("/agent new carol"), "carol is ready\n");
    EXPECT_EQ(first.call("send", {{"text", "make bob"}})["ok"], true);
    EXPECT_FALSE(orch_until(*first.events, "agent_spawned", "bob", nullptr, "agent").is_null());
    EXPECT_TRUE(first.events->until("turn_finished")) << "the chat's turn did not finish";
    log = first.folder(store) / "log.md";
    fs::create_directories(log.parent_path());
    std::ofstream(log) << "";
    const std::string reply = first.command("/task bob delegate the line");
    parent = started_task(reply);
    EXPECT_FALSE(parent.empty()) << reply;
    const json asked = orch_until(*first.events, "asked", "");
    EXPECT_FALSE(asked.is_null()) << "the delegated change asked nothing";
    if (asked.is_null()) return false;
    const json approvals = first.call("hello")["result"]["approvals"];
    EXPECT_EQ(approvals.size(), 1u) << approvals.dump();
    if (approvals.size() != 1) return false;
    EXPECT_EQ(first.call("approve", {{"id", approvals[0]["id"]}, {"decision", "allow_always"}}),
              (json{{"ok", true}, {"result", json::object()}}));
    // Some rounds count their moment from the run's line, so that a slow machine, where the
    // run reaches its line later than every moment after the approval, still stops runs that
    // wrote it.
    for (int i = 0; after_line && i < 3000 && lines_added(log) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(after);  // the random moment of the run
    first.program.signal(sig);
    first.program.wait();
  }
  const bool written = lines_added(log) == 1;

  Running again(dir, store, script, env);
  EXPECT_TRUE(again.events);
  if (!again.events) return written;
  std::vector<json> seen;
  const json finished = orch_until(*again.events, "task_finished", parent, &seen);
  EXPECT_FALSE(finished.is_null()) << "the delegating task did not finish";
  EXPECT_EQ(count_orch(seen, "delegated"), 0u) << "the delegation was made again";
  EXPECT_EQ(count_orch(seen, "asked"), 0u) << "the change was asked about again";
  EXPECT_LE(lines_added(log), 1u) << read_file(log);
  EXPECT_TRUE(again.call("hello")["result"]["approvals"].empty());
  return written;
}

TEST(ServedTeamWork, ADelegatedChangeRunningAtAStopIsNotRunTwice) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> moment(0, 1500);
  int written = 0;
  for (int round = 0; round < 10; ++round) {
    const int sig = round % 2 == 0 ? SIGKILL : SIGTERM;
    const auto after = std::chrono::milliseconds(moment(random));
    SCOPED_TRACE(fmt::format("round {}: {} {} ms after {}", round,
                             sig == SIGKILL ? "killed" : "stopped", after.count(),
                             round % 3 == 2 ? "its line" : "the approval"));
    if (delegated_run_once_after(sig, after, round % 3 == 2)) ++written;
    if (HasFatalFailure()) return;
  }
  // Most rounds stop the run after it wrote its line; a test where none did shows nothing.
  EXPECT_GT(written, 0);
}

// Tasks of a project that no window shows are taken up at start, though the program opens
// another project: one that streamed goes on, one waiting for its answer is asked in "hello"
// and answered through "approve".
TEST(ServedTeamWork, TheTasksOfAProjectNobodyOpensGoOnAfterARestart) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  std::string words;
  for (int i = 0; i < 40; ++i) words += "word ";
  const fs::path script = dir.write(
      "garden.json",
      std::string(
          R"([{"when":{"words":["write the notes"]},"tool_calls":[{"name":"files.write",)") +
          R"("arguments":{"path":"notes.md","text":"short\n"}}]},)" +
          R"({"when":{"words":["tell a story"]},"content":")" + words + R"("},)" +
          R"({"when":{"after_tool":true},"content":"Done."}])");
  const std::vector<std::string> env{"VOK_MOCK_DELAY_MS=50"};
  std::string asking;
  std::string story;
  {
    Running first(dir, store, script, env);
    ASSERT_TRUE(first.events);
    const std::string home = first.call("summary")["result"]["project"]["name"];
    ASSERT_EQ(first.call("add_project", {{"name", "garden"}})["ok"], true);
    ASSERT_EQ(first.call("summary")["result"]["project"]["name"], "garden");
    EXPECT_EQ(first.command("/agent new bob"), "bob is ready\n");
    EXPECT_EQ(first.command("/agent new ann"), "ann is ready\n");
    asking = started_task(first.command("/task bob write the notes"));
    ASSERT_FALSE(asking.empty());
    ASSERT_FALSE(orch_until(*first.events, "asked", asking).is_null());
    story = started_task(first.command("/task ann tell a story"));
    ASSERT_FALSE(story.empty());
    bool streaming = false;
    while (auto e = first.events->next())
      if (e->value("kind", "") == "orch_text" && e->value("task", "") == story) {
        streaming = true;
        break;
      }
    ASSERT_TRUE(streaming);
    ASSERT_EQ(first.call("switch_project", {{"name", home}})["ok"], true);
    first.kill();
  }

  Running again(dir, store, script, env);
  ASSERT_TRUE(again.events);
  EXPECT_NE(again.call("summary")["result"]["project"]["name"], "garden");
  // The page follows the project it shows; the other project's story is seen going on by its
  // conversation, which the feed announces for every project.
  bool going_on = false;
  while (auto e = again.events->next())
    if (e->value("kind", "") == "sessions" && e->value("session", "").ends_with(":ann")) {
      going_on = true;
      break;
    }
  EXPECT_TRUE(going_on) << "the other project's streaming task did not go on";
  const json approvals = again.call("hello")["result"]["approvals"];
  const auto question = std::ranges::find_if(
      approvals, [&](const json& a) { return a["request"].value("task", "") == asking; });
  ASSERT_NE(question, approvals.end()) << approvals.dump();
  // Answered from the project the window shows, as the waiting list answers it.
  EXPECT_EQ(again.call("approve", {{"id", (*question)["id"]}, {"decision", "allow_once"}}),
            (json{{"ok", true}, {"result", json::object()}}));
}

// After an agent's work (a task given with "/task", which runs in the agent's main
// conversation, not in the person's chat), the restarted program opens the person's own chat,
// which takes a message.
TEST(ServedTeamWork, AfterAgentWorkTheRestartedProgramOpensThePersonsChat) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  const fs::path script = dir.write(
      "story.json", R"([{"when":{"words":["tell a story"]},"content":"Once upon a time."},)"
                    R"({"content":"Hello."}])");
  {
    Running first(dir, store, script);
    ASSERT_TRUE(first.events);
    EXPECT_EQ(first.command("/agent new bob"), "bob is ready\n");
    const std::string task = started_task(first.command("/task bob tell a story"));
    ASSERT_FALSE(task.empty());
    ASSERT_FALSE(orch_until(*first.events, "task_finished", task).is_null());
    first.kill();
  }
  Running again(dir, store, script);
  ASSERT_TRUE(again.events);
  const json sent = again.call("send", {{"text", "hello"}});
  EXPECT_EQ(sent["ok"], true) << sent.dump();
  EXPECT_TRUE(again.events->until("turn_finished")) << "the chat's turn did not finish";
}

// After a scheduled run (a schedule the person's chat made for an agent, run now), the
// restarted program opens the person's own chat, not the run's, and it takes a message.
TEST(ServedTeamWork, AfterAScheduledRunTheRestartedProgramOpensThePersonsChat) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  const fs::path script = dir.write(
      "schedule.json",
      std::string(
          R"([{"when":{"words":["schedule the story"]},"tool_calls":[{"name":"agents.schedule",)") +
          R"("arguments":{"to":"bob","objective":"tell a story","every_minutes":60}}]},)" +
          R"({"when":{"words":["tell a story"]},"content":"Once upon a time."},)" +
          R"({"when":{"after_tool":true},"content":"Scheduled."},{"content":"Hello."}])");
  {
    Running first(dir, store, script);
    ASSERT_TRUE(first.events);
    EXPECT_EQ(first.command("/agent new bob"), "bob is ready\n");
    ASSERT_EQ(first.call("send", {{"text", "schedule the story"}})["ok"], true);
    // The schedule's making is allowed when asked.
    std::string schedule;
    while (auto e = first.events->next()) {
      if (e->value("kind", "") == "approval") {
        EXPECT_EQ(first.call("approve", {{"id", (*e)["id"]}, {"decision", "allow_once"}})["ok"],
                  true);
      }
      if (is_orch(*e, "scheduled")) schedule = (*e)["event"].value("schedule", "");
      if (e->value("kind", "") == "turn_finished") break;
    }
    ASSERT_FALSE(schedule.empty()) << "nothing was scheduled";
    first.command("/schedules run " + schedule);
    const json finished = orch_until(*first.events, "task_finished", "");
    ASSERT_FALSE(finished.is_null()) << "the scheduled run did not finish";
    EXPECT_EQ(finished["event"]["state"], "done") << finished.dump();
    first.kill();
  }
  Running again(dir, store, script);
  ASSERT_TRUE(again.events);
  // The chat opened is no work's (the run's conversation is the newest of the project).
  const json summary = again.call("summary")["result"];
  EXPECT_TRUE(summary.value("work", json()).is_null()) << summary.dump();
  const json sent = again.call("send", {{"text", "hello"}});
  EXPECT_EQ(sent["ok"], true) << sent.dump();
  const auto seen = again.events->until("turn_finished");
  ASSERT_TRUE(seen) << "the chat's turn did not finish";
  EXPECT_EQ(seen->back().value("ok", false), true) << seen->back().dump();
  EXPECT_EQ(seen->back().value("answer", ""), "Hello.") << seen->back().dump();
}

// Mail kept for an agent while it ran nothing stays out of work admitted for it (work with a
// conversation of its own), and reaches its next task given with "/task" (a task of the
// agent's main thread): the first brief holds no mail, the second the mail's word.
TEST(ServedTeamWork, MailKeptForAnAgentSkipsWorkWithAConversationAndReachesItsNextTask) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  const fs::path script = dir.write(
      "mail.json",
      std::string(R"([{"when":{"words":["make ann"]},"tool_calls":[{"name":"agents.create",)") +
          R"("arguments":{"name":"ann","role":"helper","contacts":["bob"]}}]},)" +
          R"({"when":{"words":["tell bob"]},"tool_calls":[{"name":"agents.message",)" +
          R"("arguments":{"to":"bob","text":"the secret word is plum"}}]},)" +
          R"({"when":{"words":["plum"]},"tool_calls":[{"name":"files.write",)" +
          R"("arguments":{"path":"plum.md","text":"got it\n"}}]},)" +
          R"({"when":{"words":["check the mail"]},"tool_calls":[{"name":"files.write",)" +
          R"("arguments":{"path":"no-mail.md","text":"nothing\n"}}]},)" +
          R"({"when":{"after_tool":true},"content":"Done."}])");
  Running program(dir, store, script);
  ASSERT_TRUE(program.events);
  EXPECT_EQ(program.command("/agent new bob"), "bob is ready\n");
  ASSERT_EQ(program.call("send", {{"text", "make ann"}})["ok"], true);
  ASSERT_FALSE(orch_until(*program.events, "agent_spawned", "ann", nullptr, "agent").is_null());
  ASSERT_TRUE(program.events->until("turn_finished")) << "the chat's turn did not finish";
  const std::string telling = started_task(program.command("/task ann tell bob"));
  ASSERT_FALSE(telling.empty());
  std::vector<json> seen;
  const json told = orch_until(*program.events, "task_finished", telling, &seen);
  ASSERT_FALSE(told.is_null());
  EXPECT_EQ(told["event"]["state"], "done") << told.dump();
  EXPECT_EQ(count_orch(seen, "message"), 1u);

  // What a turn does shows what its brief held: the mail's word, or no mail.
  const auto preview_of = [&](const std::string& task) {
    const json asked = orch_until(*program.events, "asked", task);
    EXPECT_FALSE(asked.is_null()) << task << " asked nothing";
    return asked.is_null() ? std::string() : asked["event"].value("preview", "");
  };

  // Work admitted for bob, as a client admits it: a conversation of its own, no mail.
  const json location = program.call("summary")["result"]["location"];
  const json admitted =
      program.call("resource", {{"ref", {{"location", location}, {"kind", "project"}, {"id", ""}}},
                                {"operation",
                                 {{"kind", "work_admit"},
                                  {"input",
                                   {{"request_id", "mail-check-1"},
                                    {"target", {{"kind", "agent"}, {"name", "bob"}}},
                                    {"task", {{"objective", "check the mail"}}}}}}}});
  ASSERT_EQ(admitted.value("ok", false), true) << admitted.dump();
  const json receipt = admitted["result"];
  ASSERT_TRUE(receipt["conversation"].is_string()) << receipt.dump();
  ASSERT_TRUE(receipt["task"].is_string()) << receipt.dump();
  const std::string work = receipt["task"];
  const json executed = program.call(
      "resource",
      {{"ref", {{"location", location}, {"kind", "project"}, {"id", ""}}},
       {"operation", {{"kind", "work_execute"}, {"input", {{"receipt", receipt["id"]}}}}}});
  ASSERT_EQ(executed.value("ok", false), true) << executed.dump();
  EXPECT_NE(preview_of(work).find("no-mail.md"), std::string::npos);
  EXPECT_EQ(program.command("/task cancel " + work), "cancelled " + work + "\n");

  // The person's task for bob: the mail kept for bob's main thread is in its brief.
  const std::string checking = started_task(program.command("/task bob check the mail"));
  ASSERT_FALSE(checking.empty());
  EXPECT_NE(preview_of(checking).find("plum.md"), std::string::npos);
}

// Eight agents each replace their own word in one file, their questions answered at the same
// instant: every change the tool reports saved is in the file.
TEST(ServedTeamWork, AgentsEditingOneFileAtOnceAllLandTheirChange) {
  constexpr int kAgents = 8;
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  std::string rules = "[";
  for (int i = 0; i < kAgents; ++i)
    rules += fmt::format(
        R"({{"when":{{"words":["change word{0}"]}},"tool_calls":[{{"name":"files.edit",)"
        R"("arguments":{{"path":"shared.md","edits":[{{"find":"word{0}","replace":"WORD{0}"}}]}}}}]}},)",
        i);
  rules += R"({"when":{"after_tool":true},"content":"Done."}])";
  const fs::path script = dir.write("shared.json", rules);
  Running program(dir, store, script);
  ASSERT_TRUE(program.events);
  const fs::path shared = program.folder(store) / "shared.md";
  fs::create_directories(shared.parent_path());
  std::string text;
  for (int i = 0; i < kAgents; ++i) text += fmt::format("word{}\n\n", i);
  std::ofstream(shared) << text;

  std::map<std::string, std::string> questions;  // task -> question
  for (int i = 0; i < kAgents; ++i) {
    const std::string agent = fmt::format("agent{}", i);
    ASSERT_EQ(program.command("/agent new " + agent), agent + " is ready\n");
    const std::string task =
        started_task(program.command(fmt::format("/task {} change word{}", agent, i)));
    ASSERT_FALSE(task.empty());
    questions[task];
  }
  while (std::ranges::any_of(questions, [](const auto& q) { return q.second.empty(); })) {
    const json asked = orch_until(*program.events, "asked", "");
    ASSERT_FALSE(asked.is_null()) << "not every task asked";
    questions[asked["event"]["task"]] = asked["event"]["question"];
  }
  std::latch go(kAgents);
  std::vector<json> answers(kAgents);
  {
    std::vector<std::jthread> answering;
    int n = 0;
    for (const auto& [task, question] : questions)
      answering.emplace_back([&, i = n++, id = question] {
        go.arrive_and_wait();
        answers[i] = program.call("approve", {{"id", id}, {"decision", "allow_once"}});
      });
  }
  for (const json& a : answers) EXPECT_EQ(a, (json{{"ok", true}, {"result", json::object()}}));
  std::size_t finished = 0;
  std::vector<json> seen;
  while (finished < questions.size()) {
    const json done = orch_until(*program.events, "task_finished", "", &seen);
    ASSERT_FALSE(done.is_null()) << "not every task finished";
    if (questions.contains(done["event"]["task"])) ++finished;
  }
  for (const json& e : seen) {
    if (is_orch(e, "task_finished")) {
      EXPECT_EQ(e["event"]["state"], "done") << e.dump();
    }
  }
  std::string expected;
  for (int i = 0; i < kAgents; ++i) expected += fmt::format("WORD{}\n\n", i);
  EXPECT_EQ(read_file(shared), expected);
}

// The person's answer is stored before `approve` acknowledges it. The answered task waits for
// the one slot of its model (another task streams in it), so the kill lands before its change
// can start: after the restart the task makes the change without asking again, once.
TEST(ServedTeamWork, AnAnswerAcknowledgedBeforeAKillIsNotAskedForAgain) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  std::string words;
  for (int i = 0; i < 40; ++i) words += "word ";
  const fs::path script = dir.write(
      "answer.json", std::string(R"([{"when":{"words":["add the line"]},"tool_calls":[)") +
                         kAddLine + "]}," + R"({"when":{"words":["tell a story"]},"content":")" +
                         words + R"("},{"when":{"after_tool":true},"content":"Done."}])");
  const std::vector<std::string> env{"VOK_MOCK_CONCURRENCY=1", "VOK_MOCK_DELAY_MS=50"};
  std::string task;
  fs::path log;
  {
    Running first(dir, store, script, env);
    ASSERT_TRUE(first.events);
    EXPECT_EQ(first.command("/agent new bob"), "bob is ready\n");
    EXPECT_EQ(first.command("/agent new ann"), "ann is ready\n");
    log = first.folder(store) / "log.md";
    fs::create_directories(log.parent_path());
    std::ofstream(log) << "end\n";
    task = started_task(first.command("/task bob add the line"));
    ASSERT_FALSE(task.empty());
    const json asked = orch_until(*first.events, "asked", task);
    ASSERT_FALSE(asked.is_null()) << "the task asked nothing";
    // The other task takes the slot the asking task gave back.
    const std::string story = started_task(first.command("/task ann tell a story"));
    ASSERT_FALSE(story.empty());
    bool streaming = false;
    while (auto e = first.events->next())
      if (e->value("kind", "") == "orch_text" && e->value("task", "") == story) {
        streaming = true;
        break;
      }
    ASSERT_TRUE(streaming);
    EXPECT_EQ(
        first.call("approve", {{"id", asked["event"]["question"]}, {"decision", "allow_once"}}),
        (json{{"ok", true}, {"result", json::object()}}));
    first.kill();
  }
  EXPECT_EQ(lines_added(log), 0u) << "the change ran before the kill";

  Running again(dir, store, script, env);
  ASSERT_TRUE(again.events);
  std::vector<json> seen;
  const json finished = orch_until(*again.events, "task_finished", task, &seen);
  ASSERT_FALSE(finished.is_null()) << "the answered task did not finish";
  EXPECT_EQ(finished["event"]["state"], "done") << finished.dump();
  EXPECT_EQ(count_orch(seen, "asked"), 0u) << "the answered change was asked about again";
  EXPECT_EQ(lines_added(log), 1u) << read_file(log);
}

// A new row in column A of a ';' sheet is written with the file's delimiter: the next edit
// reads the same columns and writes with ';' too.
TEST(ServedTeamWork, ARowAddedToASemicolonSheetKeepsItsDelimiter) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  const fs::path script = dir.write(
      "sheet.json",
      std::string(R"([{"when":{"words":["add the washer"]},"tool_calls":[{"name":"files.edit",)") +
          R"("arguments":{"path":"parts.csv","edits":[{"cell":"A4","value":"washer"}]}}]},)" +
          R"({"when":{"words":["count the bolts"]},"tool_calls":[{"name":"files.edit",)" +
          R"("arguments":{"path":"parts.csv","edits":[{"cell":"B2","value":5}]}}]},)" +
          R"({"when":{"after_tool":true},"content":"Done."}])");
  Running program(dir, store, script);
  ASSERT_TRUE(program.events);
  const fs::path sheet = program.folder(store) / "parts.csv";
  fs::create_directories(sheet.parent_path());
  std::ofstream(sheet) << "name;qty;note\nbolt;4;m6\nnut;10;m6\n";
  EXPECT_EQ(program.command("/agent new bob"), "bob is ready\n");
  for (const std::string objective : {"add the washer", "count the bolts"}) {
    const std::string task = started_task(program.command("/task bob " + objective));
    ASSERT_FALSE(task.empty());
    const json asked = orch_until(*program.events, "asked", task);
    ASSERT_FALSE(asked.is_null()) << objective;
    EXPECT_EQ(program.call("approve",
                           {{"id", asked["event"]["question"]}, {"decision", "allow_once"}})["ok"],
              true);
    const json finished = orch_until(*program.events, "task_finished", task);
    ASSERT_FALSE(finished.is_null()) << objective;
    EXPECT_EQ(finished["event"]["state"], "done") << finished.dump();
  }
  EXPECT_EQ(read_file(sheet), "name;qty;note\nbolt;5;m6\nnut;10;m6\nwasher;;\n");
}

// The agent program of a chat (a claude stand-in busy on its turn, deaf to its input) ends
// with a killed runtime instead of outliving it.
TEST(ServedTeamWork, AnAgentProgramEndsWithAKilledRuntime) {
  vok_test::TempDir dir;
  const auto fake = vok_test::find_upwards("libs/vok-model/vok_model_fake_cli");
  ASSERT_TRUE(fake) << "vok_model_fake_cli is not in the build above the test program";
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  fs::create_symlink(*fake, bin / "claude");
  std::ofstream(bin / "fake.mode") << "stream_hang\n";
  const fs::path hanging = bin / "fake.hanging";
  ASSERT_EQ(::mkfifo(hanging.c_str(), 0600), 0);
  const int reader = ::open(hanging.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const fs::path script = dir.write("unused.json", R"([{"content":"Hello."}])");
  Running program(dir, dir / "store", script,
                  {"VOK_PROVIDER=claude", "VOK_CLAUDE_BIN=" + (bin / "claude").string()});
  ASSERT_TRUE(program.events);
  ASSERT_EQ(program.call("send", {{"text", "take your time"}})["ok"], true);

  // The program says its pid once it is busy.
  std::string said;
  pollfd wait_read{reader, POLLIN, 0};
  while (said.find('\n') == std::string::npos && ::poll(&wait_read, 1, 30'000) > 0) {
    char buffer[64];
    const auto n = ::read(reader, buffer, sizeof buffer);
    if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
    if (n == 0) wait_read.events = POLLIN;  // no writer yet: wait for one
  }
  ::close(reader);
  ASSERT_NE(said.find('\n'), std::string::npos) << "the agent program did not start";
  const pid_t agent = std::stoi(said);
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, agent, 0));
  ASSERT_GE(handle, 0);

  program.kill();
  pollfd ended{handle, POLLIN, 0};
  const bool gone = ::poll(&ended, 1, 10'000) == 1;
  ::close(handle);
  if (!gone) ::kill(agent, SIGKILL);
  EXPECT_TRUE(gone) << "the agent program outlived the killed runtime";
}

// A task that a stop (SIGTERM) leaves to the next start says in its trace that it continues
// after a restart twice before its next attempt: once when the stop puts it back queued, once
// when the start takes it up.
TEST(ServedTeamWork, AStoppedTaskSaysAtTheStopAndAtTheStartThatItContinuesAfterARestart) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  std::string words;
  for (int i = 0; i < 40; ++i) words += "word ";
  const fs::path script = dir.write(
      "long.json", R"([{"when":{"words":["tell a story"]},"content":")" + words + R"("}])");
  const std::vector<std::string> env{"VOK_MOCK_DELAY_MS=50"};
  std::string task;
  {
    Running first(dir, store, script, env);
    ASSERT_TRUE(first.events);
    EXPECT_EQ(first.command("/agent new ann"), "ann is ready\n");
    task = started_task(first.command("/task ann tell a story"));
    ASSERT_FALSE(task.empty());
    bool streaming = false;
    while (auto e = first.events->next())
      if (e->value("kind", "") == "orch_text" && e->value("task", "") == task) {
        streaming = true;
        break;
      }
    ASSERT_TRUE(streaming);
    first.program.signal(SIGTERM);
    EXPECT_EQ(first.program.err_line(), vok_desktop_e2e::kGraceLine);
    EXPECT_EQ(first.program.wait(), 0);
  }
  Running again(dir, store, script, env);
  ASSERT_TRUE(again.events);
  const json finished = orch_until(*again.events, "task_finished", task);
  ASSERT_FALSE(finished.is_null()) << "the task did not finish after the restart";
  // The task's whole trace, as the report of "/agents {task}" carries it.
  const json report = again.call("command", {{"line", "/agents " + task}});
  const json& trace = report["result"]["report"]["data"]["value"]["events"];
  ASSERT_TRUE(trace.is_array()) << report.dump();
  const auto next = std::ranges::find_if(trace, [](const json& e) {
    return e.value("type", "") == "task_started" && e.value("attempt", 0) == 2;
  });
  ASSERT_NE(next, trace.end()) << trace.dump();
  const auto said = std::count_if(trace.begin(), next, [](const json& e) {
    return e.value("type", "") == "task_queued" &&
           e.value("reason", "") == "continues after a restart";
  });
  EXPECT_EQ(said, 2) << trace.dump();
}

// A task's turn gets the agent's browser as the person's chat does: one task serves a page of
// the project on this computer (a project process), the next one opens it in the agents'
// browser and reads its title.
TEST(ServedTeamWork, ATaskTurnBrowsesAPageItsProjectServes) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no Chromium on this computer";
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  // A free port for the page's server.
  int port = 0;
  {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
    ::close(probe);
  }
  const std::string page = fmt::format("http://127.0.0.1:{}/page.html", port);
  const fs::path script = dir.write(
      "browse.json",
      fmt::format(
          R"([{{"when":{{"words":["serve the page"]}},"tool_calls":[{{"name":"process.start",)"
          R"("arguments":{{"command":"python3 -m http.server {0} --bind 127.0.0.1","port":{0}}}}}]}},)"
          R"({{"when":{{"words":["open the page"]}},"tool_calls":[{{"name":"browser.open",)"
          R"("arguments":{{"url":"{1}"}}}}]}},)"
          R"({{"when":{{"after_tool":true}},"content":"Done."}}])",
          port, page));
  Running program(dir, store, script, {"VOK_BROWSER_BIN=/usr/bin/chromium"});
  ASSERT_TRUE(program.events);
  const fs::path folder = program.folder(store);
  fs::create_directories(folder);
  std::ofstream(folder / "page.html")
      << "<!doctype html><title>Loopback hello</title><p>served by the project</p>\n";
  EXPECT_EQ(program.command("/agent new ann"), "ann is ready\n");

  // Each task runs to its end, its questions allowed.
  const auto run = [&](const std::string& objective, std::vector<json>& seen) {
    const std::string task = started_task(program.command("/task ann " + objective));
    EXPECT_FALSE(task.empty()) << objective;
    while (auto e = program.events->next()) {
      seen.push_back(*e);
      if (is_orch(*e, "asked") && (*e)["event"].value("task", "") == task) {
        EXPECT_EQ(program.call("approve", {{"id", (*e)["event"]["question"]},
                                           {"decision", "allow_once"}})["ok"],
                  true);
      }
      if (is_orch(*e, "task_finished") && (*e)["event"].value("task", "") == task) return *e;
    }
    return json();
  };
  std::vector<json> serving;
  const json served_page = run("serve the page", serving);
  ASSERT_FALSE(served_page.is_null()) << "the serving task did not finish";
  ASSERT_EQ(served_page["event"]["state"], "done") << served_page.dump();
  std::vector<json> browsing;
  const json browsed = run("open the page", browsing);
  ASSERT_FALSE(browsed.is_null()) << "the browsing task did not finish";
  EXPECT_EQ(browsed["event"]["state"], "done") << browsed.dump();
  // The browser's result in the task's turn: the page opened, by its title.
  const auto opened = std::ranges::find_if(browsing, [](const json& e) {
    if (!is_orch(e, "agent")) return false;
    const json& inner = e["event"]["event"];
    return inner.value("type", "") == "tool_result" && inner.value("action", "") == "browser.open";
  });
  ASSERT_NE(opened, browsing.end()) << "the task's turn made no browser call";
  const json& result = (*opened)["event"]["event"];
  EXPECT_EQ(result["ok"], true) << result.dump();
  EXPECT_NE(result.dump().find("Loopback hello"), std::string::npos) << result.dump();
  // The page's server is a project process, which a killed runtime leaves for its next start
  // on the store to end: one more start ends it, so that the test leaves nothing running.
  program.kill();
  Running again(dir, store, script, {"VOK_BROWSER_BIN=/usr/bin/chromium"});
}

}  // namespace team_work_test
