// The core with a scripted driver over a real store: tasks start under the capacity, the
// threads of ended drivers are joined as later ones end, stops end them as recorded, whole
// trees are cancelled, waits end with final records (in memory and through the store) or say
// why none can come, a parent waiting for its children gives its capacity to them and always
// takes its wait back, and the driver's dependency and suspension waits.
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_driver.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/drive/steps.hpp"
#include "vok_os/sync/watch.hpp"

namespace vok_orchestrate::core {
namespace {

using record::TaskState;
using testing::core_task;
using testing::DrivenCore;
using testing::Gate;
using testing::next_event;
using vok_os::sync::CancelToken;
namespace kind = event::kind;

record::TaskRecord driven_wait(DrivenCore& c, const std::string& id) {
  auto waited = c.core->waits().wait_record(id, CancelToken::never());
  EXPECT_TRUE(waited) << waited.error().message();
  EXPECT_TRUE(waited && *waited);
  return waited && *waited ? **waited : record::TaskRecord{};
}

TEST(Start, RunsNoMoreTasksThanItsCapacityAtOnce) {
  DrivenCore c(2);
  Gate gate;
  const std::vector<std::string> ids{"t-1", "t-2", "t-3", "t-4"};
  for (const std::string& id : ids) {
    c.add(core_task(id));
    c.driver.script(id, gate.script());
  }
  auto feed = c.core->events().subscribe();
  for (const std::string& id : ids) ASSERT_TRUE(c.core->runs().start(id));
  int started = 0;
  int held_back = 0;
  while (started < 2 || held_back < 2) {
    auto got = feed.recv(CancelToken::never());
    ASSERT_TRUE(got);
    const auto& e = std::get<event::OrchEvent>(*got);
    if (std::holds_alternative<kind::TaskStarted>(e.kind)) ++started;
    if (const auto* q = std::get_if<kind::TaskQueued>(&e.kind))
      held_back += q->reason.starts_with("capacity:") ? 1 : 0;
  }
  EXPECT_EQ(started, 2);
  EXPECT_EQ(c.core->waits().capacity().available(), 0u);
  int running = 0;
  for (const auto& t : c.core->tasks().all()) running += t.state == TaskState::Running ? 1 : 0;
  EXPECT_EQ(running, 2);
  gate.open();
  for (const std::string& id : ids) {
    const auto done = driven_wait(c, id);
    EXPECT_EQ(done.state, TaskState::Done);
    EXPECT_EQ(done.result, "ok");
    EXPECT_EQ(done.attempts, 1u);
  }
}

// Counts the calling thread's end on `latch`, once its function has returned and its
// thread-local objects go.
void count_at_thread_end(std::latch& latch) {
  thread_local struct AtEnd {
    std::latch* latch = nullptr;
    ~AtEnd() {
      if (latch) latch->count_down();
    }
  } at_end;
  at_end.latch = &latch;
}

// A driver's thread is joined by the drivers that end after it, not kept until the next start:
// once a burst of tasks is over, the thread of the one that ended last is all there is to join.
TEST(Start, TheThreadsOfEndedDriversAreJoinedAsLaterOnesEnd) {
  constexpr int kTasks = 24;
  DrivenCore c(4);
  Gate gate;  // every task is started before any ends
  std::latch ended(kTasks);
  c.driver.fallback([&, gated = gate.script()](core::Inner& core, const std::string& task,
                                               const CancelToken& cancel) mutable {
    count_at_thread_end(ended);
    return gated(core, task, cancel);
  });
  for (int i = 1; i <= kTasks; ++i) {
    const std::string id = "t-" + std::to_string(i);
    c.add(core_task(id));
    ASSERT_TRUE(c.core->runs().start(id));
  }
  gate.open();
  ended.wait();  // every driver's thread has run to its end
  EXPECT_EQ(c.core->waits().driver_threads(), 1u);
  c.core->waits().wait_drivers();
  EXPECT_EQ(c.core->waits().driver_threads(), 0u);
}

TEST(Start, ReservesEveryTaskAndStartsNothingHeldElsewhere) {
  DrivenCore c;
  EXPECT_EQ(c.core->runs().start("t-none").error().message(), "no task `t-none`");
  testing::Sleeper other;
  record::TaskRecord held = core_task("t-1");
  held.execution_owner = "other";
  held.pid = other.pid();
  held.pid_start = other.start();
  c.add(held);
  auto feed = c.core->events().subscribe();
  ASSERT_TRUE(c.core->runs().start("t-1"));
  c.core->waits().wait_drivers();
  EXPECT_FALSE(feed.try_recv());  // no driver ran
  EXPECT_EQ(*c.core->tasks().task("t-1"), held);

  // Not admitted work is reserved too, and its claim goes back when the driver ends.
  c.add(core_task("t-2"));
  ASSERT_TRUE(c.core->runs().start("t-2"));
  c.core->waits().wait_drivers();
  const auto stored = *c.folder.stored("t-2");
  EXPECT_EQ(stored.state, TaskState::Done);
  EXPECT_FALSE(stored.execution_owner);
  EXPECT_FALSE(stored.pid);
  EXPECT_FALSE(c.core->tasks().task("t-2")->execution_owner);
  // A later change of the live record does not write the claim back, so this process may
  // run the task again.
  ASSERT_TRUE(
      c.core->tasks().update_task("t-2", [](record::TaskRecord& r) { r.objective = "again"; }));
  EXPECT_FALSE(c.folder.stored("t-2")->execution_owner);
  const auto again = c.core->owners().reserve_execution("t-2");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->task.objective, "again");
}

TEST(Start, StopsEndRunningTasksAsRecorded) {
  DrivenCore c;
  Gate gate;
  record::TaskRecord parent = core_task("t-p");
  parent.children = {"t-c"};
  for (const auto& t : {parent, core_task("t-c"), core_task("t-s"), core_task("t-l")}) {
    c.add(t);
    c.driver.script(t.id, gate.script());
  }
  auto feed = c.core->events().subscribe();
  for (const char* id : {"t-p", "t-c", "t-s", "t-l"}) ASSERT_TRUE(c.core->runs().start(id));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(next_event<kind::TaskStarted>(feed));

  c.core->tasks().cancel_tree("t-p", stop::Cancel{});
  c.core->tasks().stop("t-s", stop::Suspend{});
  c.core->tasks().stop("t-s", stop::Cancel{});  // overrides the suspension
  c.core->tasks().limit("t-l", "max steps 2");
  for (const char* id : {"t-p", "t-c", "t-s"}) {
    const auto ended = driven_wait(c, id);
    EXPECT_EQ(ended.state, TaskState::Cancelled) << id;
    EXPECT_EQ(ended.error, "cancelled") << id;
  }
  const auto failed = driven_wait(c, "t-l");
  EXPECT_EQ(failed.state, TaskState::Failed);
  EXPECT_EQ(failed.error, "budget exceeded: max steps 2");
}

// Waits (ten seconds at most: a hang is a fault) until `rx` holds a value `done` accepts.
template <class T, class Done>
bool driven_until(typename vok_os::sync::Watch<T>::Receiver& rx, Done done) {
  const auto deadline = vok_os::sync::Clock::now() + std::chrono::seconds(10);
  while (!done(rx.borrow_and_update()))
    if (!rx.changed_until(CancelToken::never(), deadline)) return false;
  return true;
}

// The turn takes its stop the moment it is stopped and ends only when the test lets it: a
// cancel that comes after it saw a suspension, or once the suspended task runs again, still
// ends the task cancelled.
TEST(Start, ACancelOverridesASuspensionTheTurnHasSeen) {
  struct Case {
    const char* name;
    int calls;  // the script's calls, the last one cancelled
  };
  for (const Case& k : {Case{"while the turn ends", 1}, Case{"once it runs again", 2}}) {
    // Each call of the script counts up on its start and once more when it has its outcome.
    auto [steps_tx, steps_rx] = vok_os::sync::Watch<int>::channel(0);
    auto [go_tx, go_rx] = vok_os::sync::Watch<bool>::channel(false);
    const auto reached = [&steps_rx](int step) {
      return driven_until<int>(steps_rx, [step](int n) { return n >= step; });
    };
    DrivenCore c;
    Gate never;  // the turn ends only when it is stopped
    c.add(core_task("t-s"));
    c.driver.script(
        "t-s", [&steps_tx, turn = never.script(), go = go_rx](
                   core::Inner& core, const std::string& task, const CancelToken& cancel) mutable {
          steps_tx.modify([](int& n) { ++n; });
          core::Final outcome = turn(core, task, cancel);
          steps_tx.modify([](int& n) { ++n; });
          (void)driven_until<bool>(go, [](bool v) { return v; });
          return outcome;
        });
    ASSERT_TRUE(c.core->runs().start("t-s"));
    ASSERT_TRUE(reached(1)) << k.name;
    c.core->tasks().stop("t-s", stop::Suspend{});
    ASSERT_TRUE(reached(2)) << k.name;  // the script has seen the suspension
    if (k.calls == 2) {
      go_tx.send(true);
      ASSERT_TRUE(reached(3)) << k.name;  // and runs again
    }
    c.core->tasks().stop("t-s", stop::Cancel{});
    go_tx.send(true);
    c.core->waits().wait_drivers();
    const auto ended = c.core->tasks().task("t-s");
    ASSERT_TRUE(ended) << k.name;
    EXPECT_EQ(ended->state, TaskState::Cancelled) << k.name;
    EXPECT_EQ(ended->error, "cancelled") << k.name;
    EXPECT_EQ(steps_tx.borrow(), 2 * k.calls) << k.name;
  }
}

TEST(Start, AStopBeforeTheStartEndsTheTaskWithoutRunningIt) {
  DrivenCore c;
  c.add(core_task("t-1"));
  c.core->tasks().stop("t-1", stop::Limit{"cost"});
  ASSERT_TRUE(c.core->runs().start("t-1"));
  const auto ended = driven_wait(c, "t-1");
  EXPECT_EQ(ended.state, TaskState::Failed);
  EXPECT_EQ(ended.error, "budget exceeded: cost");
  EXPECT_EQ(ended.attempts, 0u);
}

TEST(WaitFinal, EndsWithTheFinalRecordOrSaysWhyNoneCanCome) {
  DrivenCore c;
  EXPECT_EQ(c.core->waits().wait_record("x", CancelToken::never()).error().message(),
            "no task `x`");
  // Stored, but neither admitted work nor known here.
  c.folder.save(core_task("t-elsewhere"));
  EXPECT_EQ(c.core->waits().wait_record("t-elsewhere", CancelToken::never()).error().message(),
            "no task `t-elsewhere`");

  record::TaskRecord failed = core_task("t-f");
  failed.state = TaskState::Failed;
  c.add(failed);
  EXPECT_EQ(driven_wait(c, "t-f").state, TaskState::Failed);  // at once, a normal end

  // Two waiters on one task both get its end.
  c.add(core_task("t-1"));
  std::vector<record::TaskRecord> got(2);
  std::vector<std::thread> waiters;
  for (auto& slot : got) waiters.emplace_back([&c, &slot] { slot = driven_wait(c, "t-1"); });
  ASSERT_TRUE(core::Steps{*c.core}.finish("t-1", Final{.result = "r", .state = TaskState::Done}));
  for (auto& w : waiters) w.join();
  for (const auto& r : got) EXPECT_EQ(r.result, "r");

  // A cancelled wait gives none.
  c.add(core_task("t-2"));
  CancelToken cancel;
  cancel.cancel();
  auto waited = c.core->waits().wait_record("t-2", cancel);
  ASSERT_TRUE(waited);
  EXPECT_FALSE(*waited);

  // The entry goes while a waiter waits (or just before it looks): an error either way, never
  // the open record.
  c.add(core_task("t-3"));
  std::optional<Result<std::optional<record::TaskRecord>>> gone;
  std::thread waiter([&] { gone = c.core->waits().wait_final("t-3", CancelToken::never()); });
  c.core->live().lock()->tasks.erase("t-3");
  waiter.join();
  ASSERT_TRUE(gone && !*gone);
  EXPECT_TRUE(gone->error().message() == "the task's driver ended" ||
              gone->error().message() == "no task `t-3`")
      << gone->error().message();
}

TEST(WaitAdmitted, WatchesTheStoreUntilTheHolderLetsGo) {
  DrivenCore c;
  Gate gate;
  c.add(core_task("t-1", "p", "s-1"));
  c.driver.script("t-1", gate.script("admitted"));
  auto feed = c.core->events().subscribe();
  ASSERT_TRUE(c.core->runs().start("t-1"));
  ASSERT_TRUE(next_event<kind::TaskStarted>(feed));
  std::optional<record::TaskRecord> got;
  std::thread waiter([&] { got = driven_wait(c, "t-1"); });
  gate.open();
  waiter.join();
  EXPECT_EQ(got->state, TaskState::Done);
  EXPECT_EQ(got->result, "admitted");
  EXPECT_FALSE(got->execution_owner);  // returned only once the claim was given back

  // Started, open and nobody executes it any more.
  record::TaskRecord stalled = core_task("t-2", "p", "s-2");
  stalled.state = TaskState::Running;
  stalled.attempts = 1;
  c.folder.save(stalled);
  EXPECT_EQ(c.core->waits().wait_record("t-2", CancelToken::never()).error().message(),
            "work execution stopped; reconnect to resume the saved task");

  // Not started yet: the waiter waits until it gives up.
  c.folder.save(core_task("t-3", "p", "s-3"));
  CancelToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    cancel.cancel();
  });
  auto waited = c.core->waits().wait_record("t-3", cancel);
  canceller.join();
  ASSERT_TRUE(waited);
  EXPECT_FALSE(*waited);
}

TEST(WaitChildren, TheParkedParentGivesItsCapacityToItsChildren) {
  DrivenCore c(1);
  record::TaskRecord parent = core_task("t-p");
  parent.children = {"t-c"};
  c.add(parent);
  c.add(core_task("t-c"));
  std::optional<Result<std::optional<std::vector<record::TaskRecord>>>> children;
  c.driver.script("t-p", [&](Inner& core, const std::string& task, const CancelToken& cancel) {
    EXPECT_TRUE(core.runs().start("t-c"));
    children = core.waits().wait_children(task, {"t-c"}, cancel);
    return Final{.result = "parent", .state = TaskState::Done};
  });
  auto feed = c.core->events().subscribe();
  ASSERT_TRUE(c.core->runs().start("t-p"));
  const auto waiting = next_event<kind::TaskWaiting>(feed);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->on, std::vector<std::string>{"t-c"});
  ASSERT_TRUE(next_event<kind::TaskResumed>(feed));
  EXPECT_EQ(driven_wait(c, "t-p").result, "parent");
  ASSERT_TRUE(children && *children && **children);
  ASSERT_EQ((**children)->size(), 1u);
  EXPECT_EQ((**children)->at(0).state, TaskState::Done);
  EXPECT_EQ(c.folder.stored("t-p")->waiting_on, std::nullopt);
}

TEST(WaitChildren, ACancelledWaitUnparksAndTakesNoCapacity) {
  DrivenCore c(1);
  Gate never_opened;
  record::TaskRecord parent = core_task("t-p");
  parent.children = {"t-c"};
  c.add(parent);
  c.add(core_task("t-c"));
  c.driver.script("t-c", never_opened.script());
  std::optional<Result<std::optional<std::vector<record::TaskRecord>>>> children;
  c.driver.script("t-p", [&](Inner& core, const std::string& task, const CancelToken& cancel) {
    EXPECT_TRUE(core.runs().start("t-c"));
    children = core.waits().wait_children(task, {"t-c", "t-missing"}, cancel);
    return stopped_before_start(core, task);
  });
  auto feed = c.core->events().subscribe();
  ASSERT_TRUE(c.core->runs().start("t-p"));
  ASSERT_TRUE(next_event<kind::TaskStarted>(feed, [](const auto& s) { return s.task == "t-c"; }));
  c.core->tasks().stop("t-p", stop::Cancel{});
  EXPECT_EQ(driven_wait(c, "t-p").state, TaskState::Cancelled);
  ASSERT_TRUE(children && *children);
  EXPECT_FALSE(**children);  // cancelled
  {
    auto state = c.core->live().lock();
    EXPECT_TRUE(state->tasks.at("t-p").waiting_for.empty());
    auto slots = state->tasks.at("t-p").slots->try_lock();
    ASSERT_TRUE(slots);
    EXPECT_EQ((*slots)->parked, 0u);
    EXPECT_FALSE((*slots)->capacity_permit);
  }
  // A parent that does not end done cancels its children; once both drivers are gone the one
  // slot is back, neither lost nor taken twice.
  EXPECT_EQ(driven_wait(c, "t-c").state, TaskState::Cancelled);
  c.core->waits().wait_drivers();
  EXPECT_EQ(c.core->waits().capacity().available(), 1u);
}

TEST(WaitChildren, AChildThatCannotBeAwaitedEndsTheWaitAndStillUnparks) {
  DrivenCore c;
  c.add(core_task("t-p"));
  c.add(core_task("t-1"));
  ASSERT_TRUE(core::Steps{*c.core}.finish("t-1", Final{.result = "one", .state = TaskState::Done}));
  auto feed = c.core->events().subscribe();
  auto waited =
      c.core->waits().wait_children("t-p", {"t-1", "t-none", "t-2"}, CancelToken::never());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "no task `t-none`");
  ASSERT_TRUE(next_event<kind::TaskWaiting>(feed));
  ASSERT_TRUE(next_event<kind::TaskResumed>(feed));
  EXPECT_EQ(c.core->tasks().task("t-p")->state, TaskState::Running);

  // An empty list parks and unparks at once, announcing only the resumption.
  auto none = c.core->waits().wait_children("t-p", {}, CancelToken::never());
  ASSERT_TRUE(none && *none);
  EXPECT_TRUE((*none)->empty());
  auto resumed = feed.try_recv();
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(std::holds_alternative<kind::TaskResumed>(std::get<event::OrchEvent>(*resumed).kind));
}

TEST(DriverWaits, DependenciesAndASuspendedAgent) {
  DrivenCore c;
  c.add(core_task("t-1"));
  c.add(core_task("t-dep"));
  record::TaskRecord failed = core_task("t-failed");
  failed.state = TaskState::Failed;
  c.add(failed);
  std::thread ender([&] {
    (void)core::Steps{*c.core}.finish("t-dep", Final{.result = "d", .state = TaskState::Done});
  });
  const auto done = core::Steps{*c.core}.wait_dependency("t-1", "t-dep");
  ender.join();
  ASSERT_TRUE(std::holds_alternative<record::TaskRecord>(done));
  EXPECT_EQ(std::get<record::TaskRecord>(done).state, TaskState::Done);
  EXPECT_EQ(
      std::get<record::TaskRecord>(core::Steps{*c.core}.wait_dependency("t-1", "t-failed")).state,
      TaskState::Failed);
  EXPECT_EQ(std::get<OrchError>(core::Steps{*c.core}.wait_dependency("t-1", "x")).message(),
            "no task `x`");

  record::AgentRecord writer;
  writer.name = "writer";
  writer.project = "p";
  writer.state = record::AgentState::Suspended;
  ASSERT_TRUE(c.core->agents().add_agent(writer));
  EXPECT_EQ(core::Steps{*c.core}.wait_suspension("t-1", "writer"), SuspensionOutcome::Time);
  std::thread resumer([&] {
    auto state = c.core->live().lock();
    state->agents.at("writer").state_tx.send(record::AgentState::Idle);
  });
  const auto changed = core::Steps{*c.core}.wait_suspension("t-1", "writer");
  resumer.join();
  // Either the resumption was seen in the race, or it was there before it began.
  EXPECT_EQ(changed, SuspensionOutcome::Changed);
  EXPECT_EQ(core::Steps{*c.core}.wait_suspension("t-1", "nobody"), SuspensionOutcome::Changed);
  {
    auto state = c.core->live().lock();
    state->agents.at("writer").state_tx.send(record::AgentState::Suspended);
  }
  std::thread stopper([&] { c.core->tasks().stop("t-1", stop::Cancel{}); });
  const auto stopped = core::Steps{*c.core}.wait_suspension("t-1", "writer");
  stopper.join();
  // A stop before the race leaves the timer; one during it ends the race.
  EXPECT_TRUE(stopped == SuspensionOutcome::Cancelled || stopped == SuspensionOutcome::Time);
  EXPECT_TRUE(
      std::holds_alternative<Cancelled>(core::Steps{*c.core}.wait_dependency("t-1", "t-1")));
}

// A dependency that has ended and a cancelled waiting task are both there at the race's first
// look: neither side has priority, so over many races each side wins some (a side missing from
// 200 fair draws has odds of 2^-199).
TEST(DriverWaits, ADependencyEndedAndACancelAtOneLookAreDrawnEitherWay) {
  DrivenCore c;
  c.add(core_task("t-1"));
  c.add(core_task("t-dep"));
  ASSERT_TRUE(core::Steps{*c.core}.finish("t-dep", Final{.result = "d", .state = TaskState::Done}));
  c.core->tasks().stop("t-1", stop::Cancel{});
  int records = 0;
  int cancelled = 0;
  for (int round = 0; round < 200; ++round) {
    const auto outcome = core::Steps{*c.core}.wait_dependency("t-1", "t-dep");
    if (const auto* record = std::get_if<record::TaskRecord>(&outcome)) {
      EXPECT_EQ(record->state, TaskState::Done);
      ++records;
    } else {
      EXPECT_TRUE(std::holds_alternative<Cancelled>(outcome));
      ++cancelled;
    }
  }
  EXPECT_GT(records, 0);
  EXPECT_GT(cancelled, 0);
}

}  // namespace
}  // namespace vok_orchestrate::core
