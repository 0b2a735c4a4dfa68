// Loading a project's records into a new core and settling what a stopped process left, on a
// real store: tasks left alone, resumed or failed, agents' running lists, and the reports
// still owed.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_driver.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/board/board.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/schedule_table.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/drive/loading.hpp"
#include "vok_orchestrate/record/message.hpp"
#include "vok_orchestrate/record/question.hpp"
#include "vok_orchestrate/schedule/record.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::testing {
namespace {

using record::AgentRecord;
using record::AgentState;
using record::TaskRecord;
using record::TaskState;

// The default scope "p-writer" is also the scope the tests below record unfinished invocations
// under, which is what links such a call to this agent's tasks. Change one without the other and
// the cut-short cases find nothing to fail. A second agent in the same store gets its own scope,
// as "reader" does with "p-reader".
AgentRecord load_agent(std::string name, std::string scope = "p-writer") {
  AgentRecord a;
  a.name = std::move(name);
  a.project = "p";
  a.scope = std::move(scope);
  a.spec = spec::AgentSpec(a.name);
  a.created_ms = 1;
  return a;
}

// ASSERT_TRUE returns only from this helper, so a failed save is reported but the calling test
// still goes on to its load.
void load_save_agent(const CoreFolder& folder, const AgentRecord& agent) {
  ASSERT_TRUE(record::save_agent(*folder.store, agent));
}

// The question asks about fs.write, the same action the cut-short tests record as an unfinished
// invocation, so a task waiting on it and a task cut short by it can be told apart in one store.
record::Question load_question() {
  vok_runtime::approval::ApprovalRequest request;
  request.action = "fs.write";
  return record::Question::ask(std::move(request), 5);
}

// Ids come out in the order given, unsorted, so a comparison with this list also checks the order
// of the source.
std::vector<std::string> load_ids(const std::vector<TaskRecord>& tasks) {
  std::vector<std::string> out;
  for (const TaskRecord& t : tasks) out.push_back(t.id);
  return out;
}

// Each kind of open task a stopped process can leave, what loading makes of it.
TEST(Load, EachOpenTaskIsLeftResumedOrKeptAsTheStoppedProcessLeftIt) {
  DrivenCore c;
  Sleeper live;
  Sleeper gone;
  // The killed child still supplies a pid to write into records, which then name a holder that no
  // longer runs.
  gone.child.kill();
  load_save_agent(c.folder, load_agent("writer"));

  // The fields down to `waiting_on` build the stored record, the rest say what loading must make
  // of it. `resumable` means that the id is in the list load returns and that the settled record
  // is saved; `interrupted` is the first answer of take_recovering.
  struct LoadCase {
    std::string id;
    TaskState state;
    std::uint32_t attempts;
    enum Holder { None, Dead, Live } holder;
    bool asked = false;
    bool run = false;
    std::optional<std::string> waiting_on{};
    // expected
    TaskState after;
    std::optional<std::string> waiting_after;
    bool resumable;
    bool interrupted;
  };
  // The rows differ in what decides the outcome. t-running and t-run both name the dead holder,
  // but the second has a `run` and is left alone. The holder is what matters for `interrupted`
  // here: t-waiting-pending has 3 attempts and no holder, and expects false, while t-asked has 1
  // attempt and a dead holder, and expects true.
  const std::vector<LoadCase> cases = {
      {"t-asked", TaskState::Running, 1, LoadCase::Dead, true, false, std::nullopt,
       TaskState::Waiting, "your answer", true, true},
      {"t-running", TaskState::Running, 2, LoadCase::Dead, false, false, std::nullopt,
       TaskState::Queued, "continues after a restart", true, true},
      {"t-pending", TaskState::Pending, 0, LoadCase::None, false, false, std::nullopt,
       TaskState::Queued, "continues after a restart", true, false},
      {"t-waiting-pending", TaskState::Pending, 3, LoadCase::None, false, false, std::nullopt,
       TaskState::Queued, "continues after a restart", true, false},
      {"t-suspended", TaskState::Suspended, 1, LoadCase::Dead, false, false, "agent suspended",
       TaskState::Suspended, "agent suspended", true, true},
      {"t-elsewhere", TaskState::Running, 1, LoadCase::Live, false, false, std::nullopt,
       TaskState::Running, std::nullopt, false, false},
      {"t-run", TaskState::Running, 1, LoadCase::Dead, false, true, std::nullopt,
       TaskState::Running, std::nullopt, false, false},
      {"t-done", TaskState::Done, 1, LoadCase::None, false, false, std::nullopt, TaskState::Done,
       std::nullopt, false, false},
  };
  for (const LoadCase& lc : cases) {
    TaskRecord t = core_task(lc.id);
    t.state = lc.state;
    t.attempts = lc.attempts;
    t.waiting_on = lc.waiting_on;
    // A claim is written as three fields together: pid, start time and owner token. With
    // Holder::None none of them is set here, so the task looks unclaimed.
    if (lc.holder == LoadCase::Dead) {
      t.pid = gone.pid();
      t.pid_start = 1'000'000;
      t.execution_owner = "old-token";
    } else if (lc.holder == LoadCase::Live) {
      t.pid = live.pid();
      // The start time goes with the pid because a system can give a pid to a new process; the
      // pair names this one process.
      t.pid_start = live.start();
      t.execution_owner = "other-token";
    }
    if (lc.asked) t.question = load_question();
    if (lc.run) t.run = "run-1";
    // The call carries only its action, so it reads as unfinished. Loading a resumable task must
    // add an outcome and a summary to it, which lets the checks below see that the record was
    // rewritten.
    t.tool_calls.push_back(record::ToolCallRecord{.action = "fs.read"});
    c.folder.save(t);
  }

  auto resumable = core::Loading{*c.core}.load(false);
  ASSERT_TRUE(resumable) << resumable.error().message();
  // The expected list comes from the table, so a new row needs no second edit. As it stands five
  // ids are resumable, and t-elsewhere, t-run and t-done are not.
  std::vector<std::string> expected_resumable;
  for (const LoadCase& lc : cases)
    if (lc.resumable) expected_resumable.push_back(lc.id);
  std::vector<std::string> got = *resumable;
  // Both lists are sorted before they are compared, so this test does not fix the order in which
  // load returns ids.
  std::ranges::sort(got);
  std::ranges::sort(expected_resumable);
  EXPECT_EQ(got, expected_resumable);

  for (const LoadCase& lc : cases) {
    SCOPED_TRACE(lc.id);
    // The core's copy and the stored record are checked apart, because loading changes the first
    // in memory and must save the second itself.
    const auto live_copy = c.core->tasks().task(lc.id);
    ASSERT_TRUE(live_copy);
    EXPECT_EQ(live_copy->state, lc.after);
    EXPECT_EQ(live_copy->waiting_on, lc.waiting_after);
    // Loading is built anew for each call, so the mark cannot live in that object: it is kept with
    // the core. The first call uses it up, hence the order of these two checks.
    EXPECT_EQ(core::Loading{*c.core}.take_recovering(lc.id), lc.interrupted);
    EXPECT_FALSE(core::Loading{*c.core}.take_recovering(lc.id));  // taken once
    const auto stored = c.folder.stored(lc.id);
    ASSERT_TRUE(stored);
    if (lc.resumable) {
      // Saved as settled: the dead holder is forgotten, the unfinished call marked stopped.
      EXPECT_EQ(stored->state, lc.after);
      EXPECT_FALSE(stored->pid);
      ASSERT_EQ(stored->tool_calls.size(), 1u);
      EXPECT_EQ(stored->tool_calls[0].ok, false);
      EXPECT_EQ(stored->tool_calls[0].summary, "stopped: the process stopped");
    } else {
      // In the three rows that reach this branch `state` and `after` are equal, so memory and
      // store must both still show the state that was saved above.
      EXPECT_EQ(stored->state, lc.state);  // nothing written
      EXPECT_FALSE(stored->tool_calls[0].ok);
    }
  }
  // Another live process's claim stays whole.
  EXPECT_EQ(c.core->tasks().task("t-elsewhere")->pid, live.pid());
}

// Loading rebuilds an agent's running list from the tasks' own claims. Of the ids an agent names,
// one stays only if its task is still held by a live process.
TEST(Load, AnAgentKeepsOnlyTheRunningTasksALiveClaimHolds) {
  DrivenCore c;
  Sleeper live;
  Sleeper gone;
  gone.child.kill();

  TaskRecord held = core_task("t-held");
  held.state = TaskState::Running;
  held.pid = live.pid();
  held.pid_start = live.start();
  held.execution_owner = "other-token";
  TaskRecord dead = core_task("t-dead");
  dead.state = TaskState::Running;
  dead.pid = gone.pid();
  dead.pid_start = 1'000'000;
  dead.execution_owner = "old-token";
  // A live pid alone is no claim.
  TaskRecord unclaimed = core_task("t-unclaimed");
  // Both pid and start time match the live process here; what is missing is the owner token, and
  // that is enough for the task to count as unclaimed.
  unclaimed.state = TaskState::Running;
  unclaimed.pid = live.pid();
  unclaimed.pid_start = live.start();
  // A task that waits for the person's answer, with no process, is no running task either.
  TaskRecord asking = core_task("t-asking");
  asking.state = TaskState::Waiting;
  asking.waiting_on = "your answer";
  asking.question = record::Question::ask(vok_runtime::approval::ApprovalRequest{}, 1);
  for (const TaskRecord& t : {held, dead, unclaimed, asking}) c.folder.save(t);

  // The current task is the dead one and t-held comes last, so loading has to do more than shorten
  // the list: t-held must become the current task, while the agent stays Running.
  AgentRecord busy = load_agent("writer");
  busy.state = AgentState::Running;
  busy.running = {"t-dead", "t-unclaimed", "t-held"};
  busy.current_task = "t-dead";
  load_save_agent(c.folder, busy);
  // None of the three ids survives: t-dead has a dead holder, t-missing has no record at all and
  // t-asking only waits for an answer. With the list empty, the current task is cleared and
  // Waiting turns into Idle.
  AgentRecord idle = load_agent("reader", "p-reader");
  idle.state = AgentState::Waiting;
  idle.running = {"t-dead", "t-missing", "t-asking"};
  idle.current_task = "t-dead";
  load_save_agent(c.folder, idle);

  ASSERT_TRUE(core::Loading{*c.core}.load(false));
  const auto writer = c.core->agents().agent("writer");
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->running, std::vector<std::string>{"t-held"});
  EXPECT_EQ(writer->current_task, "t-held");
  EXPECT_EQ(writer->state, AgentState::Running);
  const auto reader = c.core->agents().agent("reader");
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->running.empty());
  EXPECT_FALSE(reader->current_task);
  EXPECT_EQ(reader->state, AgentState::Idle);
  // The stored record is written with the agent's next change, not at load.
  const auto stored =
      c.folder.store->records().get(record::kAgentKind, AgentRecord::record_id("p", "reader"));
  // Two checks in one: that the read worked, and that a record was found.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(vok_core::json::from_value<AgentRecord>(**stored)->state, AgentState::Waiting);
}

// A change that may have half happened must not be repeated blindly. When a running task's agent
// has an unfinished mutating call that no process runs, loading fails the task instead of queueing
// it.
TEST(Load, AMutatingCallCutShortFailsTheTaskAndIsAnnounced) {
  DrivenCore c;
  load_save_agent(c.folder, load_agent("writer"));
  TaskRecord t = core_task("t-cut");
  t.state = TaskState::Running;
  t.attempts = 1;
  t.started_ms = 1;
  c.folder.save(t);
  auto call = vok_core::Invocation::create("fs.write", vok_core::RiskTier::Mutate,
                                           vok_core::json::Value::object());
  call.status = vok_core::InvocationStatus::Running;  // and no process runs it
  // The setup does not name t-cut in the invocation. The link is the scope, which is the one
  // load_agent gives to "writer".
  ASSERT_TRUE(c.folder.store->invocations().create("p-writer", call));
  // The same call is no reason to fail a task that waits for its answer.
  TaskRecord asked = core_task("t-asked");
  asked.state = TaskState::Waiting;
  asked.attempts = 1;
  asked.started_ms = 1;
  asked.question = load_question();
  c.folder.save(asked);

  auto resumable = core::Loading{*c.core}.load(false);
  ASSERT_TRUE(resumable);
  // Both tasks belong to the same setup and see the same unfinished call, yet only t-cut is left
  // out of the list: t-asked was waiting when the process stopped, not running.
  EXPECT_EQ(*resumable, std::vector<std::string>{"t-asked"});
  const auto failed = c.folder.stored("t-cut");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->state, TaskState::Failed);
  // The text takes the action's name from the invocation, so the person learns which change to
  // check before running the task again.
  EXPECT_EQ(failed->error,
            "interrupted: the process stopped while it ran during fs.write, which may or may "
            "not have happened. Check, then run the task again");
  EXPECT_TRUE(failed->finished_ms);
  EXPECT_FALSE(failed->waiting_on);
  EXPECT_EQ(c.core->tasks().task("t-cut")->state, TaskState::Failed);
  // Reading after sequence number 0 starts at the beginning of the log, so what load itself
  // emitted is included.
  auto events = c.core->events().events_after(0, 100);
  ASSERT_TRUE(events);
  const auto finished = std::ranges::find_if(*events, [](const event::OrchEvent& e) {
    const auto* f = std::get_if<event::kind::TaskFinished>(&e.kind);
    return f && f->task == "t-cut";
  });
  // This must stop the test when no event matched, since the next line reads through the iterator.
  ASSERT_NE(finished, events->end());
  EXPECT_EQ(std::get<event::kind::TaskFinished>(finished->kind).state, TaskState::Failed);
  EXPECT_EQ(c.core->tasks().task("t-asked")->state, TaskState::Waiting);
}

// A delegated task whose parent ended without success before the stop cancelled it is closed
// at load, its question with it; a child of a parent that is open or ended well goes on.
TEST(Load, AChildOfAParentThatFailedIsClosedNotResumed) {
  // Two parents that have ended, one Failed and one Done, each with an open child. Only the
  // parent's end state decides: t-orphan is cancelled, although a waiting task with a question is
  // otherwise resumable, and t-late goes on.
  DrivenCore c;
  load_save_agent(c.folder, load_agent("writer"));
  TaskRecord failed = core_task("t-failed");
  failed.state = TaskState::Failed;
  failed.children = {"t-orphan"};
  TaskRecord done = core_task("t-done");
  done.state = TaskState::Done;
  done.children = {"t-late"};
  TaskRecord orphan = core_task("t-orphan");
  orphan.parent = "t-failed";
  orphan.state = TaskState::Waiting;
  orphan.attempts = 1;
  orphan.question = load_question();
  TaskRecord late = core_task("t-late");
  late.parent = "t-done";
  late.state = TaskState::Queued;
  for (const TaskRecord& t : {orphan, late, failed, done}) c.folder.save(t);

  auto resumable = core::Loading{*c.core}.load(false);
  ASSERT_TRUE(resumable) << resumable.error().message();
  EXPECT_EQ(*resumable, std::vector<std::string>{"t-late"});
  const auto closed = c.folder.stored("t-orphan");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->state, TaskState::Cancelled);
  EXPECT_EQ(closed->error, "cancelled: the task that delegated it had ended");
  // The question has to go from the stored record and from the core's list of open questions; left
  // in either, a person could be asked on behalf of a closed task.
  EXPECT_FALSE(closed->question);
  EXPECT_TRUE(c.core->tasks().questions().empty());
  EXPECT_EQ(c.core->tasks().task("t-late")->state, TaskState::Queued);
}

// A parent the stop cut short while it waited for its child ends well in its next attempt
// without waiting for it again: the child runs on.
TEST(Load, AChildTheCutShortParentWaitedForRunsOnWhenTheParentEndsWell) {
  // The parent's second attempt does not wait for the child again, so the child's earlier link to
  // it must not get the child stopped when the parent ends.
  DrivenCore c;
  load_save_agent(c.folder, load_agent("writer"));
  TaskRecord parent = core_task("t-parent");
  parent.state = TaskState::Waiting;
  parent.waiting_on = "waiting for t-child";
  parent.children = {"t-child"};
  parent.attempts = 1;
  TaskRecord child = core_task("t-child");
  child.parent = "t-parent";
  child.state = TaskState::Queued;
  for (const TaskRecord& t : {parent, child}) c.folder.save(t);

  // The gate holds the child's answer back until it is opened, so the parent ends while the child
  // is still at work. Opened earlier, the child might finish first and the stop_reason check would
  // show nothing.
  Gate gate;
  c.driver.script("t-child", gate.script("the child's answer"));

  auto resumable = core::Loading{*c.core}.load(false);
  ASSERT_TRUE(resumable) << resumable.error().message();
  ASSERT_TRUE(c.core->runs().start("t-child"));
  ASSERT_TRUE(c.core->runs().start("t-parent"));
  const auto never = vok_os::sync::CancelToken::never();
  // The token is not cancelled, so this wait ends with the task; a parent that still waited for
  // its child would hang here, as the gate is closed.
  const auto ended = c.core->waits().wait_record("t-parent", never);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->state, TaskState::Done);
  // Checked between the parent's end and the gate's opening, the one stretch where a stop passed
  // down from the parent would show.
  EXPECT_FALSE(c.core->tasks().stop_reason("t-child"));
  gate.open();
  const auto child_end = c.core->waits().wait_record("t-child", never);
  ASSERT_TRUE(child_end && *child_end);
  EXPECT_EQ((*child_end)->state, TaskState::Done);
  EXPECT_EQ((*child_end)->result, "the child's answer");
}

// The task and the unfinished fs.write are set up as for a task that is failed as cut short. The
// saved result makes the difference, and the task is queued again.
TEST(Load, AnAdmittedTaskIsReservedAndASavedResultSkipsTheCutShortCheck) {
  DrivenCore c;
  load_save_agent(c.folder, load_agent("writer"));
  TaskRecord t = core_task("t-sub", "p", "s-1");
  t.state = TaskState::Running;
  t.attempts = 1;
  t.started_ms = 1;
  c.folder.save(t);
  // The result is stored under the task's own id. Its body is an empty object, so for this check
  // its presence is enough.
  ASSERT_TRUE(c.folder.store->records().put("orch_work_result", "t-sub", "p",
                                            vok_core::json::Value::object()));
  auto call = vok_core::Invocation::create("fs.write", vok_core::RiskTier::Mutate,
                                           vok_core::json::Value::object());
  call.status = vok_core::InvocationStatus::Running;
  ASSERT_TRUE(c.folder.store->invocations().create("p-writer", call));
  // Without the restart nothing is reserved, and an admitted task without a lease is left.
  {
    // A second core with its own store, holding the agent and the task but neither the result nor
    // the invocation. It shows that the flag passed to load decides whether such a task is taken
    // up.
    DrivenCore quiet;
    load_save_agent(quiet.folder, load_agent("writer"));
    quiet.folder.save(t);
    auto left = core::Loading{*quiet.core}.load(false);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
    EXPECT_EQ(quiet.core->tasks().task("t-sub")->state, TaskState::Running);
  }

  // With true, loading also reserves the tasks it takes up: this process's token goes into the
  // stored record, and the lease is kept for the later start.
  auto resumable = core::Loading{*c.core}.load(true);
  ASSERT_TRUE(resumable) << resumable.error().message();
  EXPECT_EQ(*resumable, std::vector<std::string>{"t-sub"});
  const auto stored = c.folder.stored("t-sub");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, TaskState::Queued);
  EXPECT_EQ(stored->execution_owner, c.core->claimant().token);  // this process holds it now
  ASSERT_TRUE(c.core->runs().start("t-sub"));                    // with the lease loading kept
  // The stored state is read only after the drivers have ended; read straight after start, it
  // could still show the task on its way.
  c.core->waits().wait_drivers();
  EXPECT_EQ(c.folder.stored("t-sub")->state, TaskState::Done);
}

// Both tasks owe a report to the same missing chat, so the attempt itself becomes visible as a
// logged warning, and the two tasks differ only in whether an attempt is made.
TEST(Load, FinishedTasksOwedAReportAreReportedLateAndMessagesAndBoardsLoad) {
  DrivenCore c;
  TaskRecord done = core_task("t-done");
  done.state = TaskState::Done;
  done.result = "all done";
  done.report_to = "chat-missing";
  done.reported = false;
  TaskRecord cancelled = core_task("t-cancelled");
  cancelled.state = TaskState::Cancelled;
  cancelled.report_to = "chat-missing";
  cancelled.reported = false;
  for (const TaskRecord& t : {done, cancelled}) c.folder.save(t);
  const record::MessageRecord m{"lead", "writer", "t-done", 7, "hello"};
  ASSERT_TRUE(c.folder.store->records().put(record::kMessageKind, "m-1", "p",
                                            *vok_core::json::to_value(m)));
  const board::Board b = board::Board::make("p", "user", "Ship it", std::nullopt);
  ASSERT_TRUE(
      c.folder.store->records().put(board::kBoardKind, b.id, "p", *vok_core::json::to_value(b)));
  // A record that does not read is skipped.
  ASSERT_TRUE(c.folder.store->records().put(record::kMessageKind, "m-2", "p",
                                            vok_core::json::Value::object()));

  // Capturing starts before the load, since the warnings are logged during it.
  vok_os::log::Capture logs;
  ASSERT_TRUE(core::Loading{*c.core}.load(false));
  // The report of the done task was tried (its chat is gone: logged), the cancelled one's not.
  const auto events = logs.events();
  const auto warned = std::ranges::count_if(events, [](const vok_os::log::Event& e) {
    return e.message.starts_with("could not post into the chat") &&
           std::ranges::find(e.fields, std::pair<std::string, std::string>{"task", "t-done"}) !=
               e.fields.end();
  });
  EXPECT_EQ(warned, 1);
  // The first count is limited to t-done, this one takes in every such warning. Both being 1
  // proves that t-cancelled caused none.
  EXPECT_EQ(std::ranges::count_if(events,
                                  [](const vok_os::log::Event& e) {
                                    return e.message.starts_with("could not post into the chat");
                                  }),
            1);
  {
    // Two message records were stored and one comes back, so m-2, an empty object, was left out
    // without failing the load.
    const auto sent = c.core->live().messages(2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].from, "lead");
    EXPECT_EQ(sent[0].at_ms, 7u);
    EXPECT_TRUE(std::ranges::any_of(c.core->work().boards(),
                                    [&](const board::Board& kept) { return kept.id == b.id; }));
  }
  // The tasks were saved as t-done, then t-cancelled, so the expected order is that of the ids and
  // not of saving.
  EXPECT_EQ(load_ids(c.core->tasks().all()), (std::vector<std::string>{"t-cancelled", "t-done"}));
}

// A schedule goes when nothing is left for it to do: no next time, not paused, no target, and no
// open last task.
TEST(Load, SpentSchedulesAreDeletedAndEveryOtherIsKept) {
  DrivenCore c;
  TaskRecord open = core_task("t-open");
  open.state = TaskState::Queued;
  TaskRecord done = core_task("t-done");
  done.state = TaskState::Done;
  for (const TaskRecord& t : {open, done}) c.folder.save(t);
  vok_core::schedule::When hourly;
  hourly.every_minutes = 60;
  const vok_core::schedule::Calendar calendar{.now_ms = 1'000'000,
                                              .local = vok_core::time::Zone::locate("UTC")};
  // Saves one schedule under a readable id. `edit` runs last, so it can override the spent state
  // set just before it.
  const auto put = [&](const std::string& id,
                       const std::function<void(schedule::ScheduleRecord&)>& edit) {
    schedule::ScheduleRecord s =
        schedule::ScheduleRecord::create("p", "writer", spec::TaskSpec("sum up"), hourly, calendar);
    s.id = id;
    // The base record is spent: no next time, and a last task that is Done. Each kept schedule
    // below changes one reason, so a failure points at the rule that broke.
    s.next_ms.reset();  // spent unless `edit` says otherwise
    s.last_task = "t-done";
    edit(s);
    ASSERT_TRUE(c.folder.store->records().put(schedule::kScheduleKind, id, "p",
                                              *vok_core::json::to_value(s)));
  };
  put("s-spent", [](schedule::ScheduleRecord&) {});
  // A schedule without a last task has no open task to wait for, so it is deleted like one whose
  // last task is done.
  put("s-never-ran", [](schedule::ScheduleRecord& s) { s.last_task.reset(); });
  // t-open is still Queued, so the schedule must stay until that task has ended, even with no next
  // time.
  put("s-open", [](schedule::ScheduleRecord& s) { s.last_task = "t-open"; });
  put("s-paused", [](schedule::ScheduleRecord& s) { s.paused = true; });
  put("s-next", [](schedule::ScheduleRecord& s) { s.next_ms = 2'000'000; });
  // This one names a target in place of an agent and is otherwise as spent as s-spent; the target
  // alone keeps it.
  put("s-target", [](schedule::ScheduleRecord& s) {
    s.target = "a-1";
    s.agent.clear();
  });

  ASSERT_TRUE(core::Loading{*c.core}.load(false));
  std::vector<std::string> kept;
  for (const schedule::ScheduleRecord& s : c.core->schedule_table().all()) kept.push_back(s.id);
  std::ranges::sort(kept);
  EXPECT_EQ(kept, (std::vector<std::string>{"s-next", "s-open", "s-paused", "s-target"}));
  // The table above shows only the core's copies. Reading the store proves that the records were
  // deleted too and would not return with the next load.
  for (const char* gone : {"s-spent", "s-never-ran"})
    EXPECT_FALSE(VOK_MUST(c.folder.store->records().get(schedule::kScheduleKind, gone))) << gone;
  EXPECT_TRUE(VOK_MUST(c.folder.store->records().get(schedule::kScheduleKind, "s-open")));
}

TEST(Load, ReservingAllAtOnceClaimsOnlyWhatNoLiveProcessHolds) {
  DrivenCore c;
  Sleeper live;
  TaskRecord free = core_task("t-free");
  free.attempts = 1;
  TaskRecord held = core_task("t-held");
  held.state = TaskState::Running;
  held.pid = live.pid();
  held.pid_start = live.start();
  held.execution_owner = "other-token";
  c.add(free);
  c.add(held);
  // A task held by a live process is passed over, not treated as an error: the call succeeds,
  // t-free gets this process's token and t-held keeps the other one.
  ASSERT_TRUE(core::Loading{*c.core}.reserve_all({"t-free", "t-held"}));
  EXPECT_EQ(c.folder.stored("t-free")->execution_owner, c.core->claimant().token);
  EXPECT_EQ(c.folder.stored("t-held")->execution_owner, "other-token");
  EXPECT_TRUE(core::Loading{*c.core}.take_recovering("t-free"));  // it had an attempt already
  ASSERT_TRUE(c.core->runs().start("t-free"));
  // start reports success even though the claim is refused, so the stored state checked below,
  // still Running, is what shows that nothing was run.
  ASSERT_TRUE(c.core->runs().start("t-held"));  // asks again, and is refused: nothing starts
  c.core->waits().wait_drivers();
  EXPECT_EQ(c.folder.stored("t-free")->state, TaskState::Done);
  EXPECT_EQ(c.folder.stored("t-held")->state, TaskState::Running);
  // A task that is gone fails the whole reservation, and nothing is claimed.
  TaskRecord other = core_task("t-other");
  c.add(other);
  ASSERT_TRUE(c.core->tasks().add_task(core_task("t-unsaved")));  // live, never stored
  // t-other comes first and could be claimed by itself. It must still have no owner afterwards, so
  // the claims are made together or not at all.
  EXPECT_FALSE(core::Loading{*c.core}.reserve_all({"t-other", "t-unsaved"}));
  EXPECT_FALSE(c.folder.stored("t-other")->execution_owner);
}

TEST(Load, EventsEmittedTogetherAreLoggedOnceAndSentInOrder) {
  DrivenCore c;
  // The feed is opened before anything is emitted, so all three events reach it.
  auto feed = c.core->events().subscribe();
  std::vector<event::EventKind> kinds;
  for (const char* id : {"t-a", "t-b", "t-c"})
    kinds.emplace_back(event::kind::TaskQueued{id, "continues after a restart"});
  c.core->events().emit_all(std::move(kinds));
  std::vector<std::uint64_t> seqs;
  for (const char* id : {"t-a", "t-b", "t-c"}) {
    auto got = feed.recv(vok_os::sync::CancelToken::never());
    ASSERT_TRUE(got);
    // The feed can carry more than one kind of item, so each is checked to be an event before its
    // fields are read.
    const auto* e = std::get_if<event::OrchEvent>(&*got);
    ASSERT_TRUE(e);
    EXPECT_EQ(std::get<event::kind::TaskQueued>(e->kind).task, id);
    seqs.push_back(e->seq);
  }
  EXPECT_TRUE(std::ranges::is_sorted(seqs));
  // Number 0 must stay unused, because events_after(0, ...) stands for reading from the start and
  // would otherwise miss the first event.
  EXPECT_NE(seqs.front(), 0u);
  auto logged = c.core->events().events_after(0, 10);
  ASSERT_TRUE(logged);
  ASSERT_EQ(logged->size(), 3u);
  // The log holds exactly three events with the numbers the feed delivered, so each was logged
  // once and a reader can match feed and log by number.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*logged)[i].seq, seqs[i]);
  c.core->events().emit_all({});  // nothing to log, nothing sent
  // try_recv returns at once on an empty feed; recv with a token that is not cancelled would block
  // here.
  EXPECT_FALSE(feed.try_recv());
}

}  // namespace
}  // namespace vok_orchestrate::testing
