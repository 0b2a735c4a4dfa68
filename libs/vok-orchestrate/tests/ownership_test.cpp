// Execution ownership over a real store: what a reservation claims and what it leaves, the
// lease that gives a claim back only while it is still its own, the liveness of a holder
// (a live child, a dead one, a reused pid with a wrong start time), the control checks, the
// two process-wide lock tables, and two real processes on one store folder.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_orchestrate/core/ownership.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::core {
namespace {

using record::TaskState;
using testing::core_task;
using testing::CoreFolder;
using testing::Sleeper;

std::uint32_t ownership_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

// Who holds a task before the reservation.
enum class OwnershipHolder { None, ThisProcess, LiveChild, DeadChild, ReusedPid };

struct OwnershipReserveCase {
  const char* name;
  TaskState state;
  bool retained;  // an "orch_work_result" is stored under the task id
  OwnershipHolder holder;
  bool leased;
  TaskState after;
};

TEST(Reservation, ClaimsOnlyWhatNobodyAliveHoldsAndNeedsARun) {
  const OwnershipReserveCase cases[] = {
      {"queued and free", TaskState::Queued, false, OwnershipHolder::None, true, TaskState::Queued},
      {"running, holder ended", TaskState::Running, false, OwnershipHolder::DeadChild, true,
       TaskState::Running},
      {"pid reused by a later process", TaskState::Running, false, OwnershipHolder::ReusedPid, true,
       TaskState::Running},
      {"held by a live process", TaskState::Running, false, OwnershipHolder::LiveChild, false,
       TaskState::Running},
      {"held by this process under another token", TaskState::Queued, false,
       OwnershipHolder::ThisProcess, false, TaskState::Queued},
      {"done, even with a retained result", TaskState::Done, true, OwnershipHolder::None, false,
       TaskState::Done},
      {"cancelled with a retained result", TaskState::Cancelled, true, OwnershipHolder::None, true,
       TaskState::Queued},
      {"failed with a retained result, holder ended", TaskState::Failed, true,
       OwnershipHolder::DeadChild, true, TaskState::Queued},
      {"cancelled without a retained result", TaskState::Cancelled, false, OwnershipHolder::None,
       false, TaskState::Cancelled},
      {"failed without a retained result", TaskState::Failed, false, OwnershipHolder::None, false,
       TaskState::Failed},
  };
  for (const OwnershipReserveCase& c : cases) {
    SCOPED_TRACE(c.name);
    CoreFolder folder;
    Sleeper live;
    Sleeper dead;
    dead.child.kill();
    record::TaskRecord task = core_task("t-1", "p", "s-1");
    task.state = c.state;
    switch (c.holder) {
      case OwnershipHolder::None:
        break;
      case OwnershipHolder::ThisProcess:
        task.pid = ownership_pid();
        task.pid_start = vok_runtime::process::own_start();
        break;
      case OwnershipHolder::LiveChild:
        task.pid = live.pid();
        task.pid_start = live.start();
        break;
      case OwnershipHolder::DeadChild:
        task.pid = dead.pid();
        task.pid_start = 1'000'000;
        break;
      case OwnershipHolder::ReusedPid:
        task.pid = live.pid();
        task.pid_start = *live.start() - 1'000'000;  // the holder started a second earlier
        break;
    }
    if (c.holder != OwnershipHolder::None) task.execution_owner = "other-token";
    folder.save(task);
    if (c.retained) {
      ASSERT_TRUE(folder.store->records().put("orch_work_result", "t-1", "p",
                                              vok_core::json::Value::object()));
    }

    const Claimant me = folder.claimant("p", "my-token");
    auto reserved = reserve_execution(me, "t-1");
    ASSERT_TRUE(reserved) << reserved.error().message();
    EXPECT_EQ(reserved->lease.has_value(), c.leased);
    EXPECT_EQ(reserved->task.state, c.after);
    const auto stored = folder.stored("t-1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, reserved->task);
    if (c.leased) {
      EXPECT_EQ(stored->execution_owner, "my-token");
      EXPECT_EQ(stored->pid, ownership_pid());
      EXPECT_EQ(stored->pid_start, vok_runtime::process::own_start());
      EXPECT_EQ(reserved->lease->task(), "t-1");
      EXPECT_EQ(reserved->lease->scope(), "p");
      EXPECT_EQ(reserved->lease->owner(), "my-token");
    } else {
      EXPECT_EQ(*stored, task);  // nothing written
    }
  }
}

TEST(Reservation, OfAMissingTaskIsUnknownAndTheSameOrchestratorGetsNoSecondLease) {
  CoreFolder folder;
  const Claimant me = folder.claimant();
  EXPECT_EQ(reserve_execution(me, "t-none").error().message(), "no task `t-none`");
  folder.save(core_task("t-1", "p", "s-1"));
  auto first = reserve_execution(me, "t-1");
  ASSERT_TRUE(first && first->lease);
  auto second = reserve_execution(me, "t-1");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->lease);  // its own process is alive
}

TEST(Reservation, OfAnUnreadableRecordFailsAndWritesNothing) {
  CoreFolder folder;
  const auto bad = vok_core::json::Value::object({{"id", "t-1"}});
  ASSERT_TRUE(folder.store->records().put(record::kTaskKind, "t-1", "p", bad));
  auto reserved = reserve_execution(folder.claimant(), "t-1");
  ASSERT_FALSE(reserved);
  EXPECT_TRUE(reserved.error().is<OrchError::Json>());
  EXPECT_EQ(*folder.store->records().get(record::kTaskKind, "t-1"), bad);
}

TEST(Lease, DroppedGivesBackOnlyItsOwnClaim) {
  CoreFolder folder;
  folder.save(core_task("t-1", "p", "s-1"));
  folder.save(core_task("t-2", "p", "s-2"));
  folder.save(core_task("t-3", "p", "s-3"));
  const Claimant me = folder.claimant();
  {
    auto mine = reserve_execution(me, "t-1");
    ASSERT_TRUE(mine && mine->lease);
    std::optional<ExecutionLease> moved(std::move(*mine->lease));
    mine->lease.reset();  // the moved-from lease gives nothing back
    EXPECT_EQ(folder.stored("t-1")->execution_owner, me.token);
  }
  const auto freed = folder.stored("t-1");
  EXPECT_FALSE(freed->execution_owner);
  EXPECT_FALSE(freed->pid);
  EXPECT_FALSE(freed->pid_start);

  // Taken over meanwhile: the other owner, its pid and its start stay.
  {
    auto mine = reserve_execution(me, "t-2");
    ASSERT_TRUE(mine && mine->lease);
    record::TaskRecord taken = *folder.stored("t-2");
    taken.execution_owner = "other-token";
    taken.pid = 77;
    taken.pid_start = 99;
    folder.save(taken);
  }
  const auto kept = folder.stored("t-2");
  EXPECT_EQ(kept->execution_owner, "other-token");
  EXPECT_EQ(kept->pid, 77u);
  EXPECT_EQ(kept->pid_start, 99u);

  // Deleted meanwhile: nothing to do, nothing logged.
  vok_os::log::Capture log;
  {
    auto mine = reserve_execution(me, "t-3");
    ASSERT_TRUE(mine && mine->lease);
    ASSERT_TRUE(*folder.store->records().remove(record::kTaskKind, "t-3"));
  }
  EXPECT_FALSE(folder.stored("t-3"));
  EXPECT_TRUE(log.events().empty());
}

TEST(Lease, ThatCannotBeGivenBackIsLoggedAndLeavesTheClaim) {
  CoreFolder folder;
  folder.save(core_task("t-1", "p", "s-1"));
  vok_os::log::Capture log;
  {
    auto mine = reserve_execution(folder.claimant(), "t-1");
    ASSERT_TRUE(mine && mine->lease);
    // The record no longer reads.
    ASSERT_TRUE(folder.store->records().put(record::kTaskKind, "t-1", "p",
                                            vok_core::json::Value::object({{"id", "t-1"}})));
  }
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "could not release work execution ownership");
  EXPECT_EQ(events[0].target, "vok_orchestrate::orchestrator::ownership");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0], (std::pair<std::string, std::string>("task", "t-1")));
  EXPECT_EQ(events[0].fields[1].first, "error");
}

TEST(Liveness, AHolderIsAliveOnlyWithItsOwnStartTime) {
  Sleeper live;
  const auto start = live.start();
  ASSERT_TRUE(start);
  EXPECT_TRUE(holder_alive(live.pid(), start, "t"));
  EXPECT_TRUE(holder_alive(live.pid(), std::nullopt, "t"));
  EXPECT_FALSE(holder_alive(live.pid(), *start + 1, "t"));  // a later process under its pid
  EXPECT_TRUE(holder_alive(ownership_pid(), vok_runtime::process::own_start(), "t"));
  EXPECT_FALSE(holder_alive(ownership_pid(), *vok_runtime::process::own_start() + 1, "t"));
  const std::uint32_t pid = live.pid();
  live.child.kill();
  EXPECT_FALSE(holder_alive(pid, start, "t"));
  EXPECT_FALSE(holder_alive(pid, std::nullopt, "t"));

  record::TaskRecord task = core_task("t-1", "p", "s-1");
  task.pid = ownership_pid();
  task.pid_start = vok_runtime::process::own_start();
  EXPECT_FALSE(has_live_holder(task));  // no owner named
  task.execution_owner = "x";
  EXPECT_TRUE(has_live_holder(task));
  task.pid.reset();
  EXPECT_FALSE(has_live_holder(task));  // no pid named
}

// How a stored task of agent "writer" is held, for the control checks.
struct OwnershipControlCase {
  const char* name;
  bool admitted;
  std::optional<std::string> owner;
  OwnershipHolder holder;
  bool refused;
};

TEST(Control, IsRefusedOnlyForAdmittedWorkOfAnotherLiveRuntime) {
  const OwnershipControlCase cases[] = {
      {"held by another live runtime", true, "other", OwnershipHolder::LiveChild, true},
      {"held by this orchestrator", true, "mine", OwnershipHolder::ThisProcess, false},
      {"held by another token in this process", true, "other", OwnershipHolder::ThisProcess, true},
      {"held by a process that ended", true, "other", OwnershipHolder::DeadChild, false},
      {"not admitted as work", false, "other", OwnershipHolder::LiveChild, false},
      {"no owner named", true, std::nullopt, OwnershipHolder::LiveChild, false},
      {"no pid named", true, "other", OwnershipHolder::None, false},
  };
  for (const OwnershipControlCase& c : cases) {
    SCOPED_TRACE(c.name);
    CoreFolder folder;
    Sleeper live;
    Sleeper dead;
    dead.child.kill();
    record::TaskRecord task =
        core_task("t-1", "p", c.admitted ? std::optional<std::string>("s-1") : std::nullopt);
    task.state = TaskState::Done;  // states are not looked at
    task.execution_owner = c.owner;
    switch (c.holder) {
      case OwnershipHolder::None:
        break;
      case OwnershipHolder::ThisProcess:
        task.pid = ownership_pid();
        task.pid_start = vok_runtime::process::own_start();
        break;
      case OwnershipHolder::LiveChild:
        task.pid = live.pid();
        task.pid_start = live.start();
        break;
      case OwnershipHolder::DeadChild:
      case OwnershipHolder::ReusedPid:
        task.pid = dead.pid();
        break;
    }
    folder.save(task);
    const Claimant me = folder.claimant("p", "mine");
    const auto agent = require_agent_control(me, "writer");
    const auto execution = require_execution_control(me, "t-1");
    EXPECT_EQ(!agent, c.refused);
    EXPECT_EQ(!execution, c.refused);
    if (c.refused) {
      EXPECT_EQ(agent.error().message(),
                "this agent has work in another live runtime; use its connection");
      EXPECT_EQ(execution.error().message(),
                "this work is running in another live runtime; use its connection");
    }
    EXPECT_TRUE(require_agent_control(me, "reader"));  // another agent's work
  }
}

TEST(Control, OfATaskChecksItsProjectFirstAndItsRecordMustRead) {
  CoreFolder folder;
  Sleeper live;
  record::TaskRecord task = core_task("t-1", "q", "s-1");
  task.execution_owner = "other";
  task.pid = live.pid();
  task.pid_start = live.start();
  folder.save(task);
  const Claimant me = folder.claimant("p");
  EXPECT_EQ(require_execution_control(me, "t-1").error().message(),
            "the task belongs to another project");
  EXPECT_EQ(require_execution_control(me, "t-x").error().message(), "no task `t-x`");
  EXPECT_TRUE(require_agent_control(me, "writer"));  // its tasks in project p only

  // A task record of another agent that does not read fails the check as well.
  ASSERT_TRUE(folder.store->records().put(
      record::kTaskKind, "t-3", "p",
      vok_core::json::Value::object({{"id", "t-3"}, {"owner", "reader"}, {"state", "bogus"}})));
  const Status other_damaged = require_agent_control(me, "writer");
  ASSERT_FALSE(other_damaged);
  EXPECT_TRUE(other_damaged.error().is<OrchError::Json>());

  ASSERT_TRUE(folder.store->records().put(record::kTaskKind, "t-2", "p",
                                          vok_core::json::Value::object({{"id", "t-2"}})));
  EXPECT_TRUE(require_agent_control(me, "writer").error().is<OrchError::Json>());
}

TEST(Locks, AgentLocksAreSharedPerStoreProjectAgentAndLane) {
  CoreFolder folder;
  const vok_store::Store& store = *folder.store;
  auto a = *agent_execution_lock(store, "p", "writer", "default");
  auto b = *agent_execution_lock(store, "p", "writer", "default");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, *agent_execution_lock(store, "p", "writer", "thread/s1"));
  EXPECT_NE(a, *agent_execution_lock(store, "q", "writer", "default"));
  EXPECT_NE(a, *agent_execution_lock(store, "p", "reader", "default"));

  {  // one turn per lane: the second holder waits
    auto held = a->lock(vok_os::sync::CancelToken::never());
    ASSERT_TRUE(held);
    EXPECT_FALSE(b->try_lock());
  }
  // Each miss pruned the dead entries before it: the live lock and the last dead one remain.
  EXPECT_EQ(agent_lock_entries(), 2u);
  // Once nobody holds a lock, the next call that makes one drops the dead entries.
  a.reset();
  b.reset();
  auto fresh = *agent_execution_lock(store, "p", "writer", "default");
  EXPECT_EQ(agent_lock_entries(), 1u);
  EXPECT_TRUE(fresh->try_lock());
}

TEST(Locks, ScheduleLockIsOneMutexPerCanonicalStoreAndKey) {
  CoreFolder folder;
  const std::filesystem::path link = folder.dir / "link";
  std::filesystem::create_directory_symlink(folder.dir.path(), link);
  // A second primary handle through the link shares the process's single-writer lock (its
  // search index stays with the first handle, which it says in a warning).
  vok_os::log::Capture quiet;
  const vok_store::Store through_link = vok_test::open_store(link / "." / "");
  auto p = *schedule_lock(*folder.store, "p");
  EXPECT_EQ(p, *schedule_lock(through_link, "p"));
  EXPECT_NE(p, *schedule_lock(*folder.store, "q"));
  EXPECT_EQ(schedule_lock_entries(), 2u);
  p.reset();
  auto q = *schedule_lock(*folder.store, "q2");
  EXPECT_EQ(schedule_lock_entries(), 1u);  // the dead "p" and "q" went, "q2" came
}

// Two processes on one store folder: A claims the task and runs on; B gets no lease while A
// lives and takes the task over as soon as A is killed.
TEST(TwoProcesses, ASecondRuntimeTakesOverAtOnceAfterTheHolderIsKilled) {
  vok_test::TempDir dir;
  {
    const vok_store::Store store = vok_test::open_store(dir.path());
    ASSERT_TRUE(record::save_task(store, core_task("t-1", "p", "s-1")));
  }  // closed: the holder opens the folder itself
  vok_test::ChildProcess holder(vok_test::beside_test("vok_orchestrate_test_holder"),
                                {dir.path().string(), "p", "t-1"});
  ASSERT_EQ(holder.line(), "held");

  auto store = std::make_shared<vok_store::Store>(vok_test::open_store(dir.path()));
  const auto engine = std::make_shared<const vok_runtime::engine::Engine>(
      vok_runtime::engine::Engine::create(store, vok_tools::Registry()));
  const Claimant b{engine, "p", new_token()};
  const auto claimed = record::get_task(*store, "t-1");
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->pid, static_cast<std::uint32_t>(holder.pid()));

  auto refused = reserve_execution(b, "t-1");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->lease);
  EXPECT_FALSE(require_execution_control(b, "t-1"));
  EXPECT_FALSE(require_agent_control(b, "writer"));

  holder.kill();
  auto taken = reserve_execution(b, "t-1");
  ASSERT_TRUE(taken) << taken.error().message();
  ASSERT_TRUE(taken->lease);
  EXPECT_EQ(taken->task.execution_owner, b.token);
  EXPECT_EQ(taken->task.pid, ownership_pid());
  EXPECT_TRUE(require_execution_control(b, "t-1"));
}

}  // namespace
}  // namespace vok_orchestrate::core
