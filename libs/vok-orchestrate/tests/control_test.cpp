// Control of agents and tasks: terminate (once, with the trees of its tasks, its lanes, what
// per-agent services hold and its schedules), suspend and resume, retry and cancel, leaving a
// group.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents_fixture.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/admit/admit.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/live_table.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/drive/control.hpp"
#include "vok_orchestrate/drive/steps.hpp"
#include "vok_orchestrate/record/saved_result.hpp"
#include "vok_orchestrate/schedule/record.hpp"
#include "vok_orchestrate/scheduling/control.hpp"
#include "vok_orchestrate/work/board_control.hpp"

namespace vok_orchestrate::core {
namespace {

using record::AgentState;
using record::TaskRecord;
using record::TaskState;
using testing::AgentsCore;
using vok_os::sync::CancelToken;

// The number of `agent_state` events on the feed up to a marker event emitted now.
int control_state_events(Inner& core, Feed::Receiver& feed) {
  // The marker goes out after all that the test did, so the loop below may read with a token that
  // never cancels: it meets the marker behind the last event instead of blocking for ever. A test
  // that emits a group event of its own before calling this would end the count early.
  core.events().emit(event::kind::Group{"marker"});
  int n = 0;
  while (true) {
    auto got = feed.recv(CancelToken::never());
    if (!got) return n;
    const auto* e = std::get_if<event::OrchEvent>(&*got);
    // The feed carries a variant, and an item that is no orchestration event is passed over
    // without ending the count.
    if (!e) continue;
    if (std::holds_alternative<event::kind::Group>(e->kind)) return n;
    if (std::holds_alternative<event::kind::AgentState>(e->kind)) ++n;
  }
}

TEST(Terminate, EndsAnIdleAgentOnceAndClosesItsLane) {
  AgentsCore c;
  c.spawn("Ada");
  // Subscribed after the spawn, so that the count below holds only what the two terminations
  // announce.
  auto feed = c.core->events().subscribe();
  ASSERT_TRUE(c.core->agents().terminate("Ada"));
  EXPECT_EQ(c.core->agents().agent_state("Ada"), AgentState::Terminated);
  EXPECT_EQ(c.resolver->closed_lanes(), std::vector<std::string>{"p/Ada"});
  ASSERT_TRUE(c.core->agents().terminate("Ada"));  // again: harmless, announced once
  EXPECT_EQ(control_state_events(*c.core, feed), 1);
  const auto stored = c.stored(record::kAgentKind, "p/Ada");
  EXPECT_EQ(vok_core::json::from_value<record::AgentRecord>(*stored)->state,
            AgentState::Terminated);
  EXPECT_TRUE(c.core->agents().agent("Ada"));  // still known

  const auto unknown = c.core->agents().terminate("Ghost");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no agent named `Ghost`");
  // One closing from each of the two calls for Ada: the second call announces nothing but does
  // close the lane again. The refused call for Ghost adds none, so the count stays at two.
  EXPECT_EQ(c.resolver->closed_lanes().size(), 2u);  // no lane of Ghost
}

TEST(Terminate, CancelsTheAgentsOpenTasksWithWhatTheyDelegated) {
  AgentsCore c;
  c.spawn("Ada", {"Bo", "Cy"});
  c.spawn("Bo");
  c.spawn("Cy");
  // The gate is never opened, so a task scripted with it ends only by being stopped. Without a
  // script the test driver would end the task as done, and the cancellation might come too late.
  testing::Gate gate;
  c.task("t-run", "Ada");
  c.driver.script("t-run", gate.script());
  ASSERT_TRUE(c.core->runs().start("t-run"));
  std::vector<std::string> children;
  for (const char* to : {"Bo", "Cy"}) {
    // The children belong to Bo and Cy, not to Ada. Only their link to t-run brings them under her
    // termination, which is what this test is after.
    auto child = c.core->runs().create_run(to, spec::TaskSpec("part"),
                                           record::Origin::by_agent("Ada", "t-run"), "t-run", {});
    ASSERT_TRUE(child);
    c.driver.script(*child, gate.script());
    ASSERT_TRUE(c.core->runs().start(*child));
    children.push_back(*child);
  }
  // An ended task of the same agent: termination must leave its final state as it is.
  c.task("t-done", "Ada");
  (void)c.core->tasks().update_task("t-done", [](TaskRecord& r) { r.state = TaskState::Done; });
  // This task is open but no driver runs it, so nobody is there to write a final state.
  // Termination can only record the stop, which is why the check below asks for a stop reason and
  // not for `Cancelled`.
  c.task("t-susp", "Ada");
  (void)c.core->tasks().update_task("t-susp",
                                    [](TaskRecord& r) { r.state = TaskState::Suspended; });

  ASSERT_TRUE(c.core->agents().terminate("Ada"));
  EXPECT_EQ(testing::agents_final(*c.core, "t-run").state, TaskState::Cancelled);
  for (const std::string& child : children)
    EXPECT_EQ(testing::agents_final(*c.core, child).state, TaskState::Cancelled);
  EXPECT_EQ(c.core->tasks().task("t-done")->state, TaskState::Done);
  EXPECT_TRUE(c.core->tasks().stop_reason("t-susp"));  // asked to stop as cancelled
  // The agent states are read only after the drivers have gone, so that the end of a turn cannot
  // change them behind the checks: Ada must stay terminated even after her own driver has ended.
  c.core->waits().wait_drivers();
  // The agents she delegated to lose the tasks but live on. Which state they are in is left open
  // here; it just must not be the terminated one.
  EXPECT_NE(c.core->agents().agent_state("Bo"), AgentState::Terminated);
  EXPECT_NE(c.core->agents().agent_state("Cy"), AgentState::Terminated);
  EXPECT_EQ(c.core->agents().agent_state("Ada"), AgentState::Terminated);
}

TEST(Terminate, ClosesAndReleasesEveryThreadLane) {
  AgentsCore c;
  c.spawn("Ada");
  {
    // The inner block gives the lock back before the termination, which changes this same entry.
    // The threads are written in by hand, since only their lane keys matter here and no
    // conversation has to exist.
    auto state = c.core->live().lock();
    state->agents.at("Ada").open_threads = {"p/Ada/thread/x", "p/Ada/thread/y"};
  }
  ASSERT_TRUE(c.core->agents().terminate("Ada"));
  EXPECT_EQ(c.resolver->closed_lanes(),
            (std::vector<std::string>{"p/Ada", "p/Ada/thread/x", "p/Ada/thread/y"}));
  // The agent's own lane first: its main conversation's turns are lent tools too.
  EXPECT_EQ(*c.released,
            (std::vector<std::string>{"web:p/Ada", "browser:p/Ada", "web:p/Ada/thread/x",
                                      "browser:p/Ada/thread/x", "web:p/Ada/thread/y",
                                      "browser:p/Ada/thread/y"}));
  // The list is emptied but Ada's entry remains in the table; `at` would throw if termination had
  // removed it.
  EXPECT_TRUE(c.core->live().lock()->agents.at("Ada").open_threads.empty());
}

// A terminated agent's schedules go with it; another agent's stay.
TEST(Terminate, RemovesTheAgentsSchedules) {
  AgentsCore c;
  c.spawn("Ada");
  c.spawn("Bob");
  schedule::When every;
  every.every_minutes = 30;
  std::vector<std::string> ids;
  // Ada gets two schedules, so that removing just the first one found would fail the test. By
  // position, ids 0 and 1 are hers and id 2 is Bob's.
  for (const char* agent : {"Ada", "Ada", "Bob"}) {
    auto made = scheduling::schedule_with(*c.core, agent, spec::TaskSpec("sum up"), every, {});
    ASSERT_TRUE(made) << made.error().message();
    ids.push_back(made->id);
  }
  auto feed = c.core->events().subscribe();
  // Terminated through `Control` here, where the tests above call `agents()`, so the removal of
  // schedules is shown for this path.
  ASSERT_TRUE(Control{*c.core}.terminate("Ada"));
  EXPECT_EQ(c.core->agents().agent_state("Ada"), AgentState::Terminated);
  EXPECT_FALSE(c.core->schedule_table().get(ids[0]));
  EXPECT_FALSE(c.core->schedule_table().get(ids[1]));
  // Gone from the store as well as from the table in memory.
  EXPECT_FALSE(c.stored(schedule::kScheduleKind, ids[0]));
  EXPECT_TRUE(c.core->schedule_table().get(ids[2]));
  int unscheduled = 0;
  // `try_recv` takes what is already there and does not block, so no marker is needed. That works
  // because the termination has announced its removals by the time it returns. Each match adds
  // one, and Bob's schedule must add nothing.
  while (auto got = feed.try_recv())
    if (const auto* e = std::get_if<event::OrchEvent>(&*got))
      unscheduled += std::holds_alternative<event::kind::Unscheduled>(e->kind);
  EXPECT_EQ(unscheduled, 2);
  ASSERT_TRUE(Control{*c.core}.terminate("Ada"));  // again: nothing is left to remove
}

TEST(Suspend, StopsTheAgentsOwnTasksUntilItIsResumed) {
  AgentsCore c;
  c.spawn("Ada");
  c.task("t-1", "Ada");
  testing::AgentsTurn turn(c, "t-1");
  // Subscribed once the turn has been set up, so that the count further down sees just the
  // suspension and the resumption.
  auto feed = c.core->events().subscribe();
  ASSERT_TRUE(core::Control{*c.core}.suspend("Ada"));
  EXPECT_EQ(c.core->agents().agent_state("Ada"), AgentState::Suspended);
  c.core->waits().wait_drivers();  // the test driver ends the suspended turn and leaves the task
  // The stop reason outlives the driver that obeyed it: it stays on the task until `clear_suspend`
  // takes it away.
  const auto why = c.core->tasks().stop_reason("t-1");
  ASSERT_TRUE(why);
  EXPECT_TRUE(std::holds_alternative<stop::Suspend>(*why));
  EXPECT_EQ(c.core->agents().agent_state("Ada"),
            AgentState::Suspended);  // its end does not resume it
  // The result tells whether a suspension was cleared: false for a task nobody knows, true for
  // t-1, whose stop reason is a suspension.
  EXPECT_FALSE(core::Steps{*c.core}.clear_suspend("t-none"));
  EXPECT_TRUE(core::Steps{*c.core}.clear_suspend("t-1"));
  EXPECT_FALSE(c.core->tasks().stop_reason("t-1"));
  // Clearing must also leave the task with a token that is not cancelled, or its next run would
  // find itself stopped at the first look.
  EXPECT_FALSE(c.core->tasks().cancel_token("t-1").is_cancelled());

  ASSERT_TRUE(core::Control{*c.core}.resume("Ada"));
  EXPECT_EQ(c.core->agents().agent_state("Ada"), AgentState::Idle);
  ASSERT_TRUE(core::Control{*c.core}.resume("Ada"));  // not suspended: nothing changes
  EXPECT_EQ(control_state_events(*c.core, feed), 2);  // suspended, then idle

  // A suspension may be lifted but a cancellation may not: `clear_suspend` answers false and the
  // reason stays, so resuming cannot revive cancelled work.
  c.core->tasks().stop("t-1", stop::Cancel{});
  EXPECT_FALSE(core::Steps{*c.core}.clear_suspend("t-1"));  // a cancellation stays
  EXPECT_TRUE(c.core->tasks().stop_reason("t-1"));

  // The state is set directly, without a termination, since only the refusal that follows from it
  // is tested.
  c.core->agents().set_agent_state("Ada", AgentState::Terminated);
  EXPECT_EQ(core::Control{*c.core}.suspend("Ada").error().message(), "agent `Ada` is terminated");
  EXPECT_EQ(core::Control{*c.core}.suspend("Ghost").error().message(), "no agent named `Ghost`");
  EXPECT_EQ(core::Control{*c.core}.resume("Ghost").error().message(), "no agent named `Ghost`");
}

TEST(Retry, RunsOnlyAFailedOrCancelledTaskAgain) {
  AgentsCore c;
  c.spawn("Ada");
  c.task("t-1", "Ada");
  ASSERT_TRUE(c.core->runs().start("t-1"));
  EXPECT_EQ(testing::agents_final(*c.core, "t-1").state, TaskState::Done);
  // The driver has to be gone before the retry. Otherwise the refusal could come from a task still
  // finishing and not from its being done.
  c.core->waits().wait_drivers();
  const auto refused = core::Control{*c.core}.retry("t-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "task t-1 is done; only a failed or cancelled task runs again");
  EXPECT_EQ(c.core->tasks().task("t-1")->state, TaskState::Done);

  c.task("t-2", "Ada");
  // Cancelled before it starts: the stop is recorded on the open task, and the start then ends it
  // as cancelled.
  ASSERT_TRUE(core::Control{*c.core}.cancel("t-2"));
  ASSERT_TRUE(c.core->runs().start("t-2"));
  EXPECT_EQ(testing::agents_final(*c.core, "t-2").state, TaskState::Cancelled);
  c.core->waits().wait_drivers();
  ASSERT_TRUE(
      core::Control{*c.core}.retry("t-2"));  // the old Cancel is cleared, so the new run goes on
  EXPECT_EQ(testing::agents_final(*c.core, "t-2").state, TaskState::Done);
  EXPECT_EQ(core::Control{*c.core}.retry("t-none").error().message(), "no task `t-none`");
  EXPECT_EQ(core::Control{*c.core}.cancel("t-none").error().message(), "no task `t-none`");
}

TEST(Retry, WaitsForAProcessStillFinishingTheTaskAndLeavesAnAutomationStepAlone) {
  AgentsCore c;
  c.spawn("Ada");
  // A real running process, whose pid and start time make the claim of `other` a live one. The
  // start time goes along because the system may give the same pid to a later process.
  testing::Sleeper live;
  TaskRecord held = testing::core_task("t-held");
  held.owner = "Ada";
  // Failed is a state that may be retried, so the refusal can come only from the claim set below.
  held.state = TaskState::Failed;
  held.execution_owner = "other";
  held.pid = live.pid();
  held.pid_start = live.start();
  // Written to the store and to the live table alike, so that both tell the same story whichever
  // one the retry consults.
  c.folder.save(held);
  c.core->tasks().add_task(held);
  EXPECT_EQ(core::Control{*c.core}.retry("t-held").error().message(),
            "the task is still finishing; try again when it has stopped");
  TaskRecord step = testing::core_task("t-step");
  step.owner = "Ada";
  step.state = TaskState::Failed;
  // The run is what marks this task as a step of an automation; there is no claim on it that could
  // explain the refusal.
  step.run = "r-1";
  c.folder.save(step);
  c.core->tasks().add_task(step);
  EXPECT_EQ(core::Control{*c.core}.retry("t-step").error().message(),
            "retry this step through its automation execution");
  EXPECT_EQ(c.folder.stored("t-held")->state, TaskState::Failed);  // nothing changed
  EXPECT_EQ(c.core->tasks().task("t-step")->state, TaskState::Failed);
}

TEST(Retry, AdmittedWorkWithAnAnswerIsRefusedAndATasksItemRunsAgain) {
  AgentsCore c;
  c.spawn("Ada");
  TaskRecord answered = testing::core_task("t-answered");
  answered.owner = "Ada";
  answered.state = TaskState::Failed;
  // The refusal needs both the submission and the answer: t-item below has neither and runs again,
  // and a later test retries tasks that have a submission but no answer in the record.
  answered.submission = "wr-1";
  answered.result = "the answer";
  c.folder.save(answered);
  c.core->tasks().add_task(answered);
  EXPECT_EQ(core::Control{*c.core}.retry("t-answered").error().message(),
            "this task already has an answer; restore its saved result instead of repeating "
            "the work");
  EXPECT_EQ(c.folder.stored("t-answered")->state, TaskState::Failed);

  // A failed task of an item that had settled as done: the item runs again with it.
  auto added = board::add_work(*c.core, "user", "Write the notes", {});
  ASSERT_TRUE(added) << added.error().message();
  // The item is put by hand into the state a settled one would have, with a finishing time and a
  // blocking reason too, so that the retry can be seen to clear each of them.
  board::WorkItem item = *added;
  item.state = board::WorkState::Done;
  item.done_ms = 5;
  item.blocked = "waiting for the build";
  item.tasks = {"t-item"};
  auto records = c.core->store().records();
  ASSERT_TRUE(records.put(board::kWorkKind, item.id, "p", *vok_core::json::to_value(item)));
  // The settled mark is keyed by item id and task id with a slash between. Its value is a filler:
  // the test looks only at whether the record is still there.
  const std::string settled = item.id + "/t-item";
  ASSERT_TRUE(records.put(admission::kSettledKind, settled, "p", vok_core::json::Value{{"x", 1}}));
  TaskRecord failed = testing::core_task("t-item");
  failed.owner = "Ada";
  failed.state = TaskState::Failed;
  // With the task list above, the link now goes both ways: the item names the task and the task
  // names the item.
  failed.item = item.id;
  c.folder.save(failed);
  c.core->tasks().add_task(failed);
  auto feed = c.core->events().subscribe();
  ASSERT_TRUE(core::Control{*c.core}.retry("t-item"));
  const auto stored = c.stored(board::kWorkKind, item.id);
  ASSERT_TRUE(stored);
  const auto again = vok_core::json::from_value<board::WorkItem>(*stored);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, board::WorkState::Doing);
  EXPECT_FALSE(again->done_ms);
  EXPECT_FALSE(again->blocked);
  ASSERT_FALSE(again->log.empty());
  // The entry carries the name of the task's owner, though the item was added by `user` and the
  // retry is given no name.
  EXPECT_EQ(again->log.back().by, "Ada");
  EXPECT_EQ(again->log.back().text, "running t-item again");
  EXPECT_FALSE(c.stored(admission::kSettledKind, settled));
  const auto work = testing::next_event<event::kind::Work>(feed);
  ASSERT_TRUE(work);
  EXPECT_EQ(work->item.id, item.id);
  EXPECT_EQ(work->by, "Ada");
  EXPECT_EQ(work->item.state, board::WorkState::Doing);
}

TEST(Retry, TellsOfTheTaskQueuedAgainWhileItStillHoldsTheState) {
  AgentsCore c;
  c.spawn("Ada");
  TaskRecord failed = testing::core_task("t-again");
  failed.owner = "Ada";
  failed.state = TaskState::Failed;
  c.folder.save(failed);
  c.core->tasks().add_task(failed);
  testing::FeedHeld feed(*c.core);
  // The retry needs a thread of its own: it blocks until the feed is released, which the test
  // itself does further down.
  std::thread retrying([&] { EXPECT_TRUE(core::Control{*c.core}.retry("t-again")); });
  // Once the retry committed, its events wait for the feed; the state stays held meanwhile, so
  // no other operation can reach the task until its `task_queued` is out.
  testing::wait_until([&] {
    // Polled through the store, because the live table is held by the waiting retry and reading it
    // here would block.
    const auto stored = c.folder.stored("t-again");
    return stored && stored->state == TaskState::Queued;
  });
  EXPECT_TRUE(c.core->live().held());
  // The release has to come before the join, or the join would wait for a thread that is itself
  // waiting for the feed.
  feed.release();
  retrying.join();
  c.core->waits().wait_drivers();
}

TEST(Retry, AStoppedTurnsRetainedResultIsDroppedSoTheTaskRunsAgain) {
  AgentsCore c;
  c.spawn("Ada");
  auto records = c.core->store().records();
  // Each task was admitted work, ended without an answer in its record, and retained its turn.
  const auto retained = [&](std::string id, TaskState state, bool cancelled) {
    TaskRecord t = testing::core_task(id);
    t.owner = "Ada";
    t.state = state;
    // A submission without a result in the record, so the retry is not refused for having an
    // answer already.
    t.submission = "wr-" + id;
    c.folder.save(t);
    c.core->tasks().add_task(t);
    record::SavedResult saved;
    saved.answer = "half of it";
    // This flag separates the two cases: a cancelled turn's half answer is dropped, any other is
    // kept.
    saved.cancelled = cancelled;
    ASSERT_TRUE(records.put(record::kSavedResultKind, id, "p", *vok_core::json::to_value(saved)));
  };
  retained("t-stopped", TaskState::Cancelled, true);
  retained("t-kept", TaskState::Failed, false);

  // Restored, the stopped turn's result would end the task cancelled again without running it.
  ASSERT_TRUE(core::Control{*c.core}.retry("t-stopped"));
  EXPECT_FALSE(c.stored(record::kSavedResultKind, "t-stopped"));
  // An answer that was kept stays, so that the work is not done twice.
  ASSERT_TRUE(core::Control{*c.core}.retry("t-kept"));
  EXPECT_TRUE(c.stored(record::kSavedResultKind, "t-kept"));
}

TEST(LeaveGroup, TakesOutOnlyTheMembersOfTheGroup) {
  AgentsCore c;
  spec::AgentSpec ada("Ada");
  ada.groups = {"g-1", "g-2"};
  ASSERT_TRUE(c.core->agents().spawn_record(ada, {}, {}, {}, {}));
  c.spawn("Bo");
  auto feed = c.core->events().subscribe();
  // Bo is in no group and Ghost does not exist, and both stand before Ada: neither may fail the
  // call or keep it from reaching her.
  ASSERT_TRUE(core::Control{*c.core}.leave_group("g-1", {"Bo", "Ghost", "Ada"}));
  EXPECT_EQ(c.core->agents().agent("Ada")->spec.groups, std::vector<std::string>{"g-2"});
  const auto stored = c.stored(record::kAgentKind, "p/Ada");
  EXPECT_EQ(vok_core::json::from_value<record::AgentRecord>(*stored)->spec.groups,
            std::vector<std::string>{"g-2"});
  // The changed record is announced as a spawn. The first such event names Ada although Bo came
  // earlier in the list, so nothing was announced for him.
  const auto spawned = testing::next_event<event::kind::AgentSpawned>(feed);
  ASSERT_TRUE(spawned);
  EXPECT_EQ(spawned->agent, "Ada");
}

}  // namespace
}  // namespace vok_orchestrate::core
