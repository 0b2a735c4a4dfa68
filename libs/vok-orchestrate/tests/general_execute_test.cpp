// Executing admitted work (its refusals, and the start of a task that fits) and the recovery
// check of submitted work, with a changing call left behind by a killed process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "general_fixture.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/general/execute.hpp"
#include "vok_store/invocations.hpp"

namespace vok_orchestrate::general {
namespace {

using testing::GeneralFixture;

// Agent work admitted for `task` in `chat`, its task stored and its agent "writer" made.
admission::WorkReceipt execute_admitted(GeneralFixture& f, const std::string& chat,
                                        const std::string& work, record::TaskRecord& task) {
  admission::WorkReceipt r = f.admit_agent(chat, work);
  task = testing::core_task(*r.task);
  task.submission = r.id;
  task.conversation = chat;
  f.c.folder.save(task);
  return r;
}

TEST(ExecuteWork, RefusesWhatNoLongerFitsAndStartsWhatDoes) {
  GeneralFixture f;
  const auto writer = f.c.spawn("writer");
  const auto item = f.item(f.board());
  const std::string chat = f.chat(item.id);
  EXPECT_EQ(execute_work(*f.c.core, "wr-none").error().message(),
            "no work submission with that identity");
  EXPECT_EQ(execute_work(*f.c.core, f.admit(chat, item.id).id).error().message(),
            "General runs in its conversation");
  const auto no_task = f.admit_agent(chat, item.id);
  EXPECT_EQ(execute_work(*f.c.core, no_task.id).error().message(),
            "no task `" + *no_task.task + "`");

  record::TaskRecord task;
  const auto receipt = execute_admitted(f, chat, item.id, task);
  // Made for another submission.
  task.submission = "wr-other";
  f.c.folder.save(task);
  EXPECT_EQ(execute_work(*f.c.core, receipt.id).error().message(),
            "the task no longer matches this submission");
  task.submission = receipt.id;
  task.conversation = "c-other";
  f.c.folder.save(task);
  EXPECT_EQ(execute_work(*f.c.core, receipt.id).error().message(),
            "the task no longer matches this submission");
  task.conversation = chat;
  // A step of an automation run this process does not run.
  task.run = "run-1";
  f.c.folder.save(task);
  EXPECT_EQ(execute_work(*f.c.core, receipt.id).error().message(), "the execution is unavailable");
  automation::Run run =
      f.put_run("run-1", automation::RunPhase::running,
                {automation::StepExecution{
                    .id = "s1", .phase = automation::StepPhase::running, .receipt = task.id}});
  run.owner = automation::RunOwner::own("someone-else");
  f.put_record(automation::kRunKind, run.id, run);
  EXPECT_EQ(execute_work(*f.c.core, receipt.id).error().message(),
            "this task is outside the current automation step");
  // A run record that does not read as a run is no refusal but a failure to read it.
  f.put(automation::kRunKind, "run-1",
        vok_core::json::Value{{"id", "run-1"}, {"phase", "running"}, {"steps", {}}});
  const auto unread = execute_work(*f.c.core, receipt.id);
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().is<OrchError::Json>()) << unread.error().message();
  task.run.reset();
  f.c.folder.save(task);
  // A paused or ended agent.
  record::AgentRecord paused = writer;
  paused.state = record::AgentState::Suspended;
  ASSERT_TRUE(record::save_agent(f.store(), paused));
  EXPECT_EQ(execute_work(*f.c.core, receipt.id).error().message(), "the selected agent is paused");
  paused.state = record::AgentState::Terminated;
  ASSERT_TRUE(record::save_agent(f.store(), paused));
  EXPECT_EQ(execute_work(*f.c.core, receipt.id).error().message(), "agent `writer` is terminated");
  paused.state = record::AgentState::Idle;
  ASSERT_TRUE(record::save_agent(f.store(), paused));
  record::TaskRecord orphan;
  const auto orphan_receipt = execute_admitted(f, chat, item.id, orphan);
  orphan.owner = "nobody";
  f.c.folder.save(orphan);
  EXPECT_EQ(execute_work(*f.c.core, orphan_receipt.id).error().message(),
            "no agent named `nobody`");

  // It fits: the core learns of the task and its driver runs it.
  EXPECT_FALSE(f.c.core->tasks().task(task.id));
  const auto started = execute_work(*f.c.core, receipt.id);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->id, receipt.id);
  f.c.core->waits().wait_drivers();
  const auto after = f.c.folder.stored(task.id);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->started_ms);
}

TEST(WorkRecovery, AChangingCallOfAKilledProcessHoldsTheWorkBack) {
  GeneralFixture f;
  const auto writer = f.c.spawn("writer");
  record::TaskRecord task = f.c.task("t-sub", "writer");
  f.c.core->tasks().update_task("t-sub", [](record::TaskRecord& t) {
    t.submission = "wr-1";
    t.attempts = 1;
  });

  // A process that began a changing call for the task and was killed before it ended.
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  vok_core::Invocation call = vok_core::Invocation::create("fs.write", vok_core::RiskTier::Mutate,
                                                           vok_core::json::Value::object());
  call.status = vok_core::InvocationStatus::Running;
  call.work = "t-sub";
  call.pid = static_cast<std::uint32_t>(child);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  vok_core::Invocation read = vok_core::Invocation::create("fs.read", vok_core::RiskTier::Read,
                                                           vok_core::json::Value::object());
  read.status = vok_core::InvocationStatus::Running;
  read.work = "t-sub";
  ASSERT_TRUE(f.store().invocations().create(writer.scope, read));
  EXPECT_TRUE(check_work_recovery(*f.c.core, "t-sub"));  // a read of unknown end is no risk
  ASSERT_TRUE(f.store().invocations().create(writer.scope, call));

  const std::string refused =
      "fs.write may already have happened; check its result before continuing this work";
  EXPECT_EQ(check_work_recovery(*f.c.core, "t-sub").error().message(), refused);
  // Marked interrupted by the engine's recovery: the same.
  call.status = vok_core::InvocationStatus::Failed;
  call.error = std::string(vok_core::invocation::kInterrupted);
  ASSERT_TRUE(f.store().invocations().put(writer.scope, call));
  EXPECT_EQ(check_work_recovery(*f.c.core, "t-sub").error().message(), refused);
  // The first attempt is never held back; an ended call does not hold it either.
  f.c.core->tasks().update_task("t-sub", [](record::TaskRecord& t) { t.attempts = 0; });
  EXPECT_TRUE(check_work_recovery(*f.c.core, "t-sub"));
  f.c.core->tasks().update_task("t-sub", [](record::TaskRecord& t) { t.attempts = 2; });
  call.error = "disk full";
  ASSERT_TRUE(f.store().invocations().put(writer.scope, call));
  EXPECT_TRUE(check_work_recovery(*f.c.core, "t-sub"));
  EXPECT_EQ(check_work_recovery(*f.c.core, "t-none").error().message(), "no task `t-none`");
}

}  // namespace
}  // namespace vok_orchestrate::general
