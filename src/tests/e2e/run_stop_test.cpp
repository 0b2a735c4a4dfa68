// Automation runs through the real program: `vok-desktop --serve` with the scripted model,
// a run started as the page's "Run now" does (over "/rpc"), its agent step adding one line to
// a file of the project after the person allows it. The program is killed (SIGKILL) or stopped
// (SIGTERM) at a random moment of the run, with an agent's task streaming beside it, and
// started again on the same store. Each round counts what the run left on disk: after a kill
// the run is taken up and finishes, its line written exactly once; a stop while the run's
// driver works gives the run up "interrupted" for the person (its line written at most once),
// while a stop during the person's question leaves it waiting for the next start, where it
// finishes. None is lost, none doubled, and a stop ends the program cleanly (status 0, no
// sanitizer report) though drivers were in flight. The restarted program opens the person's
// chat, which takes a message.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "serve_process.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/automation/draft.hpp"
#include "vok_test/raw_sql.hpp"

namespace run_stop_test {

namespace fs = std::filesystem;
namespace automation = vok_orchestrate::automation;
using nlohmann::json;
using vok_desktop_e2e::Program;
using vok_desktop_e2e::rpc;
using vok_desktop_e2e::served;
using vok_desktop_e2e::Served;

// The environment of a program of these tests: the mock model's script and delay, a short
// grace for the stop, and the sanitizers' options of the test run (so a report at the exit
// also fails the program's status).
std::vector<std::string> environment(const fs::path& script) {
  std::vector<std::string> env{"VOK_MOCK_SCRIPT=" + script.string(), "VOK_MOCK_DELAY_MS=20",
                               "VOK_STOP_GRACE_SECS=1"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.push_back(fmt::format("{}={}", name, value));
  return env;
}

// A program serving on a free port of `store`.
struct Serving {
  Serving(const vok_test::TempDir& dir, const fs::path& store, const fs::path& script)
      : program(dir, {"--serve", "127.0.0.1:0", "--store", store.string()}, environment(script)) {
    const std::string line = program.out_line();
    auto found = served(line);
    EXPECT_TRUE(found) << line << " / " << program.err_line();
    if (found) at = *found;
  }
  bool up() const { return at.port != 0; }
  json call(const std::string& method, const json& params = json::object()) const {
    return rpc(at.base, at.token, method, params);
  }
  // A resource operation of the current project; its answer's result (null on failure).
  json resource(const json& location, const std::string& kind, const json& input) const {
    const json answer =
        call("resource", {{"ref", {{"location", location}, {"kind", "project"}, {"id", ""}}},
                          {"operation", {{"kind", kind}, {"input", input}}}});
    EXPECT_EQ(answer.value("ok", false), true) << kind << ": " << answer.dump();
    return answer.value("result", json());
  }
  std::string command(const std::string& line) const {
    const json answer = call("command", {{"line", line}});
    if (!answer.contains("result")) return answer.dump();
    std::string out;
    for (const auto& b : answer["result"]["report"]["blocks"]) out += b.value("text", "") + "\n";
    return out;
  }
  // Everything the program still writes on its standard error, up to its end.
  std::string rest_of_errors() {
    std::string out;
    for (std::string line = program.err_line(); !line.empty(); line = program.err_line())
      out += line + "\n";
    return out;
  }

  Program program;
  Served at;
};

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

std::string words(int n, std::string_view word) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("{} ", word);
  return out;
}

// The automation "Line": one general agent step that may edit files, ten times a run.
json line_draft() {
  automation::Draft d;
  d.name = "Line";
  d.trigger = automation::trigger::Manual{};
  d.steps = {
      automation::Step{.id = "write",
                       .name = "Write",
                       .action = automation::action::Agent{.prompt = "Add the line to the log"}},
      automation::Step{
          .id = "post",
          .name = "Post",
          .action = automation::action::Result{
              .inputs = {automation::binding::Step{"write", automation::Port::text}}}}};
  automation::Bounds free;
  for (const char* argument : {"edits", "path"})
    free.emplace(argument, automation::Bound(automation::bound::Free{}));
  d.authority.actions.push_back(
      automation::AllowedAction{.action = "files.edit",
                                .inputs = free,
                                .per_run = 10,
                                .quota = {.count = 100, .window_ms = 3'600'000}});
  auto value = vok_core::json::to_value(d);
  EXPECT_TRUE(value) << value.error().message();
  return value ? json::parse(value->dump()) : json();
}

bool active(const json& run) {
  const std::string phase = run.value("phase", "");
  return phase == "pending" || phase == "running" || phase == "waiting_approval";
}

// Answers "allow_once" to each question of `run` that has no answer yet, while the run waits
// for the person. (A question a killed program asked is kept on the run, and a restarted run
// finds it again when its step asks once more; until then the run does not wait and an answer
// is refused. The next reading tries again.)
void answer_questions(const Serving& program, const json& run) {
  if (run.value("phase", "") != "waiting_approval") return;
  const json questions = run.value("questions", json::object());
  for (const auto& [id, question] : questions.items()) {
    if (!question.value("decision", json()).is_null()) continue;
    const json reply = program.call("approve", {{"id", id}, {"decision", "allow_once"}});
    if (reply.value("ok", false)) continue;
    EXPECT_EQ(reply.value("error", ""), "this execution is no longer waiting for an answer")
        << reply.dump();
  }
}

struct Round {
  int sig = SIGKILL;
  std::chrono::milliseconds moment{0};  // after the run's start
  std::chrono::milliseconds hold{0};    // before the first program answers the question
};

// One round on a fresh store: the run started, the program signalled at the round's moment
// and started again; the run driven to its end there. Answers the run's final phase.
std::string run_round(const Round& r) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  const std::string add_line =
      R"({"name":"files.edit","arguments":{"path":"log.md","edits":[{"find":"end","replace":"line\nend"}]}})";
  // The step streams, then adds the line; after the change it streams its answer. A step taken
  // up after a restart is told what its earlier turn did, and answers (the plain step).
  const std::string rules = std::string(R"([{"when":{"words":["Add the line"]},"content":")") +
                            words(15, "adding") + R"(","tool_calls":[)" + add_line + "]}," +
                            R"({"when":{"words":["tell a story"]},"content":")" +
                            words(60, "story") + R"("},)" +
                            R"({"when":{"after_tool":true},"content":")" + words(15, "added") +
                            R"(done."},)" + R"({"content":")" + words(15, "seen") + R"(done."}])";
  const fs::path script = dir.write("run.json", rules);
  fs::path log;
  json location;
  std::string automation_id;
  std::string run;
  {
    Serving first(dir, store, script);
    if (!first.up()) return "not served";
    const json summary = first.call("summary")["result"];
    location = summary["location"];
    const json& project = summary["project"];
    const fs::path folder = project.contains("workspace") && project["workspace"].is_string()
                                ? fs::path(project["workspace"].get<std::string>())
                                : store / "workspaces" / project["id"].get<std::string>();
    log = folder / "log.md";
    fs::create_directories(folder);
    std::ofstream(log) << "end\n";
    // A task streams beside the run: its driver is in flight at the stop too.
    EXPECT_EQ(first.command("/agent new ann"), "ann is ready\n");
    EXPECT_NE(first.command("/task ann tell a story").find("started task"), std::string::npos);

    const json saved = first.resource(location, "automation_save",
                                      {{"request", "save-1"}, {"draft", line_draft()}});
    automation_id = saved.value("automation", "");
    if (automation_id.empty()) return "not saved";
    const json start{{"previous", nullptr},
                     {"automation", automation_id},
                     {"expected", saved.value("revision", 0)},
                     {"request", "start-1"},
                     {"inputs", json::object()}};
    first.resource(location, "automation_begin_start", start);
    const auto began = std::chrono::steady_clock::now();
    run = first.resource(location, "automation_run", start).value("id", "");
    if (run.empty()) return "not started";
    first.resource(location, "automation_acknowledge_start", start);

    // Until the moment: the run is read again and again; its question, once it shows, is
    // answered after the round's hold.
    std::optional<std::chrono::steady_clock::time_point> asked;
    while (std::chrono::steady_clock::now() - began < r.moment) {
      const json now = first.resource(location, "automation_execution", {{"run", run}});
      const bool open = std::ranges::any_of(
          now.value("questions", json::object()).items(),
          [](const auto& q) { return q.value().value("decision", json()).is_null(); });
      if (open && !asked) asked = std::chrono::steady_clock::now();
      if (open && std::chrono::steady_clock::now() - *asked >= r.hold) answer_questions(first, now);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    first.program.signal(r.sig);
    if (r.sig == SIGTERM) {
      const std::string errors = first.rest_of_errors();
      EXPECT_EQ(first.program.wait(), 0) << errors;
      for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
        EXPECT_EQ(errors.find(report), std::string::npos) << errors;
    } else {
      first.program.wait();
    }
  }
  EXPECT_LE(lines_added(log), 1u) << read_file(log);
  // Whether the signal cut the change's own call short (only a kill can: a stop lets a running
  // action end within the grace).
  const std::vector<std::string> changes = vok_test::query(
      store / "meta.db", "SELECT status FROM invocations WHERE action = 'files.edit'");
  const bool cut_in_change = std::ranges::find(changes, "running") != changes.end();
  // A step that had made no call yet shows nothing of what it did: the next start leaves it to
  // the person too.
  const bool before_any_call =
      vok_test::query(store / "meta.db", "SELECT count(*) FROM invocations") ==
      std::vector<std::string>{"0"};
  // A stop ends the driver's hold: a run it found running is interrupted, never left open.
  const auto stored = [&](std::string_view key) {
    return vok_test::query(store / "meta.db",
                           fmt::format("SELECT json_extract(json, '$.{}') FROM records WHERE kind "
                                       "= 'automation_run' AND id = '{}'",
                                       key, run));
  };
  const std::vector<std::string> left = stored("phase");
  const bool stopped_running = r.sig == SIGTERM && left == std::vector<std::string>{"interrupted"};
  if (r.sig == SIGTERM) {
    EXPECT_NE(left, std::vector<std::string>{"running"});
    if (stopped_running) {
      EXPECT_EQ(stored("error"),
                std::vector<std::string>{"The execution stopped before its result was confirmed"});
    }
  }

  Serving again(dir, store, script);
  if (!again.up()) return "not served again";
  json last;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    last = again.resource(location, "automation_execution", {{"run", run}});
    if (last.is_null() || !active(last)) break;
    answer_questions(again, last);
    // Only the end is waited for here (about a second), so the run is read less often than
    // before the stop, where the moments are timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string phase = last.value("phase", "");
  EXPECT_FALSE(active(last)) << "the run did not end: " << last.dump();
  // Never failed by the stop or the kill. A run a stop interrupted stays so for the person;
  // otherwise it is taken up and finished with the line written once. Only a kill inside the
  // change's own call, or before the step made any call, leaves it for the person to review,
  // unrepeated.
  if (stopped_running) {
    EXPECT_EQ(phase, "interrupted") << last.dump();
    EXPECT_LE(lines_added(log), 1u) << read_file(log);
  } else if ((cut_in_change || before_any_call) && phase == "interrupted") {
    EXPECT_LE(lines_added(log), 1u) << read_file(log);
  } else {
    EXPECT_EQ(phase, "completed") << last.dump();
    EXPECT_EQ(lines_added(log), 1u) << read_file(log);
    EXPECT_NE(last["output"].dump().find("done."), std::string::npos) << last.dump();
  }
  // The restarted program opened the person's chat, never the run's or the task's (no work's):
  // it takes a message, and its turn answers.
  const json opened = again.call("summary")["result"];
  EXPECT_TRUE(opened.value("work", json()).is_null()) << opened.dump();
  vok_desktop_e2e::EventStream events(again.at.port, again.at.token);
  EXPECT_TRUE(events.ready()) << events.status_line();
  const json sent = again.call("send", {{"text", "hello"}});
  EXPECT_EQ(sent.value("ok", false), true) << sent.dump();
  const auto turn = events.until("turn_finished");
  EXPECT_TRUE(turn) << "the chat's turn did not finish";
  if (turn) {
    EXPECT_EQ(turn->back().value("ok", false), true) << turn->back().dump();
  }
  // One run of the one start.
  const json history =
      again.resource(location, "automation_history", {{"automation", automation_id}});
  EXPECT_EQ(history.value("runs", json::array()).size(), 1u) << history.dump();
  return phase;
}

// Ten rounds at random moments of the run (its step's model streaming, its question waiting
// or just answered, the change, the result), killed and stopped in turn.
TEST(ServedRuns, AKilledRunIsTakenUpAndAStoppedOneInterruptedOrTakenUpEachChangingOnce) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> moment(0, 1600);
  std::uniform_int_distribution<int> hold(0, 400);
  int completed = 0;
  for (int round = 0; round < 10; ++round) {
    const Round r{.sig = round % 2 == 0 ? SIGKILL : SIGTERM,
                  .moment = std::chrono::milliseconds(moment(random)),
                  .hold = std::chrono::milliseconds(hold(random))};
    SCOPED_TRACE(fmt::format("round {}: {} after {} ms (question held {} ms)", round,
                             r.sig == SIGKILL ? "killed" : "stopped", r.moment.count(),
                             r.hold.count()));
    if (run_round(r) == "completed") ++completed;
    if (HasFailure()) return;
  }
  // Only a kill inside the change's own call, or a stop while the driver works, leaves a run to
  // the person: the killed rounds mostly complete.
  EXPECT_GT(completed, 0);
}

}  // namespace run_stop_test
