// A worker run against the project's own test agent, built on the Agent Client Protocol's
// SDK (tests/peers/acp/test-agent.mjs): the streamed answer and tool events, a permission
// through the gate, a refused file request, the session record, a kill mid-turn and the
// retry that resumes, a cancel, the group killed at the end and the clean-up of a run left.
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vok_acp/catalog.hpp"
#include "vok_acp/client/acp.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_os/process/child.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/process/tree.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/events/harness_event.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = vok_core::json;
using vok_orchestrate::core::worker::WorkerJob;
using vok_runtime::approval::ApprovalDecision;

// Approves every request once and keeps its preview, so a test can check how often the gate asked
// and in which words.
struct Allow final : vok_runtime::approval::Approver {
  std::optional<ApprovalDecision> decide(const vok_runtime::approval::ApprovalRequest& r,
                                         const vok_os::sync::CancelToken&) override {
    std::lock_guard held(mutex);
    // Tests read `asked` without the lock, so they may do so only after the run has returned.
    asked.push_back(r.preview);
    return ApprovalDecision::AllowOnce;
  }
  std::mutex mutex;
  std::vector<std::string> asked;
};

// What a run reported through its job.
struct Seen {
  // Guards the three fields below while a run is reporting. The tests read them without it, once
  // the run has returned or its thread is joined.
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::string> states;
  json::Value last_state;
  // Both callbacks capture `this`, so the Seen must stay in place and outlive the run. Several
  // jobs may be made from one Seen: their events and states append to the same lists, and
  // `last_state` holds the newest record.
  WorkerJob job(const fs::path& folder, std::string task) {
    WorkerJob j;
    j.task = std::move(task);
    j.workspace = folder;
    j.on_event = [this](const vok_runtime::events::HarnessEvent& e) {
      std::lock_guard held(mutex);
      // An event that cannot be written as JSON is kept as "?", so the count and positions of the
      // events still hold.
      events.push_back(json::to_text(e).value_or("?"));
    };
    j.keep_state = [this](const json::Value& v) {
      std::lock_guard held(mutex);
      states.push_back(json::dump(v));
      last_state = v;
    };
    return j;
  }
};

class AcpRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = vok_test::find_upwards("tests/peers/acp/test-agent.mjs");
    auto sdk =
        vok_test::find_upwards("tests/peers/node_modules/@agentclientprotocol/sdk/package.json");
    // A skip in SetUp also skips the test body, so `agent` and `entry` are never used unset.
    if (!found || !sdk) GTEST_SKIP() << "tests/peers is not installed (npm ci)";
    agent = *found;
    project = fs::canonical(tmp.path());
    vok_test::write_file(project / "notes.txt", "hello notes\n");
    // Taken by position. If the order of the catalog changed, the tests would run another entry
    // and the messages expected to begin with "Codex" would no longer match.
    entry = vok_acp::entries_at(tmp / "workers")[1];  // Codex
  }
  vok_acp::client::Acp codex() { return vok_acp::client::Acp(agent, entry); }

  // Waits until `file` holds a process id.
  static pid_t wait_pid(const fs::path& file) {
    // 3000 tries with 5 ms between them give the agent about 15 seconds. On a timeout the answer
    // is 0, which callers must check before they pass it to kill.
    for (int i = 0; i < 3000; ++i) {
      std::ifstream in(file);
      pid_t pid = 0;
      // A missing file, or one created but not yet written, fails the extraction and counts as not
      // ready.
      if (in >> pid && pid > 0) return pid;
      (void)vok_os::sync::CancelToken::never().sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  }
  // Whether a process runs (a zombie or a missing one does not).
  static bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // With no /proc entry to read, the process is gone.
    if (!std::getline(stat, line)) return false;
    // The state letter follows the command name, which stands in parentheses and may itself hold
    // spaces or parentheses. Hence the search for the last one: in "12 (a) b) S 1" it is the one
    // before " S", and the state is two characters on.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  }

  vok_test::TempDir tmp;
  fs::path agent;
  fs::path project;
  vok_acp::Entry entry;
};

TEST_F(AcpRun, StreamsAsksReadsAndRuns) {
  Seen seen;
  WorkerJob job = seen.job(project, "@read notes.txt; @client-fs; @ask echo ran > out.txt;");
  auto allow = std::make_shared<Allow>();
  job.gate = std::make_shared<vok_runtime::approval::ApprovalGate>(allow);
  auto acp = codex();
  auto run = acp.run(std::move(job));
  ASSERT_TRUE(run.has_value()) << run.error().message();
  // Each of the three commands in the task leaves one part of this answer, in order. -32601 is the
  // JSON-RPC code for an unknown method: the client does not offer file requests to the agent.
  EXPECT_EQ(run->answer, "Done: hello notes; client refused (-32601); ran it");
  EXPECT_FALSE(run->stopped);
  // A quarter of a dollar, counted in millionths.
  EXPECT_EQ(run->cost_micro_usd, std::optional<std::uint64_t>(250000));
  EXPECT_EQ(vok_test::read_file(project / "out.txt"), "ran\n");
  // One question in all: neither the read nor the refused file request reached the approver.
  EXPECT_EQ(allow->asked, std::vector<std::string>{"Run echo ran > out.txt"});

  // Must be an ASSERT, since the lines below index into the list. The read's pair comes first and
  // the model call last.
  ASSERT_EQ(seen.events.size(), 5u);
  EXPECT_EQ(
      seen.events[0],
      R"({"type":"tool_call","id":"read-1","action":"program.read","input":{"title":"Read notes.txt"}})");
  EXPECT_NE(seen.events[1].find(
                R"("type":"tool_result","id":"read-1","action":"program.read","ok":true)"),
            std::string::npos);
  EXPECT_NE(seen.events[3].find(R"("id":"run-1","action":"program.execute","ok":true)"),
            std::string::npos);
  EXPECT_NE(seen.events[4].find(R"("type":"model_call","role":"reason","model":"gpt-5.5")"),
            std::string::npos)
      << seen.events[4];
  // The record is kept twice: once with the process group but no session yet, then again with the
  // session id. A run that dies before its session opens thus still leaves a group that stop_left
  // can end.
  ASSERT_EQ(seen.states.size(), 2u);
  EXPECT_TRUE(seen.states[0].ends_with(R"(,"session":null})")) << seen.states[0];
  EXPECT_TRUE(seen.last_state["session"].is_string());
  EXPECT_EQ(seen.last_state["group"], json::parse(seen.states[0])->at("group"));
}

TEST_F(AcpRun, AKillMidTurnFailsAndTheRetryResumes) {
  Seen seen;
  const fs::path pidfile = tmp / "agent.pid";
  auto acp = codex();
  // The outer optional tells "run has not returned" from "run failed". It is declared before the
  // thread, so the thread is joined before this is destroyed, even when an ASSERT leaves early.
  std::optional<std::expected<vok_orchestrate::core::worker::WorkerRun,
                              vok_orchestrate::core::worker::WorkerError>>
      first;
  std::jthread running_run(
      [&] { first = acp.run(seen.job(project, "@hang " + pidfile.string() + ";")); });
  const pid_t pid = wait_pid(pidfile);
  // kill with process id 0 would signal the test's own process group, so a timed-out wait must end
  // the test here.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // `first` is written by the other thread and may be read only after the join.
  running_run.join();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().message(), "Codex stopped");

  // The retry hands the kept record on: the agent loads the session and is told it resumes.
  const json::Value kept = seen.last_state;
  ASSERT_TRUE(kept["session"].is_string());
  // Ends whatever the first run's group still holds before a new agent takes up the same session.
  acp.stop_left(kept);
  WorkerJob again = seen.job(project, "@read notes.txt;");
  again.state = kept;
  auto second = acp.run(std::move(again));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->answer, "Done: hello notes");
  // The same id as before shows that the session was loaded and not opened anew.
  EXPECT_EQ(seen.last_state["session"], kept["session"]);
}

TEST_F(AcpRun, ACancelEndsWithWhatWasSaid) {
  Seen seen;
  const fs::path pidfile = tmp / "agent.pid";
  WorkerJob job = seen.job(project, "@hang " + pidfile.string() + ";");
  // Taken before the job is moved into run. Cancelling this copy must reach the token inside the
  // job.
  vok_os::sync::CancelToken cancel = job.cancel;
  std::jthread canceller([&] {
    // The agent has written its process id by now, so the cancel arrives in the middle of the turn
    // and not before it.
    if (wait_pid(pidfile) > 0) cancel.cancel();
  });
  auto run = codex().run(std::move(job));
  // Unlike a killed agent, a cancelled run is a success: `stopped` is set and the text received so
  // far is the answer.
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_TRUE(run->stopped);
  EXPECT_EQ(run->answer, "Working on it.");
}

TEST_F(AcpRun, EndsTheGroupAndRefusesUncheckedVersions) {
  Seen seen;
  const fs::path pidfile = tmp / "child.pid";
  auto run = codex().run(seen.job(project, "@spawn " + pidfile.string() + ";"));
  ASSERT_TRUE(run.has_value()) << run.error().message();
  const pid_t child = wait_pid(pidfile);
  ASSERT_GT(child, 0);
  // The child was started by the agent, not by the client, so it ends only if the whole group is
  // ended. One that is killed but not yet reaped is a zombie, which `running` counts as ended.
  EXPECT_FALSE(running(child));

  vok_acp::Entry newer = entry;
  // The version named in the refusal below comes from this argument.
  newer.args = {"0.230.0"};
  auto refused = vok_acp::client::Acp(agent, newer).run(seen.job(project, "x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Codex is not used: VOK was not checked with this version of its connector (codex-acp "
            "0.230.0; checked: 0.16), and its changes could skip VOK's questions");

  auto missing = codex().run(seen.job(tmp / "no-such-folder", "x"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("Codex did not start: "))
      << missing.error().message();
}

// A kept record is plain JSON and may hold anything, so stop_left must check the group before it
// signals. Group 1 is the worst case: negated for kill it becomes -1, which means every process
// the user may signal.
TEST_F(AcpRun, StopLeftKillsOnlyTheConnectorsGroup) {
  auto acp = codex();
  // Junk records do nothing.
  for (const char* junk :
       {R"({"group":1})", R"({"group":"123"})", R"({})", R"([])", R"({"group":-5})"})
    acp.stop_left(*json::parse(junk));

  const auto start = [&](std::vector<std::string> args) {
    auto command = vok_os::process::command(args[0]);
    command.args(std::vector<std::string>(args.begin() + 1, args.end()))
        .streams({.input = vok_os::process::Stdio::null, .output = vok_os::process::Stdio::null});
    return command.spawn();
  };
  // A record can outlive its run, and the system may have given its number to some other program
  // by then. The sleep plays that program: its group is alive but is not the connector's.
  auto other = start({"/bin/sleep", "600"});
  auto left = start({agent.string()});
  ASSERT_TRUE(other && left);
  vok_os::process::Tree other_group(*other);
  vok_os::process::Tree left_group(*left);
  json::Value record = json::Value::object();
  record["group"] = *other->id();
  acp.stop_left(record);
  EXPECT_TRUE(running(*other->id()));
  record["group"] = *left->id();
  acp.stop_left(record);
  auto ended = left->wait(vok_os::sync::CancelToken::never());
  ASSERT_TRUE(ended.has_value());
  // Death by SIGKILL shows that stop_left ended the agent and that it did not exit by itself.
  EXPECT_EQ(ended->signal(), std::optional<int>(SIGKILL));
}

}  // namespace

namespace {

TEST(CatalogCheck, AConnectorThatHangsIsTimedOut) {
  vok_test::TempDir tmp;
  vok_test::EnvGuard env{"VOK_GROK_ACP"};
  env.set("VOK_GROK_ACP", tmp.write("grok", "#!/bin/sh\nexec sleep 60\n", 0755).string());
  const auto started = std::chrono::steady_clock::now();
  const auto offer = vok_acp::Catalog(vok_acp::entries_at(tmp / "workers")).offers()[2];
  EXPECT_EQ(offer.state, vok_orchestrate::core::worker::WorkerState::timed_out);
  EXPECT_EQ(offer.action->label, "Check again");
  // Far below the 60 seconds of the sleep, so it is the check's own limit that ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
}

}  // namespace
