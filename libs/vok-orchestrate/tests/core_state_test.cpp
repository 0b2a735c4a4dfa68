// The core over a real store: its reads, the save order of a task's copies (and the retried
// save of an end), queueing, the stop rules, stopping a tree, limits, and handing a live task
// to the next process.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_driver.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/drive/settlement.hpp"
#include "vok_orchestrate/drive/steps.hpp"
#include "vok_os/log.hpp"
#include "vok_test/raw_sql.hpp"

namespace vok_orchestrate::core {
namespace {

using record::TaskState;
using testing::core_task;
using testing::DrivenCore;
using vok_runtime::approval::ApprovalDecision;

// A task whose creation time is given, since that is the first key the reads sort by.
record::TaskRecord state_task_at(std::string id, std::uint64_t created) {
  record::TaskRecord t = core_task(std::move(id));
  t.created_ms = created;
  return t;
}

// An agent with a given creation time. The project "p" matches the lane "p/writer" used in the
// node test further down.
record::AgentRecord state_agent_at(std::string name, std::uint64_t created) {
  record::AgentRecord a;
  a.name = std::move(name);
  a.project = "p";
  a.scope = "p-" + a.name;
  a.spec = spec::AgentSpec(a.name);
  a.created_ms = created;
  return a;
}

// The kinds of the events a receiver has been sent so far, by tag.
std::vector<std::string> state_sent(Feed::Receiver& feed) {
  // Reading empties the receiver, so each call returns only what has arrived since the last one.
  // The tests rely on this to look at one step at a time.
  std::vector<std::string> out;
  while (auto got = feed.try_recv()) out.emplace_back(std::get<event::OrchEvent>(*got).type());
  return out;
}

TEST(CoreReads, AreSortedCopiesByCreationThenName) {
  DrivenCore c;
  // "t-b" and "t-a" share the time 2 and are added in the wrong order, so only the comparison by
  // id can put "t-a" first.
  for (auto [id, created] : {std::pair("t-b", 2), {"t-c", 1}, {"t-a", 2}})
    ASSERT_TRUE(c.core->tasks().add_task(state_task_at(id, created)));
  EXPECT_FALSE(c.core->tasks().add_task(state_task_at("t-a", 9)));  // the entry there is kept
  for (auto [name, created] : {std::pair("beta", 5), {"alpha", 5}, {"gamma", 4}})
    ASSERT_TRUE(c.core->agents().add_agent(state_agent_at(name, created)));
  std::vector<std::string> ids;
  for (const auto& t : c.core->tasks().all()) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"t-c", "t-a", "t-b"}));
  std::vector<std::string> names;
  for (const auto& a : c.core->agents().all()) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"gamma", "alpha", "beta"}));

  // A reader gets its own copy. Changing it must not reach the live record, which changes through
  // update_task.
  auto copy = *c.core->tasks().task("t-a");
  copy.objective = "changed";
  EXPECT_EQ(c.core->tasks().task("t-a")->objective, "write it");
  // Still 2 and not 9: the refused second add left the first entry alone.
  EXPECT_EQ(c.core->tasks().task("t-a")->created_ms, 2u);
  EXPECT_FALSE(c.core->tasks().task("t-none"));
  EXPECT_FALSE(c.core->agents().agent("none"));
}

TEST(SaveOrder, AnOlderCopySavedLateNeverReplacesANewerOne) {
  DrivenCore c;
  c.add(core_task("t-1"));
  // Adding the task made version 1, so this update makes version 2 and returns the copy of that
  // version. It is kept to be saved again after version 3.
  const auto first =
      *c.core->tasks().update_task("t-1", [](record::TaskRecord& r) { r.objective = "v2"; });
  const auto second =
      *c.core->tasks().update_task("t-1", [](record::TaskRecord& r) { r.objective = "v3"; });
  EXPECT_EQ(c.folder.stored("t-1")->objective, "v3");
  // The copy of version 2 arrives after the copy of version 3 was stored.
  ASSERT_TRUE(c.core->tasks().save_task(first, 2));
  // The late save reports success although it wrote nothing over the newer copy. Being overtaken
  // is normal when saves run side by side and must not look like a store failure.
  EXPECT_EQ(c.folder.stored("t-1")->objective, "v3");
  EXPECT_EQ(second.objective, "v3");
  EXPECT_FALSE(c.core->tasks().update_task("t-none", [](record::TaskRecord&) {}));
}

// Makes the next `n` writes of task records fail once each, then lets them through.
void state_fail_record_writes(const vok_test::TempDir& dir, int n) {
  // The counter lives in the database beside the records, and both triggers share it, so a write
  // is refused whether it arrives as an insert or an update. RAISE(FAIL) keeps what the statement
  // changed before it, so the decrement survives the refusal. With ABORT it would be undone, n
  // would never fall and every later write would be refused.
  const auto db = dir / "meta.db";
  ASSERT_EQ(
      vok_test::run_sql(db,
                        "CREATE TABLE refusals (n INTEGER); INSERT INTO refusals "
                        "VALUES (" +
                            std::to_string(n) +
                            ");"
                            "CREATE TRIGGER refuse_insert BEFORE INSERT ON records "
                            "WHEN (SELECT n FROM refusals) > 0 BEGIN "
                            "UPDATE refusals SET n = n - 1; SELECT RAISE(FAIL, 'refused'); END;"
                            "CREATE TRIGGER refuse_update BEFORE UPDATE ON records "
                            "WHEN (SELECT n FROM refusals) > 0 BEGIN "
                            "UPDATE refusals SET n = n - 1; SELECT RAISE(FAIL, 'refused'); END;"),
      "");
}

TEST(SaveOrder, AnEndThatFailsToSaveIsTriedAgainAndThenReturned) {
  {
    DrivenCore c;
    c.add(core_task("t-1"));
    // One refusal uses up the first try, so the save succeeds only if finish tries again.
    state_fail_record_writes(c.folder.dir, 1);
    ASSERT_TRUE(
        core::Steps{*c.core}.finish("t-1", Final{.result = "fine", .state = TaskState::Done}));
    EXPECT_EQ(c.folder.stored("t-1")->state, TaskState::Done);  // the second try stored it
  }
  {
    DrivenCore c;
    c.add(core_task("t-1"));
    // Two refusals use up both tries, and the error then has to reach the caller.
    state_fail_record_writes(c.folder.dir, 2);
    vok_os::log::Capture log;
    const auto saved =
        core::Steps{*c.core}.finish("t-1", Final{.result = "fine", .state = TaskState::Done});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().is<OrchError::Store>());
    // The end is applied to the live record before it is saved. After a failed save the two
    // disagree: memory says Done while the store still says Queued.
    EXPECT_EQ(c.folder.stored("t-1")->state, TaskState::Queued);
    EXPECT_EQ(c.core->tasks().task("t-1")->state, TaskState::Done);  // the live record has it
    bool logged = false;
    // Looks through all events instead of expecting one, as other messages may be logged on the
    // way.
    for (const auto& e : log.events())
      logged = logged || (e.level == vok_os::log::Level::error &&
                          e.message.starts_with("could not save the task: "));
    EXPECT_TRUE(logged);
  }
  {  // an open state is tried once: it is saved again with the task's next change
    DrivenCore c;
    c.add(core_task("t-1"));
    state_fail_record_writes(c.folder.dir, 1);
    vok_os::log::Capture log;
    c.core->tasks().queued("t-1", TaskState::Waiting, "your answer");
    // With a single refusal a second try would have stored Waiting. Finding Queued proves that
    // there was just one.
    EXPECT_EQ(c.folder.stored("t-1")->state, TaskState::Queued);
  }
}

TEST(Queued, SaysAChangeOnceAndNeverReopensAnEndedTask) {
  DrivenCore c;
  c.add(core_task("t-1"));
  // Subscribed after the task was added, so the feed holds only what the calls below send.
  auto feed = c.core->events().subscribe();
  c.core->tasks().queued("t-1", TaskState::Pending, "tasks t-0");
  c.core->tasks().queued("t-1", TaskState::Pending, "tasks t-0");  // said already
  EXPECT_EQ(state_sent(feed), std::vector<std::string>{"task_queued"});
  // State and reason are compared together. A change in either one is news, so the same text under
  // Suspended is announced and saved.
  c.core->tasks().queued("t-1", TaskState::Suspended, "tasks t-0");  // same reason, other state
  EXPECT_EQ(state_sent(feed), std::vector<std::string>{"task_queued"});
  const auto stored = c.folder.stored("t-1");
  EXPECT_EQ(stored->state, TaskState::Suspended);
  EXPECT_EQ(stored->waiting_on, "tasks t-0");

  ASSERT_TRUE(core::Steps{*c.core}.finish("t-1", Final::cancelled("cancelled")));
  (void)state_sent(feed);
  // Something that still tries to queue the task after its end finds it closed: no event goes out,
  // and neither the live nor the stored record changes.
  c.core->tasks().queued("t-1", TaskState::Queued, "continues after a restart");
  EXPECT_TRUE(state_sent(feed).empty());
  EXPECT_EQ(c.core->tasks().task("t-1")->state, TaskState::Cancelled);
  EXPECT_EQ(c.folder.stored("t-1")->state, TaskState::Cancelled);
  c.core->tasks().queued("t-none", TaskState::Queued, "x");
  EXPECT_TRUE(state_sent(feed).empty());
}

// The requests are applied in order to a fresh task, and the stop that remains is compared by
// name.
struct StateStopCase {
  const char* name;
  std::vector<Stop> requests;
  std::string recorded;  // the index name of the stop that stays
};

// Names a stop so that cases can be compared as text. A limit also carries its reason, which shows
// that the first limit's text was kept. Whatever is none of the three named kinds is reported as
// "shutdown".
std::string state_stop_name(const std::optional<Stop>& s) {
  if (!s) return "none";
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // The branches are chosen at compile time because only stop::Limit has a text member; a
        // plain if would not compile for the other kinds.
        if constexpr (std::is_same_v<V, stop::Cancel>) return "cancel";
        if constexpr (std::is_same_v<V, stop::Suspend>) return "suspend";
        if constexpr (std::is_same_v<V, stop::Limit>) return "limit:" + v.text;
        return "shutdown";
      },
      *s);
}

TEST(Stop, TheFirstRequestWinsAndACancellationOverridesTheOthers) {
  const StateStopCase cases[] = {
      {"suspend then cancel", {stop::Suspend{}, stop::Cancel{}}, "cancel"},
      {"cancel then suspend", {stop::Cancel{}, stop::Suspend{}}, "cancel"},
      {"cancel then limit", {stop::Cancel{}, stop::Limit{"steps"}}, "cancel"},
      {"limit then suspend", {stop::Limit{"steps"}, stop::Suspend{}}, "limit:steps"},
      {"suspend then limit", {stop::Suspend{}, stop::Limit{"steps"}}, "suspend"},
      {"limit then cancel", {stop::Limit{"steps"}, stop::Cancel{}}, "cancel"},
      {"shutdown is never recorded", {stop::Shutdown{}}, "none"},
  };
  for (const StateStopCase& c : cases) {
    SCOPED_TRACE(c.name);
    DrivenCore core;
    core.add(core_task("t-1"));
    // Taken before any stop is requested, so the check below shows that a token already handed out
    // is cancelled too.
    const auto token = core.core->tasks().cancel_token("t-1");
    for (const Stop& s : c.requests) core.core->tasks().stop("t-1", s);
    EXPECT_EQ(state_stop_name(core.core->tasks().stop_reason("t-1")), c.recorded);
    // Holds for the shutdown row as well: a shutdown ends the running work but leaves no reason on
    // the task, so it is not taken for a cancellation.
    EXPECT_TRUE(token.is_cancelled());
  }
  DrivenCore core;
  record::TaskRecord done = core_task("t-1");
  done.state = TaskState::Done;
  core.add(done);
  // An ended task takes no stop: no reason is recorded and its token stays clear.
  core.core->tasks().stop("t-1", stop::Cancel{});
  EXPECT_EQ(state_stop_name(core.core->tasks().stop_reason("t-1")), "none");
  EXPECT_FALSE(core.core->tasks().cancel_token("t-1").is_cancelled());
  EXPECT_EQ(state_stop_name(core.core->tasks().stop_reason("t-none")), "none");
}

TEST(Stop, OutcomesAndReasonsOfAStoppedTask) {
  DrivenCore c;
  c.add(core_task("t-1"));
  c.add(core_task("t-2"));
  // With no recorded request and the engine still running, the stop is read as a cancellation.
  EXPECT_EQ(state_stop_name(c.core->tasks().stopped("t-1")),
            "cancel");  // no request, engine running
  Final cancelled = stopped_before_start(*c.core, "t-1");
  EXPECT_EQ(cancelled.state, TaskState::Cancelled);
  EXPECT_EQ(cancelled.error, "cancelled");
  // A limit ends the task as Failed and not Cancelled, and its text becomes part of the error
  // after "budget exceeded: ".
  c.core->tasks().stop("t-2", stop::Limit{"max steps 3"});
  Final failed = stopped_before_start(*c.core, "t-2");
  EXPECT_EQ(failed.state, TaskState::Failed);
  EXPECT_EQ(failed.error, "budget exceeded: max steps 3");
  EXPECT_FALSE(failed.result);
}

// A stop that lands after settlement found the token clear, before the end is written: the
// turn's changes are drained first and the end is the stop's, whatever the driver answered.
TEST(Settle, AStopLandingAfterTheLookAtTheTokenDrainsAndDecidesTheEnd) {
  struct Case {
    const char* name;
    Stop stop;
    TaskState state;
    std::string error;
  };
  const Case cases[] = {
      {"cancel", stop::Cancel{}, TaskState::Cancelled, "cancelled"},
      {"limit", stop::Limit{"time: 1s"}, TaskState::Failed, "budget exceeded: time: 1s"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DrivenCore c;
    c.add(core_task("t-1"));
    // The turn runs under a child of the task's token, and its lifecycle is registered there. A
    // stop on the task has to find it through that link.
    auto turn = c.core->tasks().cancel_token("t-1").child();
    ASSERT_TRUE(turn);
    int aborted = 0;
    // Three callbacks stand for the stages of a turn's changes. Only the middle one counts its
    // calls, so aborted shows whether the changes were dropped and how often.
    ASSERT_TRUE(turn->register_lifecycle(std::make_shared<vok_tools::TurnLifecycle>(
        vok_tools::TurnLifecycle{"notes", [] { return vok_tools::Status(); },
                                 [&] {
                                   ++aborted;
                                   return vok_tools::Status();
                                 },
                                 [] { return vok_tools::Status(); }})));
    int passes = 0;
    const auto settled =
        settle(*c.core, "t-1", Final{.result = "r", .state = TaskState::Done}, [&] {
          // The hook may run more than once, because settlement starts over after it finds a stop.
          // Stopping on the first pass alone puts the stop in the gap between the look at the
          // token and the write.
          if (passes++ == 0) c.core->tasks().stop("t-1", k.stop);
        });
    ASSERT_TRUE(settled) << settled.error().message();
    EXPECT_EQ(aborted, 1);  // drained before the end was written
    const auto done = c.folder.stored("t-1");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->state, k.state);
    EXPECT_EQ(done->error, k.error);
    // The driver had answered "r" with Done. Neither survives, since the stop decides the whole
    // end and not just the state.
    EXPECT_FALSE(done->result);
  }
}

TEST(CancelTree, StopsParentsBeforeChildrenAndTheLastChildsSubtreeFirst) {
  DrivenCore c;
  record::TaskRecord a = core_task("A");
  a.children = {"B", "C"};
  record::TaskRecord b = core_task("B");
  // "missing" is in the list of children but not in the core; the walk must pass over it and still
  // reach the others.
  b.children = {"D", "missing"};
  for (const auto& t : {a, b, core_task("C"), core_task("D")}) c.add(t);
  std::vector<std::string> order;
  std::vector<vok_os::sync::Waker> wakers;
  for (const char* id : {"A", "B", "C", "D"})
    wakers.push_back(c.core->tasks().cancel_token(id).sync().on_cancel(
        [&order, id] { order.emplace_back(id); }));
  c.core->tasks().cancel_tree("A", stop::Limit{"cost"});
  // A comes first, then its last child C, then B and B's child D. A parent is stopped before its
  // children, so it is already stopping when they end.
  EXPECT_EQ(order, (std::vector<std::string>{"A", "C", "B", "D"}));
  for (const char* id : {"A", "B", "C", "D"})
    EXPECT_EQ(state_stop_name(c.core->tasks().stop_reason(id)), "limit:cost");
}

TEST(Limit, OnlyTheFirstStopOfALiveTaskAnnouncesIt) {
  DrivenCore c;
  record::TaskRecord parent = core_task("t-1");
  parent.children = {"t-2"};
  c.add(parent);
  c.add(core_task("t-2"));
  c.add(core_task("t-3"));
  record::TaskRecord done = core_task("t-4");
  done.state = TaskState::Done;
  c.add(done);
  auto feed = c.core->events().subscribe();
  // The limit goes to the whole tree under t-1 but is announced once, for the task it was set on;
  // t-2 gets the reason without an event of its own.
  c.core->tasks().limit("t-1", "max tokens 10");
  c.core->tasks().limit("t-1", "max tokens 10");  // a second limit says nothing
  EXPECT_EQ(state_sent(feed), std::vector<std::string>{"budget_exceeded"});
  EXPECT_EQ(state_stop_name(c.core->tasks().stop_reason("t-2")), "limit:max tokens 10");
  c.core->tasks().stop("t-3", stop::Cancel{});
  c.core->tasks().limit("t-3", "x");  // already cancelled
  c.core->tasks().limit("t-4", "x");  // done
  EXPECT_TRUE(state_sent(feed).empty());
  // The limit did not replace the earlier cancellation, just as it did not announce itself.
  EXPECT_EQ(state_stop_name(c.core->tasks().stop_reason("t-3")), "cancel");
}

TEST(Leave, HandsALiveTaskToTheNextProcess) {
  DrivenCore c;
  record::AgentRecord writer = state_agent_at("writer", 1);
  // Both tasks are running and t-1 is the current one, so leaving t-1 has to take it off the list
  // and choose a new current task.
  writer.running = {"t-1", "t-2"};
  writer.current_task = "t-1";
  ASSERT_TRUE(c.core->agents().add_agent(writer));

  record::TaskRecord asking = core_task("t-1");
  asking.state = TaskState::Running;
  asking.attempts = 2;
  asking.pid = 42;
  asking.pid_start = 7;
  // c1 has no outcome yet, so it was under way when the process stopped; c2 had finished. Only an
  // unfinished call may be closed by leave.
  asking.tool_calls = {
      record::ToolCallRecord{.id = "c1", .action = "files.read"},
      record::ToolCallRecord{.id = "c2", .action = "x", .ok = true, .summary = "s"}};
  // The task is in its second attempt, so k1 belongs to an earlier attempt and k2 to the present
  // one.
  asking.decisions = {record::Decision{.key = "k1", .attempt = 1},
                      record::Decision{.key = "k2", .attempt = 2}};
  vok_runtime::approval::ApprovalRequest request;
  // An open question with no answer. It is the reason the task is left as Waiting below and not as
  // Queued.
  asking.question = record::Question::ask(request, 5);
  c.add(asking);
  record::TaskRecord suspended = core_task("t-2", "p", "s-2");
  suspended.state = TaskState::Suspended;
  suspended.waiting_on = "agent writer is suspended";
  suspended.pid = 42;
  suspended.tool_calls = {record::ToolCallRecord{.id = "c3", .action = "y"}};
  c.add(suspended);
  c.add(core_task("t-3"));

  auto feed = c.core->events().subscribe();
  core::Steps{*c.core}.leave("t-1");
  const auto left = *c.folder.stored("t-1");
  EXPECT_EQ(left.state, TaskState::Waiting);
  EXPECT_EQ(left.waiting_on, "your answer");
  EXPECT_FALSE(left.pid);  // not admitted work
  EXPECT_FALSE(left.pid_start);
  EXPECT_EQ(left.tool_calls[0].ok, false);
  EXPECT_EQ(left.tool_calls[0].summary, "stopped: the process stopped");
  EXPECT_EQ(left.tool_calls[1].summary, "s");
  // Only a decision made in the attempt that is being left is carried to the next process; the one
  // from attempt 1 is not.
  EXPECT_FALSE(left.decisions[0].carry);
  EXPECT_TRUE(left.decisions[1].carry);
  // Waiting for the person's answer, the task leaves its agent's running list all the same,
  // and a task put back waiting is not announced as queued.
  const auto agent = *c.core->agents().agent("writer");
  EXPECT_EQ(agent.running, (std::vector<std::string>{"t-2"}));
  // The task still on the list takes over as the current one. Once t-2 has left as well, nothing
  // is current.
  EXPECT_EQ(agent.current_task, "t-2");
  // Counts one kind of event, since others may be sent. The read also empties the feed, so each
  // later count covers only the leave just before it.
  EXPECT_EQ(std::ranges::count(state_sent(feed), std::string("task_queued")), 0);

  core::Steps{*c.core}.leave("t-2");
  const auto kept = *c.folder.stored("t-2");
  // A suspension outlives the process: state and reason stay as they were, while the unfinished
  // call is still closed.
  EXPECT_EQ(kept.state, TaskState::Suspended);
  EXPECT_EQ(kept.waiting_on, "agent writer is suspended");
  EXPECT_EQ(kept.pid, 42u);  // admitted work keeps its process until its lease goes
  EXPECT_EQ(kept.tool_calls[0].summary, "stopped: the process stopped");
  EXPECT_EQ(std::ranges::count(state_sent(feed), std::string("task_queued")), 0);
  EXPECT_TRUE(c.core->agents().agent("writer")->running.empty());
  EXPECT_FALSE(c.core->agents().agent("writer")->current_task);

  // A plain task with no question and no suspension is queued again with a reason for the person,
  // and this is the one case of the three that is announced.
  core::Steps{*c.core}.leave("t-3");
  EXPECT_EQ(c.folder.stored("t-3")->waiting_on, "continues after a restart");
  EXPECT_EQ(std::ranges::count(state_sent(feed), std::string("task_queued")), 1);
}

TEST(Decided, RemembersOneDecisionPerCallAndNeverOneThatAsksEachTime) {
  DrivenCore c;
  record::TaskRecord task = core_task("t-1");
  task.attempts = 2;
  // A decision on another call, already marked to be carried, to show that adding one does not
  // touch the rest.
  task.decisions = {record::Decision{.key = "other", .attempt = 1, .carry = true}};
  c.add(task);
  vok_runtime::approval::ApprovalRequest request;
  request.action = "files.write";
  request.input = vok_core::json::Value{{"path", "a.txt"}};
  // A request that must be asked each time leaves no trace: the list still has its one entry after
  // the decision.
  request.ask_each_time = true;
  c.core->tasks().decided("t-1", request, ApprovalDecision::AllowOnce);
  EXPECT_EQ(c.core->tasks().task("t-1")->decisions.size(), 1u);
  request.ask_each_time = false;
  c.core->tasks().decided("t-1", request, ApprovalDecision::AllowOnce);
  // The later answer to the same call replaces the earlier one, so the list has 2 entries and not
  // 3, and Deny stands.
  c.core->tasks().decided("t-1", request, ApprovalDecision::Deny);  // the same call again
  const auto decisions = c.folder.stored("t-1")->decisions;
  ASSERT_EQ(decisions.size(), 2u);
  // The key is made from the action and its input, so the same action on another path counts as
  // another call.
  EXPECT_EQ(decisions[1].key, record::Decision::key_of("files.write", request.input));
  EXPECT_EQ(decisions[1].decision, ApprovalDecision::Deny);
  // Stamped with the attempt in which it was made, which is what leave compares when it chooses
  // the decisions to carry.
  EXPECT_EQ(decisions[1].attempt, 2u);
  EXPECT_FALSE(decisions[1].carry);
  EXPECT_TRUE(decisions[0].carry);  // another call's decision is kept as it was
  c.core->tasks().decided("t-none", request, ApprovalDecision::Deny);
}

TEST(Nodes, ATaskNodeShowsWhatAViewNeeds) {
  record::TaskRecord r = core_task("t-1");
  r.result = std::string(700, 'r');
  r.images = {record::TaskImage{.path = "a.png", .sha256 = "", .size = 0}};
  TaskRt never(r);
  // "@answer" marks the wait for a person and is no task id. The node leaves it out of
  // waiting_for, which would otherwise point at a task that does not exist.
  never.waiting_for = {"@answer"};
  graph::TaskNode node = task_node(never, 5'000);
  EXPECT_EQ(node.id, "task:t-1");
  EXPECT_TRUE(node.waiting_for.empty());
  EXPECT_EQ(node.elapsed_ms, 0u);  // never started
  // A result of 700 characters is cut to 600 and an ellipsis is added, so a view can tell that
  // text is missing.
  EXPECT_EQ(node.result, std::string(600, 'r') + "\u2026");
  EXPECT_EQ(node.images, std::vector<std::string>{"a.png"});

  r.started_ms = 1'000;
  TaskRt running(r);
  running.waiting_for = {"@answer", "t-2"};
  node = task_node(running, 4'000);
  // 4000 now less 1000 at the start gives 3000.
  EXPECT_EQ(node.elapsed_ms, 3'000u);
  EXPECT_EQ(node.waiting_for, std::vector<std::string>{"t-2"});
  EXPECT_EQ(task_node(running, 6'000).elapsed_ms, 5'000u);  // it grows with the clock
  // The clock reads 500, before the start at 1000. A plain unsigned subtraction would wrap to a
  // huge number, so the result is held at 0.
  EXPECT_EQ(task_node(running, 500).elapsed_ms, 0u);        // a clock set back shows 0

  r.finished_ms = 1'250;
  vok_runtime::approval::ApprovalRequest request;
  r.question = record::Question::ask(request, 1'100);
  // Once the task has finished, the time is taken from its end: 1250 less 1000 is 250, however
  // late the node is made.
  EXPECT_EQ(task_node(TaskRt(r), 9'000).elapsed_ms, 250u);
  EXPECT_TRUE(task_node(TaskRt(r), 9'000).question);
  r.question->answer = ApprovalDecision::AllowOnce;
  // Only an open question is shown. The record still holds the answered one, but a view has
  // nothing left to ask.
  EXPECT_FALSE(task_node(TaskRt(r), 9'000).question);  // answered
}

TEST(Nodes, AnAgentNodeShowsItsStepOnlyForARunningTask) {
  record::AgentRecord a = state_agent_at("writer", 1);
  a.running = {"t-1"};
  a.inbox = {record::Mail{.from = "user", .text = "hi", .at_ms = 1}};
  AgentRt rt(a);
  rt.step = record::Step{.task = "t-1", .action = "files.read", .input = {}, .since_ms = 1};
  vok_model::session::SessionSnapshot lane;
  lane.lane = "p/writer";
  // The agent's session is picked from the given snapshots by its lane, project and name joined by
  // a slash.
  graph::AgentNode node = agent_node(rt, "p", {lane}, nullptr);
  EXPECT_EQ(node.id, "agent:writer");
  EXPECT_TRUE(node.step);
  EXPECT_EQ(node.inbox, 1u);
  ASSERT_TRUE(node.session);
  EXPECT_EQ(node.session->lane, "p/writer");
  // The step names a task that is not in the running list, so it is left over from earlier work
  // and must not be shown as current.
  rt.step->task = "t-old";  // no longer running
  // With no snapshots there is no lane to match, and the node has no session.
  node = agent_node(rt, "p", {}, nullptr);
  EXPECT_FALSE(node.step);
  EXPECT_FALSE(node.session);
}

TEST(WaitingText, NamesTheAnswerFirstAndThenTheTasks) {
  using Entries = std::vector<std::string>;
  EXPECT_EQ(waiting_text(Entries{"@answer"}), "your answer");
  EXPECT_EQ(waiting_text(Entries{"t1", "t2"}), "tasks t1, t2");
  // The answer comes first wherever it stands in the list, and the tasks keep their order after
  // it. With nothing to wait for the text is empty, without a bare "tasks".
  EXPECT_EQ(waiting_text(Entries{"a", "@answer", "b"}), "your answer; tasks a, b");
  EXPECT_EQ(waiting_text(Entries{}), "");
}

}  // namespace
}  // namespace vok_orchestrate::core
