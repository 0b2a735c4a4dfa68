// A task turn on an external program: worker specs and the catalog, the folder lock, the
// snapshot, the run state, the booking of time and cost, the outcome, and the record of what
// the program wrote, against a fake program that writes files in the task's workspace.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents_fixture.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/turns.hpp"
#include "vok_orchestrate/core/worker.hpp"
#include "vok_orchestrate/core/worker_turn.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/invocations.hpp"
#include "vok_store/projects.hpp"
#include "vok_test/temp_dir.hpp"
#include "worker_fixture.hpp"

namespace vok_orchestrate::testing {
namespace {

namespace fs = std::filesystem;
namespace json = vok_core::json;
using core::Attempt;
using HE = vok_runtime::events::HarnessEvent;

// An approver that says no.
class WorkerTurnDeny final : public vok_runtime::approval::Approver {
 public:
  // No test here has a program ask for approval, so this answer never decides a result. The gate
  // test compares gate pointers and only needs the core to have one.
  std::optional<vok_runtime::approval::ApprovalDecision> decide(
      const vok_runtime::approval::ApprovalRequest&, const vok_os::sync::CancelToken&) override {
    return vok_runtime::approval::ApprovalDecision::Deny;
  }
};

// Missing parent folders are made first, so a test can name a nested path such as src/new.md. An
// existing file is truncated, so a second write replaces it. The stream closes on return, so a
// snapshot or comparison made afterwards reads the whole content.
void worker_turn_write(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

// A core of project "p" with the fake catalog and an agent "coder" on the program
// "agent:fake:m1"; `with_gate` gives the core an approval gate.
struct WorkerTurnCore {
  // Members are destroyed in reverse order, so this struct lets go of its core handle before the
  // program, the driver and the folder that holds the store.
  CoreFolder folder;
  TestDriver driver;
  // One object is shared by the catalog, by `turn()` and by the test itself, so what a test gives
  // to `set` is what runs, and `job_list` and `left_list` show what that same program saw.
  std::shared_ptr<FakeProgram> program = std::make_shared<FakeProgram>();
  core::Handle core;
  fs::path workspace;

  explicit WorkerTurnCore(bool with_gate = false) {
    // `engine` comes from `folder`, so the core and the checks on `folder.store` look at the same
    // stored data.
    core::CoreSettings settings{.engine = folder.engine,
                                .project = "p",
                                .driver = driver.driver(),
                                .models = std::make_shared<AgentsResolver>()};
    // The catalog must be in the settings before they are moved into `make`: the agent spawned
    // below has the model "agent:fake:m1", and an agent whose program the catalog does not know is
    // refused.
    settings.workers = std::make_shared<FakeCatalog>(program);
    if (with_gate)
      settings.gate =
          std::make_shared<vok_runtime::approval::ApprovalGate>(std::make_shared<WorkerTurnDeny>());
    auto made = core::Inner::make(std::move(settings));
    // Failures in this constructor are reported with EXPECT, because gtest's ASSERT macros return
    // from the enclosing function with a value, which a constructor does not allow.
    EXPECT_TRUE(made) << made.error().message();
    core = std::move(*made);
    auto agent = core->agents().spawn_record(spec::AgentSpec("coder").with_model("agent:fake:m1"),
                                             {}, {}, {}, {});
    EXPECT_TRUE(agent) << agent.error().message();
    // The folder is worked out from the agent's scope, the same scope that `turn()` passes on.
    // Tests can therefore prepare files here before a run and expect the program's job to name
    // this very path.
    auto dir = vok_runtime::workspace::workspace_dir(*folder.store, agent->scope);
    EXPECT_TRUE(dir) << dir.error().message();
    workspace = *dir;
  }

  // A stored running task of "coder" with its runtime entry.
  void task(const std::string& id) {
    record::TaskRecord t = core_task(id);
    t.owner = "coder";
    t.state = record::TaskState::Running;
    t.started_ms = 1;
    // The task goes into the store as well as into the core, because tests read it back from both
    // sides: `folder.stored` for the saved record and `tasks().task` for the live one.
    folder.save(t);
    EXPECT_TRUE(core->tasks().add_task(t));
  }
  // The cancel token is fetched by task id, so `tasks().stop(id, ...)` reaches a turn built here,
  // both while it waits for the folder and while the program runs. Call `task(id)` first, so that
  // the core knows the task.
  core::WorkerTurn turn(const std::string& id) {
    return core::WorkerTurn{.task = id,
                            .agent = "coder",
                            .worker = program,
                            .label = "agent:fake:m1",
                            .scope = *core->agents().scope_of("coder"),
                            .brief = "Write the report.",
                            .cancel = core->tasks().cancel_token(id).sync(),
                            .steering = {},
                            .thread = std::nullopt,
                            .acts_alone = true};
  }
  // Blocks the calling thread until the turn ends. After an answer the workspace stays locked
  // until `record_work`, so a second task of "coder" must run on a thread of its own or the test
  // would wait on itself.
  Attempt run(const std::string& id) { return core::run_worker_turn(*core, turn(id)); }
  // Empty means that no state is kept for the task. A store error also returns empty, but it has
  // failed the test by then, so the two cannot be confused.
  std::optional<json::Value> run_state(const std::string& id) const {
    auto got = folder.store->records().get(core::kWorkerRecordKind, id);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::nullopt;
  }
  // Returns only the calls that `record_work` books for a program's file changes; other actions of
  // the same scope are left out. A failed listing fails the test and counts as an empty list.
  std::vector<vok_core::Invocation> files_calls() const {
    auto listed = folder.store->invocations().list(*core->agents().scope_of("coder"));
    EXPECT_TRUE(listed) << listed.error().message();
    std::vector<vok_core::Invocation> out;
    for (auto& call : listed ? *listed : std::vector<vok_core::Invocation>{})
      if (call.action == "program.files") out.push_back(call);
    return out;
  }
  // The path is spelled out instead of being asked of `core::work_folder`, so a change in the
  // folder layout makes these tests fail.
  fs::path work(const std::string& id) const { return folder.dir.path() / "work" / id; }
};

TEST(WorkerSpec, ReadsTheProgramAndItsModel) {
  using core::worker::Spec;
  // The program's name ends at the first colon after "agent:", and all the rest is the model, so
  // "opus:1m" keeps its own colon. An empty model counts as none, but an empty program name gives
  // no spec at all, and the prefix must be in lower case.
  const std::vector<std::pair<std::string, std::optional<Spec>>> cases = {
      {"agent:codex", Spec{"codex", std::nullopt}},
      {"agent:codex:o3", Spec{"codex", "o3"}},
      {"agent:codex:", Spec{"codex", std::nullopt}},
      {"agent:claude-code:opus:1m", Spec{"claude-code", "opus:1m"}},
      {"agent:", std::nullopt},
      {"agent::m", std::nullopt},
      {"agent", std::nullopt},
      {"AGENT:codex", std::nullopt},
      {"anthropic:claude", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(core::worker::parse_spec(text), want) << text;
}

TEST(WorkerFor, FindsTheProgramOrSaysWhyNot) {
  WorkerTurnCore c;
  // There are three results to tell apart: a refusal with its message, success with a program, and
  // success with a null pointer for a model that names no program. `found` matters only where
  // `refusal` is empty.
  struct Case {
    std::optional<std::string> model;
    bool found;
    std::string refusal;  // empty: none
  };
  // The two refusals come from different places. For "nobody" the catalog returns null, and the
  // message is built around the whole spec; for "broken" the catalog's own error is passed on
  // unchanged.
  const std::vector<Case> cases = {
      {std::nullopt, false, ""},
      {"anthropic:claude", false, ""},
      {"agent:fake", true, ""},
      {"agent:fake:m2", true, ""},
      {"agent:nobody", false, "`agent:nobody` names nothing this app can run"},
      {"agent:broken:x", false, "the program is not installed"},
  };
  for (const Case& k : cases) {
    auto got = c.core->owners().worker_for(k.model);
    if (!k.refusal.empty()) {
      ASSERT_FALSE(got) << k.model.value_or("none");
      EXPECT_EQ(got.error().message(), k.refusal);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // A null worker is still a success here, so the pointer must be checked separately from the
    // `expected` around it.
    EXPECT_EQ(*got != nullptr, k.found) << k.model.value_or("none");
  }

  // Without a catalog no program can run.
  AgentsCore bare;
  auto refused = bare.core->owners().worker_for("agent:fake");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "`agent:fake` names nothing this app can run");
  // A missing catalog refuses only specs that name a program; a plain model still succeeds with a
  // null worker.
  EXPECT_EQ(*bare.core->owners().worker_for("anthropic:claude"), nullptr);
}

TEST(WorkerFor, AnAgentOnAProgramKeepsItsWorkerAndShowsItsSpec) {
  WorkerTurnCore c;
  const auto agent = c.core->agents().agent("coder");
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->model, "agent:fake:m1");
  // The account shown is the text that the program returns from `name()`, not its catalog id
  // "fake".
  EXPECT_EQ(agent->account, "Fake Program");
  {
    // `state` holds the lock on the live data for as long as it exists. The inner block gives it
    // back before the core is called again below.
    auto state = c.core->live().lock();
    EXPECT_EQ(state->agents.at("coder").worker, c.program);
  }
  // A program the catalog does not know makes no agent.
  auto refused = c.core->agents().spawn_record(spec::AgentSpec("ghost").with_model("agent:nobody"),
                                               {}, {}, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "`agent:nobody` names nothing this app can run");
  EXPECT_FALSE(c.core->agents().agent("ghost"));
}

TEST(WorkerTurn, RunsTheProgramWithTheBriefAndBooksItsCost) {
  WorkerTurnCore c;
  c.task("t-1");
  // This program uses each way to report back: state to keep, events while it runs, and an answer
  // with a cost at the end. The checks below follow each of them to where it is stored.
  c.program->set([](WorkerJob& job) -> std::expected<WorkerRun, core::worker::WorkerError> {
    job.keep_state(json::Value{{"session", "s-9"}});
    // The call and its result share the id "c1", and the turn folds them into one tool call: the
    // list below has a single entry, which already carries `ok` from the result.
    job.on_event(HE{HE::ToolCall{"c1", "files.write", json::Value::object()}});
    HE::ToolResult result;
    result.id = "c1";
    result.action = "files.write";
    result.ok = true;
    result.summary = "wrote notes.md";
    job.on_event(HE{result});
    // Written without any event, so the turn books nothing for it: the task still has one tool
    // call afterwards. Such files are found later, when `record_work` compares the folder with the
    // snapshot.
    worker_turn_write(job.workspace / "notes.md", "# notes\n");
    return WorkerRun{.answer = "The report is written.", .stopped = false, .cost_micro_usd = 1500};
  });

  const Attempt got = c.run("t-1");
  ASSERT_TRUE(std::holds_alternative<core::attempt::Answered>(got));
  EXPECT_EQ(std::get<core::attempt::Answered>(got).answer, "The report is written.");

  const auto jobs = c.program->job_list();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].task, "Write the report.");
  EXPECT_EQ(jobs[0].workspace, c.workspace);
  // Only the part of "agent:fake:m1" after the program's name reaches the program.
  EXPECT_EQ(jobs[0].model, "m1");
  EXPECT_FALSE(jobs[0].state);
  EXPECT_FALSE(jobs[0].gate);  // the core has no gate
  EXPECT_TRUE(jobs[0].acts_alone);

  const auto task = c.core->tasks().task("t-1");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->usage.cost_micro_usd, 1500u);
  ASSERT_EQ(task->tool_calls.size(), 1u);
  EXPECT_EQ(task->tool_calls[0].action, "files.write");
  EXPECT_EQ(task->tool_calls[0].ok, true);
  // The kept state and the snapshot both outlive the answer. `record_work` still needs them, the
  // snapshot to find what changed and the state for `stop_left`, and it removes them when it is
  // done.
  EXPECT_EQ(c.run_state("t-1"), (json::Value{{"session", "s-9"}}));
  EXPECT_TRUE(fs::is_regular_file(c.work("t-1") / "before.json"));
  // The folder stays taken until the task's work is recorded.
  EXPECT_FALSE(c.core->owners().folder_locks().lock_of(c.workspace)->try_lock());
  // The lock is parked under the task's id, not tied to the call that took it, so `record_work`,
  // which is given only the id, can release it later.
  EXPECT_TRUE(c.core->owners().folder_locks().parked("t-1"));
}

TEST(WorkerTurn, ARunWithAGateAsksOnBehalfOfTheTask) {
  WorkerTurnCore c(/*with_gate=*/true);
  c.task("t-1");
  // Starts as false, so the test also fails if the program is never run.
  bool own_gate = false;
  c.program->set([&](WorkerJob& job) -> std::expected<WorkerRun, core::worker::WorkerError> {
    // The task's own gate, not the core's.
    own_gate = job.gate && job.gate != c.core->turns().approval_gate();
    return WorkerRun{"done"};
  });
  EXPECT_TRUE(std::holds_alternative<core::attempt::Answered>(c.run("t-1")));
  EXPECT_TRUE(own_gate);
}

// How a run's end becomes the attempt's outcome, and what it books.
TEST(WorkerTurn, TheRunsEndDecidesTheOutcome) {
  struct Case {
    std::string name;
    std::expected<WorkerRun, core::worker::WorkerError> run;
    bool cancel_first;
    std::string outcome;  // "answered", "retry", "stopped"
    std::string text;
    std::uint64_t cost;
  };
  // Each cost is the 100 already on the task plus what the run reports: 100 + 40 = 140, and no
  // reported cost leaves 100. A stopped run still pays, 100 + 5 = 105. The last case must stay at
  // the largest count, where plain unsigned addition would wrap round to 99.
  const std::vector<Case> cases = {
      {"answer with cost", WorkerRun{"ok", false, 40}, false, "answered", "ok", 140},
      {"answer without cost", WorkerRun{"ok", false, std::nullopt}, false, "answered", "ok", 100},
      {"error", std::unexpected(core::worker::WorkerError::failed("the program crashed")), false,
       "retry", "the program crashed", 100},
      {"error after a cancel", std::unexpected(core::worker::WorkerError::failed("killed")), true,
       "stopped", "", 100},
      {"stopped early", WorkerRun{"half", true, 5}, false, "stopped", "", 105},
      {"a cost past the largest count", WorkerRun{"ok", false, UINT64_MAX}, false, "answered", "ok",
       UINT64_MAX},
  };
  for (const Case& k : cases) {
    // Each case gets its own core, so no cost, cancel or parked folder carries over from the one
    // before.
    WorkerTurnCore c;
    record::TaskRecord t = core_task("t-1");
    t.owner = "coder";
    t.usage.cost_micro_usd = 100;
    c.folder.save(t);
    ASSERT_TRUE(c.core->tasks().add_task(t));
    c.program->set([&](WorkerJob&) {
      // The cancel comes from inside the run, so the turn is already under way. The error that
      // follows must then count as the result of the cancel and not as a reason to retry.
      if (k.cancel_first) c.core->tasks().stop("t-1", core::stop::Cancel{});
      // The run lasts at least this long, so its time shows on the task.
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      return k.run;
    });
    const Attempt got = c.run("t-1");
    if (k.outcome == "answered") {
      ASSERT_TRUE(std::holds_alternative<core::attempt::Answered>(got)) << k.name;
      EXPECT_EQ(std::get<core::attempt::Answered>(got).answer, k.text) << k.name;
    } else if (k.outcome == "retry") {
      ASSERT_TRUE(std::holds_alternative<core::attempt::Retry>(got)) << k.name;
      EXPECT_EQ(std::get<core::attempt::Retry>(got).error, k.text) << k.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<core::attempt::Stopped>(got)) << k.name;
      // The "stopped early" case ends here too, although nobody cancelled the task: a run that
      // reports itself as stopped is treated as a cancel, and its partial answer "half" is
      // dropped.
      EXPECT_TRUE(
          std::holds_alternative<core::stop::Cancel>(std::get<core::attempt::Stopped>(got).stop))
          << k.name;
    }
    EXPECT_EQ(c.core->tasks().task("t-1")->usage.cost_micro_usd, k.cost) << k.name;
    // The same amount must be in the store, not only in the live task. Cost and time are booked
    // for every outcome in the table, including errors and stops.
    EXPECT_EQ(c.folder.stored("t-1")->usage.cost_micro_usd, k.cost) << k.name;
    EXPECT_GE(c.folder.stored("t-1")->run_ms, 3u) << k.name;
  }
}

TEST(WorkerTurn, AProgramsLongErrorIsClipped) {
  WorkerTurnCore c;
  c.task("t-1");
  c.program->set([](WorkerJob&) -> std::expected<WorkerRun, core::worker::WorkerError> {
    // The error is 1 MiB long, while the retry may carry about 4 KiB of it. The bound checked
    // below leaves a little room over 4096 and does not fix the exact length.
    return std::unexpected(core::worker::WorkerError::failed(std::string(1 << 20, 'x')));
  });
  const Attempt got = c.run("t-1");
  ASSERT_TRUE(std::holds_alternative<core::attempt::Retry>(got));
  EXPECT_LE(std::get<core::attempt::Retry>(got).error.size(), 4100u);
}

TEST(WorkerTurn, ARetryKeepsItsFolderAndSnapshotAndHandsOnWhatTheLastRunLeft) {
  WorkerTurnCore c;
  c.task("t-1");
  worker_turn_write(c.workspace / "a.txt", "first");
  c.program->set([](WorkerJob& job) -> std::expected<WorkerRun, core::worker::WorkerError> {
    // The number shows whether a state was handed in: the first run gets none and keeps 1, the
    // second is given that state and keeps 2.
    job.keep_state(json::Value{{"run", job.state ? 2 : 1}});
    return std::unexpected(core::worker::WorkerError::failed("busy"));
  });
  ASSERT_TRUE(std::holds_alternative<core::attempt::Retry>(c.run("t-1")));
  const auto manifest = c.work("t-1") / "before.json";
  const auto written = fs::last_write_time(manifest);
  const std::string snapshot = vok_test::read_file(manifest);

  // Changed between the attempts: the snapshot of the first attempt still stands.
  worker_turn_write(c.workspace / "a.txt", "second version");
  // This second run is on the same thread while the folder is still taken by the first. It gets
  // through only because a task takes up its own parked folder again instead of waiting for it.
  ASSERT_TRUE(std::holds_alternative<core::attempt::Retry>(c.run("t-1")));
  EXPECT_EQ(vok_test::read_file(manifest), snapshot);
  // Equal content alone would not reveal a snapshot that was rewritten with the same bytes, so the
  // time of the last write is compared as well.
  EXPECT_EQ(fs::last_write_time(manifest), written);

  const auto jobs = c.program->job_list();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_FALSE(jobs[0].state);
  EXPECT_EQ(jobs[1].state, (json::Value{{"run", 1}}));
  // What the first run left was stopped before the second began.
  EXPECT_EQ(c.program->left_list(), (std::vector<json::Value>{json::Value{{"run", 1}}}));
  EXPECT_EQ(c.run_state("t-1"), (json::Value{{"run", 2}}));
}

TEST(WorkerTurn, ATaskOfTheSameFolderWaitsUntilTheFirstTasksWorkIsRecorded) {
  WorkerTurnCore c;
  c.task("t-1");
  c.task("t-2");
  // t-1 has answered but is not recorded, so it still holds the workspace that t-2 and t-3 need.
  ASSERT_TRUE(std::holds_alternative<core::attempt::Answered>(c.run("t-1")));

  // t-2 waits for the folder; a cancel ends the wait and the program never ran for it.
  std::thread waiting([&] {
    const Attempt got = c.run("t-2");
    EXPECT_TRUE(std::holds_alternative<core::attempt::Stopped>(got));
  });
  // The stop may arrive before t-2 starts to wait or during the wait. The test expects Stopped in
  // both orders, so it needs no pause between the two threads.
  c.core->tasks().stop("t-2", core::stop::Cancel{});
  waiting.join();
  EXPECT_EQ(c.program->job_list().size(), 1u);
  EXPECT_FALSE(c.core->owners().folder_locks().parked("t-2"));

  // Another task waits until t-1's work is recorded, and then runs.
  c.task("t-3");
  // Atomic because the program may set it on another thread while this one is in `record_work`.
  std::atomic<bool> first_recorded{false};
  c.program->set([&](WorkerJob&) -> std::expected<WorkerRun, core::worker::WorkerError> {
    // `record_work` must remove t-1's work folder before it gives the workspace back. If it
    // released the lock first, t-3 could start while the folder was still there, and this would be
    // false.
    first_recorded = !fs::exists(c.work("t-1"));
    return WorkerRun{"second"};
  });
  std::thread second([&] {
    const Attempt got = c.run("t-3");
    EXPECT_TRUE(std::holds_alternative<core::attempt::Answered>(got));
  });
  core::record_work(*c.core, "t-1");
  second.join();
  EXPECT_TRUE(first_recorded);
  EXPECT_EQ(c.program->job_list().size(), 2u);
}

TEST(WorkerTurn, AnUnusableTaskIdNamesNoWorkFolder) {
  WorkerTurnCore c;
  // Besides path parts such as ".." and "a/b", a space, a dot, an underscore and a letter outside
  // ASCII are refused too. The id ends up as a folder name that is later removed, so the rule is
  // strict.
  for (const std::string& id :
       std::vector<std::string>{"", "..", "../t-1", "a/b", "t 1", "t.1", "t_1", "t-\xc3\xa9"}) {
    auto got = core::work_folder(c.folder.dir.path(), id);
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error(),
              core::worker::WorkerError(core::worker::WorkerError::Kind::folder,
                                        "the task id `" + id + "` cannot name a work folder"));
  }
  // One character over the limit. The message quotes only the first 128 characters, so an overlong
  // id does not make an overlong error.
  auto long_id = core::work_folder(c.folder.dir.path(), std::string(129, 'a'));
  ASSERT_FALSE(long_id);
  EXPECT_EQ(long_id.error().message(),
            "the task id `" + std::string(128, 'a') + "` cannot name a work folder");
  EXPECT_EQ(*core::work_folder(c.folder.dir.path(), "t-1aB"),
            c.folder.dir.path() / "work" / "t-1aB");

  // Such a task's turn is retried without touching any folder, and its record removes none.
  record::TaskRecord t = core_task("../x");
  t.owner = "coder";
  ASSERT_TRUE(c.core->tasks().add_task(t));
  const Attempt got = c.run("../x");
  ASSERT_TRUE(std::holds_alternative<core::attempt::Retry>(got));
  EXPECT_EQ(std::get<core::attempt::Retry>(got).error,
            "the task id `../x` cannot name a work folder");
  EXPECT_TRUE(c.program->job_list().empty());
  // "work/../x" would lead to this folder next to "work". The file in it shows that `record_work`
  // does not follow such an id when it cleans up.
  worker_turn_write(c.folder.dir.path() / "x" / "keep.txt", "keep");
  core::record_work(*c.core, "../x");
  EXPECT_TRUE(fs::exists(c.folder.dir.path() / "x" / "keep.txt"));
  // The refused turn must not leave the workspace taken, or the agent's next task would wait for
  // it.
  EXPECT_TRUE(c.core->owners().folder_locks().lock_of(c.workspace)->try_lock());
}

TEST(WorkerTurn, AWorkspaceThatCannotBeFoundIsRetried) {
  WorkerTurnCore c;
  c.task("t-1");
  core::WorkerTurn turn = c.turn("t-1");
  // A scope that leads to no workspace makes the turn end before any folder is locked, so nothing
  // is parked and the program never sees a job.
  turn.scope = "../elsewhere";
  const Attempt got = core::run_worker_turn(*c.core, turn);
  ASSERT_TRUE(std::holds_alternative<core::attempt::Retry>(got));
  EXPECT_FALSE(std::get<core::attempt::Retry>(got).error.empty());
  EXPECT_TRUE(c.program->job_list().empty());
  EXPECT_FALSE(c.core->owners().folder_locks().parked("t-1"));
}

TEST(RecordWork, ATaskThatIsGoneOnlyGivesItsFolderBack) {
  WorkerTurnCore c;
  c.task("t-1");
  c.program->set([](WorkerJob& job) -> std::expected<WorkerRun, core::worker::WorkerError> {
    job.keep_state(json::Value{{"x", 1}});
    worker_turn_write(job.workspace / "new.txt", "new");
    return WorkerRun{"done"};
  });
  ASSERT_TRUE(std::holds_alternative<core::attempt::Answered>(c.run("t-1")));
  {
    auto state = c.core->live().lock();
    // Removes only the live entry, between the answer and the recording. The lock on the live data
    // ends with this block, before `record_work` starts.
    state->tasks.erase("t-1");
  }
  core::record_work(*c.core, "t-1");
  // Without its task nothing is booked, and the kept state and snapshot stay where they are. The
  // folder lock is the one thing that must still be released, because other tasks of the same
  // workspace depend on it.
  EXPECT_TRUE(c.files_calls().empty());
  EXPECT_TRUE(c.run_state("t-1"));
  EXPECT_TRUE(fs::exists(c.work("t-1") / "before.json"));
  EXPECT_TRUE(c.core->owners().folder_locks().lock_of(c.workspace)->try_lock());
}

TEST(WorkSummary, CountsWhatWasWrittenAndRemoved) {
  // A single kind of change is spelled with "file" or "files" to match its count; when both kinds
  // occur the noun is dropped. Zero and zero is not listed, since a run that changed nothing gets
  // no record.
  const std::vector<std::tuple<std::size_t, std::size_t, std::string>> cases = {
      {1, 0, "wrote 1 file"},    {2, 0, "wrote 2 files"},      {0, 1, "removed 1 file"},
      {0, 3, "removed 3 files"}, {2, 1, "wrote 2, removed 1"}, {1, 1, "wrote 1, removed 1"},
  };
  for (const auto& [w, r, text] : cases) EXPECT_EQ(core::work_summary(w, r), text);
}

TEST(RecordWork, RecordsWhatTheProgramWroteAndRemovedAndCleansUp) {
  WorkerTurnCore c;
  c.task("t-1");
  // Both files are there before the run and so belong to the snapshot. One is then removed and the
  // other changed, while src/new.md is new, which covers the three kinds of change.
  worker_turn_write(c.workspace / "old.txt", "old");
  worker_turn_write(c.workspace / "keep.txt", "before");
  c.program->set([](WorkerJob& job) -> std::expected<WorkerRun, core::worker::WorkerError> {
    job.keep_state(json::Value{{"left", true}});
    worker_turn_write(job.workspace / "src" / "new.md", "new file");
    worker_turn_write(job.workspace / "keep.txt", "after");
    fs::remove(job.workspace / "old.txt");
    return WorkerRun{"done"};
  });
  ASSERT_TRUE(std::holds_alternative<core::attempt::Answered>(c.run("t-1")));
  // Subscribed before the recording, so that the event for the produced files reaches this feed.
  auto feed = c.core->events().subscribe();

  core::record_work(*c.core, "t-1");

  const auto calls = c.files_calls();
  ASSERT_EQ(calls.size(), 1u);
  const vok_core::Invocation& call = calls[0];
  EXPECT_EQ(call.input, (json::Value{{"task", "t-1"}, {"agent", "coder"}}));
  // Paths are relative to the workspace and use forward slashes. Changed and new files both count
  // as written; only the undo copies checked further down tell them apart.
  EXPECT_EQ(call.output, (json::Value{{"written", {"keep.txt", "src/new.md"}},
                                      {"removed", {"old.txt"}},
                                      {"no_copy", json::Value::array()}}));
  EXPECT_EQ(call.risk, vok_core::RiskTier::Mutate);

  const auto task = c.core->tasks().task("t-1");
  ASSERT_TRUE(task);
  ASSERT_EQ(task->tool_calls.size(), 1u);
  // The tool call's id is built from the invocation's id, so the entry on the task and the stored
  // call can be matched in both directions.
  EXPECT_EQ(task->tool_calls[0].id, "work-" + call.id.str());
  EXPECT_EQ(task->tool_calls[0].action, "program.files");
  EXPECT_EQ(task->tool_calls[0].summary, "wrote 2, removed 1");
  EXPECT_EQ(task->tool_calls[0].invocation, call.id.str());
  // The two written files are the task's outputs; the pre-change copies are not.
  std::set<std::string> outputs;
  for (const auto& out : task->outputs) outputs.insert(out.name);
  // An output is named by its file name alone, so src/new.md appears as "new.md", while the call's
  // own output keeps the full relative path.
  EXPECT_EQ(outputs, (std::set<std::string>{"keep.txt", "new.md"}));
  const auto produced = testing::next_event<event::kind::ArtifactProduced>(feed);
  EXPECT_TRUE(produced);
  // Undo copies of the changed and removed files were kept with the call.
  std::set<std::string> befores;
  for (const auto& id : call.produced) {
    auto artifact =
        c.folder.store->projects().resolve_artifact(*c.core->agents().scope_of("coder"), id.str());
    // Two checks in one: the lookup did not fail, and it found an artifact.
    ASSERT_TRUE(artifact && *artifact);
    const json::Value& meta = (*artifact)->meta;
    // `produced` mixes new contents with undo copies, and only the copies carry "before" in their
    // meta. new.md has none, as there was nothing to copy before the run.
    if (meta.contains("before")) befores.insert(meta["path"].get<std::string>());
  }
  EXPECT_EQ(befores, (std::set<std::string>{"keep.txt", "old.txt"}));

  EXPECT_FALSE(c.run_state("t-1"));
  EXPECT_FALSE(fs::exists(c.work("t-1")));
  // The last kept state is handed to `stop_left` once, so that whatever the program left running
  // can be ended before its record is deleted.
  EXPECT_EQ(c.program->left_list(), (std::vector<json::Value>{json::Value{{"left", true}}}));
  EXPECT_FALSE(c.core->owners().folder_locks().parked("t-1"));
  EXPECT_TRUE(c.core->owners().folder_locks().lock_of(c.workspace)->try_lock());
}

TEST(RecordWork, AProgramThatChangedNothingLeavesNoRecordButIsCleanedUp) {
  WorkerTurnCore c;
  c.task("t-1");
  worker_turn_write(c.workspace / "same.txt", "same");
  c.program->set([](WorkerJob& job) -> std::expected<WorkerRun, core::worker::WorkerError> {
    // State is kept even though no file changes, to show that the clean-up does not depend on
    // there being something to record.
    job.keep_state(json::Value{{"x", 1}});
    return WorkerRun{"nothing to do"};
  });
  ASSERT_TRUE(std::holds_alternative<core::attempt::Answered>(c.run("t-1")));
  core::record_work(*c.core, "t-1");
  EXPECT_TRUE(c.files_calls().empty());
  EXPECT_TRUE(c.core->tasks().task("t-1")->tool_calls.empty());
  EXPECT_FALSE(c.run_state("t-1"));
  EXPECT_FALSE(fs::exists(c.work("t-1")));
  EXPECT_TRUE(c.core->owners().folder_locks().lock_of(c.workspace)->try_lock());
}

TEST(RecordWork, ListsEveryWrittenFileButKeepsOnlyTheFirstFifty) {
  WorkerTurnCore c;
  c.task("t-1");
  c.program->set([](WorkerJob& job) -> std::expected<WorkerRun, core::worker::WorkerError> {
    for (int i = 0; i < 60; ++i)
      worker_turn_write(job.workspace / fmt::format("f{:02}.txt", i), fmt::format("file {}", i));
    return WorkerRun{"done"};
  });
  ASSERT_TRUE(std::holds_alternative<core::attempt::Answered>(c.run("t-1")));
  core::record_work(*c.core, "t-1");
  const auto calls = c.files_calls();
  ASSERT_EQ(calls.size(), 1u);
  // All 60 names are listed, but the contents of only 50 are stored. These files are new and need
  // no undo copies, so `produced` holds exactly the 50 outputs.
  EXPECT_EQ((*calls[0].output)["written"].size(), 60u);
  EXPECT_EQ(calls[0].produced.size(), 50u);
  EXPECT_EQ(c.core->tasks().task("t-1")->outputs.size(), 50u);
  EXPECT_EQ(c.core->tasks().task("t-1")->tool_calls[0].summary, "wrote 60 files");
}

// A file of `size` bytes that begins with its own name and is zeros after it, without blocks
// on the disk for the zeros.
void worker_turn_sparse(const fs::path& file, std::uintmax_t size) {
  // The name at the start gives every file different bytes, even where sizes are equal. Growing
  // the file afterwards fills the rest with zeros.
  worker_turn_write(file, file.filename().string());
  fs::resize_file(file, size);
}

TEST(RecordWork, WhatOneRunKeepsIsBoundedPerFileAndInAll) {
  WorkerTurnCore c;
  c.task("t-1");
  const std::uintmax_t mib = 1024 * 1024;
  c.program->set([&](WorkerJob& job) -> std::expected<WorkerRun, core::worker::WorkerError> {
    // One byte over 25 MiB, so it is listed but not kept. It must not use up the total either: the
    // four files after it are exactly 25 MiB each and fill the 100 MiB to the last byte, which
    // leaves no room for even the 23 bytes of c-small.txt.
    worker_turn_sparse(job.workspace / "a-too-big.bin", 25 * mib + 1);
    for (const char* name : {"b1.bin", "b2.bin", "b3.bin", "b4.bin"})
      worker_turn_sparse(job.workspace / name, 25 * mib);
    worker_turn_write(job.workspace / "c-small.txt", "one byte more than fits");
    return WorkerRun{"done"};
  });
  ASSERT_TRUE(std::holds_alternative<core::attempt::Answered>(c.run("t-1")));
  core::record_work(*c.core, "t-1");
  const auto calls = c.files_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ((*calls[0].output)["written"].size(), 6u);
  const auto task = c.core->tasks().task("t-1");
  ASSERT_TRUE(task);
  std::set<std::string> kept;
  for (const auto& out : task->outputs) kept.insert(out.name);
  EXPECT_EQ(kept, (std::set<std::string>{"b1.bin", "b2.bin", "b3.bin", "b4.bin"}));
}

TEST(RecordWork, LinksAreNeitherFollowedNorKept) {
  WorkerTurnCore c;
  c.task("t-1");
  const fs::path outside = c.folder.dir.path() / "outside";
  worker_turn_write(outside / "secret.txt", "the secret");
  c.program->set([&](WorkerJob& job) -> std::expected<WorkerRun, core::worker::WorkerError> {
    // One link to a file and one to a folder. If either were followed, the content of secret.txt
    // would end up among the task's outputs.
    fs::create_symlink(outside / "secret.txt", job.workspace / "leak.txt");
    fs::create_directory_symlink(outside, job.workspace / "out");
    worker_turn_write(job.workspace / "real.txt", "real");
    return WorkerRun{"done"};
  });
  ASSERT_TRUE(std::holds_alternative<core::attempt::Answered>(c.run("t-1")));
  core::record_work(*c.core, "t-1");
  const auto calls = c.files_calls();
  ASSERT_EQ(calls.size(), 1u);
  // Neither link is listed, nor is any path below "out"; the real file written beside them still
  // is.
  EXPECT_EQ((*calls[0].output)["written"], (json::Value{"real.txt"}));
  const auto outputs = c.core->tasks().task("t-1")->outputs;
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].name, "real.txt");
  EXPECT_TRUE(fs::exists(outside / "secret.txt"));
}

TEST(RecordWork, TheWorkFolderIsRemovedOnlyBelowTheStoresOwnWorkFolder) {
  WorkerTurnCore c;
  c.task("t-1");
  ASSERT_TRUE(std::holds_alternative<core::attempt::Answered>(c.run("t-1")));
  // The store's "work" folder is swapped for a link to a folder elsewhere.
  const fs::path elsewhere = c.folder.dir.path() / "elsewhere";
  // Through the link, work/t-1 still leads to the moved folder, so removal by path alone would
  // delete files outside the store's own work folder.
  fs::rename(c.folder.dir.path() / "work", elsewhere);
  fs::create_directory_symlink(elsewhere, c.folder.dir.path() / "work");
  core::record_work(*c.core, "t-1");
  EXPECT_TRUE(fs::exists(elsewhere / "t-1" / "before.json"));
  // Leaving the work folder in place must not keep the workspace locked.
  EXPECT_TRUE(c.core->owners().folder_locks().lock_of(c.workspace)->try_lock());
}

}  // namespace
}  // namespace vok_orchestrate::testing
