// A task of an agent on an external program through the core's real task runner: the
// attempt hands the turn to the catalog's worker with the brief, the program's answer
// settles the task, what it wrote is recorded, and its run state is gone afterwards.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agents_fixture.hpp"
#include "road_fixture.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/core/worker_turn.hpp"
#include "vok_orchestrate/drive/runner.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/sessions.hpp"
#include "worker_fixture.hpp"

namespace vok_orchestrate::testing {
namespace {

namespace fs = std::filesystem;

TEST(ProgramRoad, TheRunnerHandsTheTurnToTheAgentsProgram) {
  // Declared before the core, so it is destroyed after it and the store outlives the core that
  // uses it.
  CoreFolder folder;
  auto program = std::make_shared<FakeProgram>();
  // Both commit pauses are cut to 1 ms, so any pause between commits costs the test next to
  // nothing.
  core::CoreSettings settings{.engine = folder.engine,
                              .project = "p",
                              .driver = core::task_runner(core::RunnerOptions{
                                  .attempt = {.commit_pause = std::chrono::milliseconds(1),
                                              .commit_most_pause = std::chrono::milliseconds(1)}}),
                              .models = std::make_shared<AgentsResolver>()};
  // The catalog has to be in place before the settings are moved into the core. Its name "codex"
  // is the middle part of the agent's model "agent:codex:m1".
  settings.workers = std::make_shared<FakeCatalog>(program, "codex");
  auto made = core::Inner::make(std::move(settings));
  ASSERT_TRUE(made) << made.error().message();
  core::Handle core = std::move(*made);
  auto agent = core->agents().spawn_record(spec::AgentSpec("coder").with_model("agent:codex:m1"),
                                           {}, {}, {}, {});
  ASSERT_TRUE(agent) << agent.error().message();
  // Resolved from the agent's own scope; the job is later expected to carry this same directory.
  auto workspace = vok_runtime::workspace::workspace_dir(*folder.store, agent->scope);
  ASSERT_TRUE(workspace) << workspace.error().message();
  const fs::path written = *workspace / "report.md";
  // Set before the task starts. It captures the path by reference, so that local must stay alive
  // until the drivers have finished. Keeping a state here gives the check at the end something
  // that must have been removed, and the answer it returns becomes the task's result.
  program->set([&](WorkerJob& job) -> std::expected<WorkerRun, core::worker::WorkerError> {
    job.keep_state(vok_core::json::Value::object());
    std::ofstream(written) << "the report\n";
    return WorkerRun{.answer = "The report is written."};
  });

  record::TaskRecord t = core_task("t1");
  t.owner = "coder";
  t.objective = "write the report";
  // The task is put in the store and then added to the core, both before the run is started by its
  // id.
  folder.save(t);
  ASSERT_TRUE(core->tasks().add_task(t));
  ASSERT_TRUE(core->runs().start("t1"));
  auto done = core->waits().wait_final("t1", vok_os::sync::CancelToken::never());
  // Two layers are checked: that the wait itself succeeded, and that it brought back a task.
  ASSERT_TRUE(done && *done);
  // The checks below read the program's job list and the stored run state, so they wait for the
  // drivers to finish and not just for the task's final state.
  core->waits().wait_drivers();
  EXPECT_EQ((*done)->state, record::TaskState::Done) << (*done)->error.value_or("");
  EXPECT_EQ((*done)->result, std::optional<std::string>("The report is written."));

  const auto jobs = program->job_list();
  // Exactly one job means the turn was handed over once, with no second attempt.
  ASSERT_EQ(jobs.size(), 1u);
  // The brief may say more than the objective, so it is searched for the text and not compared
  // whole.
  EXPECT_NE(jobs[0].task.find("write the report"), std::string::npos) << jobs[0].task;
  // The program receives just the last part of "agent:codex:m1".
  EXPECT_EQ(jobs[0].model, std::optional<std::string>("m1"));
  EXPECT_EQ(jobs[0].workspace, *workspace);
  // The run state went with the task's end.
  auto left = folder.store->records().get(core::kWorkerRecordKind, "t1");
  // The outer check is that the read worked, the next that it found nothing; without the first, a
  // failed read could pass for a removed record.
  ASSERT_TRUE(left);
  EXPECT_FALSE(*left);
}

// A task given with a conversation of its own is recorded in that conversation: the agent's
// program never runs it, even when the agent now runs on one.
TEST(ProgramRoad, ATaskWithItsOwnConversationIsNeverHandedToTheProgram) {
  // The setup matches the test above, with the same agent on the same program, so the conversation
  // given to the task is what changes the road it takes.
  CoreFolder folder;
  auto program = std::make_shared<FakeProgram>();
  core::CoreSettings settings{.engine = folder.engine,
                              .project = "p",
                              .driver = core::task_runner(core::RunnerOptions{
                                  .attempt = {.commit_pause = std::chrono::milliseconds(1),
                                              .commit_most_pause = std::chrono::milliseconds(1)}}),
                              .models = std::make_shared<AgentsResolver>()};
  settings.workers = std::make_shared<FakeCatalog>(program, "codex");
  auto made = core::Inner::make(std::move(settings));
  ASSERT_TRUE(made) << made.error().message();
  core::Handle core = std::move(*made);
  ASSERT_TRUE(core->agents().spawn_record(spec::AgentSpec("coder").with_model("agent:codex:m1"), {},
                                          {}, {}, {}));
  // The program would answer with a text of its own if it were called, which the last check can
  // then recognise.
  program->set([&](WorkerJob&) -> std::expected<WorkerRun, core::worker::WorkerError> {
    return WorkerRun{.answer = "done by the program"};
  });
  // The session is created in the store under its id before the task names that id as its
  // conversation.
  auto chat = vok_runtime::session::SessionRecord::empty(
      vok_core::SessionId::create(), vok_core::ProjectId("p"), vok_runtime::session::CarryPolicy{},
      std::nullopt);
  ASSERT_TRUE(folder.store->sessions().create(chat.id.str(), "p", *vok_core::json::to_value(chat)));

  record::TaskRecord t = core_task("t1");
  t.owner = "coder";
  t.objective = "write the report";
  t.conversation = chat.id.str();
  folder.save(t);
  ASSERT_TRUE(core->tasks().add_task(t));
  ASSERT_TRUE(core->runs().start("t1"));
  auto done = core->waits().wait_final("t1", vok_os::sync::CancelToken::never());
  // Asks just that the task comes to an end; which final state it reaches is left open.
  ASSERT_TRUE(done && *done);
  core->waits().wait_drivers();
  // Two separate signs that the program stayed out of it: it was given no job, and the result is
  // not its answer.
  EXPECT_TRUE(program->job_list().empty());
  EXPECT_NE((*done)->result, std::optional<std::string>("done by the program"));
}

}  // namespace
}  // namespace vok_orchestrate::testing
