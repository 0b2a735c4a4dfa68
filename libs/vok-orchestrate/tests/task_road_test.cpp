// A task's road through the real runner on the scripted model: a turn that runs a tool and
// answers, one whose change asks and waits parked for the answer, failures tried again after a
// delay (and given up when no attempts are left), a change made once although the turn after it
// failed and was tried again, turns cut short by a cancel or a time limit, a dependency that
// ended badly, the mail to the agent that delegated a task, and the session of a thread heard.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "road_fixture.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_model/resilience/retry_policy.hpp"
#include "vok_model/session/managed_session.hpp"
#include "vok_orchestrate/admit/admit.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/chats.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/turns.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/drive/control.hpp"
#include "vok_orchestrate/drive/loading.hpp"
#include "vok_orchestrate/general/execute.hpp"
#include "vok_orchestrate/record/lifecycle.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_runtime/folder/snapshot.hpp"
#include "vok_runtime/harness/opening.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_store/sessions.hpp"
#include "vok_test/raw_sql.hpp"

namespace vok_orchestrate::testing {
namespace {

using record::TaskState;

constexpr const char* kRoadReadThenAnswer = R"([
  {"tool_calls": [{"name": "notes.read", "arguments": {}}]},
  {"content": "The notes say hello."}
])";

constexpr const char* kRoadWriteThenAnswer = R"([
  {"tool_calls": [{"name": "notes.write", "arguments": {"text": "hi"}}]},
  {"content": "Written."}
])";

std::vector<std::string> road_types(const std::vector<event::OrchEvent>& events) {
  std::vector<std::string> types;
  for (const auto& e : events) types.emplace_back(e.type());
  return types;
}

TEST(TaskRoad, ATurnRunsItsToolAnswersAndIsSettledForItsAgent) {
  Road road(kRoadReadThenAnswer);
  const record::TaskRecord done = road.settled(road.run("t1"));
  EXPECT_EQ(done.state, TaskState::Done);
  EXPECT_EQ(done.result, "The notes say hello.");
  EXPECT_FALSE(done.error);
  EXPECT_EQ(done.attempts, 1u);
  EXPECT_EQ(done.model, "mock-script");
  EXPECT_GT(done.brief_tokens, 0u);
  EXPECT_EQ(road.notes->calls(), std::vector<std::string>{"notes.read"});
  ASSERT_EQ(done.tool_calls.size(), 1u);
  EXPECT_EQ(done.tool_calls[0].action, "notes.read");

  const auto agent = road.core->agents().agent("writer");
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->tasks_done, 1u);
  EXPECT_TRUE(agent->running.empty());
  EXPECT_EQ(agent->state, record::AgentState::Idle);
  // The turn is recorded in the agent's own conversation, which the task started.
  ASSERT_TRUE(agent->session);
  auto conversation = vok_runtime::session::open(*road.engine, *agent->session);
  ASSERT_TRUE(conversation && *conversation);
  EXPECT_EQ((*conversation)->record.turn_count, 1u);

  const auto types = road_types(road.events());
  for (const char* type : {"task_started", "task_finished"})
    EXPECT_NE(std::ranges::find(types, type), types.end()) << type;
  // The stored record is the settled one.
  auto stored = record::get_task(*road.store, "t1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->state, TaskState::Done);
  EXPECT_EQ((*stored)->result, "The notes say hello.");
}

TEST(TaskRoad, TheFinishedEventCarriesTheResultsFirstTwoThousandCharacters) {
  const std::string long_answer(1999, 'x');
  for (const std::string& answer : {long_answer + "yz", long_answer + "y"}) {
    SCOPED_TRACE(answer.size());
    Road road(R"([{"content": ")" + answer + R"("}])");
    const record::TaskRecord done = road.settled(road.run("t1"));
    EXPECT_EQ(done.result, answer);  // the record keeps it whole
    std::optional<std::string> sent;
    for (const event::OrchEvent& e : road.events())
      if (const auto* f = std::get_if<event::kind::TaskFinished>(&e.kind)) sent = f->result;
    EXPECT_EQ(sent, answer.size() > 2000 ? long_answer + "y\u2026" : answer);
  }
}

TEST(TaskRoad, AChangeAsksWaitsParkedAndGoesOnWithTheAnswer) {
  Road road(kRoadWriteThenAnswer, /*gated=*/true);
  auto feed = road.core->events().subscribe();
  const std::string id = road.run("t1");
  const auto asked = next_event<event::kind::Asked>(feed);
  ASSERT_TRUE(asked);
  // Nothing ran yet, and the waiting task holds no capacity.
  EXPECT_TRUE(road.notes->calls().empty());
  EXPECT_EQ(road.core->waits().capacity().available(), 8u);
  const auto waiting = road.core->tasks().task(id);
  ASSERT_TRUE(waiting && waiting->question);
  EXPECT_EQ(waiting->question->id, asked->question);

  ASSERT_TRUE(road.core->turns().answer_question(
      id, asked->question, vok_runtime::approval::ApprovalDecision::AllowOnce));
  const record::TaskRecord done = road.final_of(id);
  EXPECT_EQ(done.state, TaskState::Done);
  EXPECT_EQ(done.result, "Written.");
  EXPECT_EQ(road.notes->calls(), std::vector<std::string>{"notes.write"});
}

TEST(TaskRoad, AnAnsweredChangeIsMadeOnceWhenTheTurnAfterItFails) {
  struct Case {
    const char* name;
    const char* script;
    int calls;  // the change, the failed call, then the retried turn's calls
    std::size_t reused;
  };
  const Case cases[] = {
      // The retried turn closes the work the earlier attempt did.
      {"closes", kRoadWriteThenAnswer, 3, 0},
      // The retried turn asks for the same change again: it is answered from the change
      // already made, neither asked again nor made again.
      {"repeats", R"([
        {"tool_calls": [{"name": "notes.write", "arguments": {"text": "hi"}}]},
        {"tool_calls": [{"name": "notes.write", "arguments": {"text": "hi"}}]},
        {"content": "Written."}
      ])",
       4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road road(c.script, /*gated=*/true);
    auto feed = road.core->events().subscribe();
    const std::string id = road.run("t1", [](record::TaskRecord& t) {
      t.max_attempts = 3;
      t.retry_delay_ms = 1;
    });
    const auto asked = next_event<event::kind::Asked>(feed);
    ASSERT_TRUE(asked);
    // The model is away for its next call, the one after the change is made.
    road.model->fail_first(1);
    ASSERT_TRUE(road.core->turns().answer_question(
        id, asked->question, vok_runtime::approval::ApprovalDecision::AllowOnce));
    const record::TaskRecord done = road.settled(id);
    EXPECT_EQ(done.state, TaskState::Done);
    EXPECT_EQ(done.result, "Written.");
    EXPECT_EQ(done.attempts, 2u);
    EXPECT_EQ(road.notes->calls(), std::vector<std::string>{"notes.write"});
    EXPECT_EQ(road.model->calls(), c.calls);
    EXPECT_EQ(std::ranges::count_if(done.tool_calls,
                                    [](const record::ToolCallRecord& r) { return r.reused; }),
              c.reused);
    std::size_t questions = 0;
    for (const auto& e : road.events())
      questions += std::holds_alternative<event::kind::Asked>(e.kind);
    EXPECT_EQ(questions, 1u);
    // The retried turn's brief, recorded as its input, names the change already made.
    const auto agent = road.core->agents().agent("writer");
    ASSERT_TRUE(agent && agent->session);
    auto turns = road.store->sessions().list_turn_texts(*agent->session, 1);
    ASSERT_TRUE(turns && turns->size() == 1u);
    EXPECT_NE(turns->front().input.find(R"(notes.write ({"text":"hi"}))"), std::string::npos)
        << turns->front().input;
  }
}

TEST(TaskRoad, AFailedTurnIsTriedAgainAfterADelayUntilNoAttemptsAreLeft) {
  struct Case {
    int failures;
    std::uint32_t max_attempts;
    TaskState state;
    std::uint32_t attempts;
    std::size_t retries;
  };
  for (const Case c : {Case{1, 3, TaskState::Done, 2, 1}, Case{5, 2, TaskState::Failed, 2, 1},
                       Case{1, 1, TaskState::Failed, 1, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.failures << " failures, " << c.max_attempts);
    Road road(kRoadReadThenAnswer);
    road.model->fail_first(c.failures);
    const record::TaskRecord done = road.final_of(road.run("t1", [&](record::TaskRecord& t) {
      t.max_attempts = c.max_attempts;
      t.retry_delay_ms = 1;
    }));
    EXPECT_EQ(done.state, c.state);
    EXPECT_EQ(done.attempts, c.attempts);
    if (c.state == TaskState::Failed) {
      ASSERT_TRUE(done.error);
      EXPECT_NE(done.error->find("the model is away"), std::string::npos) << *done.error;
    }
    std::vector<event::kind::TaskRetry> retries;
    for (const auto& e : road.events())
      if (const auto* r = std::get_if<event::kind::TaskRetry>(&e.kind)) retries.push_back(*r);
    ASSERT_EQ(retries.size(), c.retries);
    if (!retries.empty()) {
      EXPECT_EQ(retries[0].attempt, 2u);
      EXPECT_EQ(retries[0].delay_ms, 1u);
      EXPECT_NE(retries[0].error.find("the model is away"), std::string::npos);
    }
  }
}

TEST(TaskRoad, ATurnCutShortEndsAsItsStopSays) {
  {
    Road road(kRoadReadThenAnswer);
    road.model->hold();
    const std::string id = road.run("t1");
    road.model->wait_calls(1);
    ASSERT_TRUE(core::Control{*road.core}.cancel(id));
    const record::TaskRecord done = road.final_of(id);
    EXPECT_EQ(done.state, TaskState::Cancelled);
    EXPECT_EQ(done.error, "cancelled");
    EXPECT_FALSE(done.result);
  }
  {
    Road road(kRoadReadThenAnswer);
    road.model->hold();
    const record::TaskRecord done =
        road.final_of(road.run("t1", [](record::TaskRecord& t) { t.budget.timeout_secs = 1; }));
    EXPECT_EQ(done.state, TaskState::Failed);
    EXPECT_EQ(done.error, "budget exceeded: time: 1s");
  }
}

// Waits for a "task_queued" event of `task` with `reason`; false when none came.
bool road_queued(core::Feed::Receiver& feed, const std::string& task, const std::string& reason) {
  return next_event<event::kind::TaskQueued>(
             feed,
             [&](const event::kind::TaskQueued& q) { return q.task == task && q.reason == reason; })
      .has_value();
}

// Whether the feed told that `task` could not finish its changes.
bool road_told_retrying(const std::vector<event::OrchEvent>& events, const std::string& task) {
  for (const auto& e : events)
    if (const auto* q = std::get_if<event::kind::TaskQueued>(&e.kind);
        q && q->task == task && q->reason == "Could not finish this task. Retrying.")
      return true;
  return false;
}

// A turn's changes that fail to finish are drained again until they do: the failed drain ends
// the turn as a failure worth retrying, and the next attempt runs.
TEST(TaskRoad, ChangesThatFinishOnlyAfterFailedDrainsLetTheTaskGoOn) {
  Road road(R"([
    {"tool_calls": [{"name": "notes.lock", "arguments": {"fails": 3}}]},
    {"content": "Locked."},
    {"content": "Done after the lock."}
  ])");
  const std::string id = road.run("t1", [](record::TaskRecord& t) {
    t.max_attempts = 2;
    t.retry_delay_ms = 1;
  });
  const record::TaskRecord done = road.settled(id);
  EXPECT_EQ(done.state, TaskState::Done) << done.error.value_or("no error");
  EXPECT_EQ(done.attempts, 2u);
  // The commit failed, then two aborts; the third abort went through.
  EXPECT_EQ(road.notes->tries.load(), 4);
  EXPECT_EQ(road.notes->aborts.load(), 1);
  EXPECT_TRUE(road_told_retrying(road.events(), id));
}

// The finished turns the store holds (a turn that runs holds a placeholder naming its process).
int road_recorded_turns(Road& road) {
  const auto rows = vok_test::query(
      road.dir.path() / "meta.db",
      "SELECT count(*) FROM session_turns WHERE json_extract(json, '$.pid') IS NULL");
  return rows.empty() ? -1 : std::stoi(rows[0]);
}

// A turn is recorded only once its pending changes finished: while a failed drain is tried
// again, the conversation holds the turn as running, not as failed.
TEST(TaskRoad, ATurnIsRecordedOnlyOnceItsPendingChangesFinished) {
  Road road(R"([
    {"tool_calls": [{"name": "notes.lock", "arguments": {"fails": 3}}]},
    {"content": "Locked."},
    {"content": "Done after the lock."}
  ])");
  std::vector<int> recorded;  // at each try after the turn's own commit
  road.notes->on_try = [&](int n) {
    if (n > 1) recorded.push_back(road_recorded_turns(road));
  };
  const std::string id = road.run("t1", [](record::TaskRecord& t) {
    t.max_attempts = 2;
    t.retry_delay_ms = 1;
  });
  const record::TaskRecord done = road.settled(id);
  EXPECT_EQ(done.state, TaskState::Done) << done.error.value_or("no error");
  EXPECT_EQ(recorded, std::vector<int>({0, 0, 0}));
  // Both turns were recorded in the end: the failed one and the answered one.
  EXPECT_EQ(road_recorded_turns(road), 2);
}

// The time limit is off once the turn's commit was waited for: a limit that runs out while the
// turn's changes are finished does not stop the task, whose failed turn is tried again.
TEST(TaskRoad, ATimeLimitRunningOutAfterTheTurnsCommitLeavesItsOutcome) {
  Road road(R"([
    {"tool_calls": [{"name": "notes.lock", "arguments": {"fails": 1}}]},
    {"content": "Locked."},
    {"content": "Done after the lock."}
  ])");
  // The try after the failed commit waits for the limit to stop the task, for three times the
  // limit at most.
  road.notes->on_try = [&](int n) {
    if (n != 2) return;
    for (int i = 0; i < 300 && !road.core->tasks().stop_reason("t1"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  const std::string id = road.run("t1", [](record::TaskRecord& t) {
    t.budget.timeout_secs = 1;
    t.max_attempts = 2;
    t.retry_delay_ms = 1;
  });
  const record::TaskRecord done = road.settled(id);
  EXPECT_EQ(done.state, TaskState::Done) << done.error.value_or("no error");
  EXPECT_EQ(done.attempts, 2u);
}

// The program's stop ends the wait for changes that cannot finish (waited for on, the stop would
// never finish): the task is neither failed nor cancelled but left to the next start, its
// execution lock and slots given back.
TEST(TaskRoad, AStopEndsTheWaitForChangesThatCannotFinish) {
  Road road(R"([
    {"tool_calls": [{"name": "notes.lock", "arguments": {}}]},
    {"content": "Locked."}
  ])");
  const std::string id = road.run("t1");
  // The drains go on (the turn's own, then those after it) and the task stays open.
  ASSERT_TRUE(road.notes->wait_tries(5, std::chrono::seconds(10)));
  EXPECT_TRUE(record::is_unfinished(road.core->tasks().task(id)->state));
  EXPECT_TRUE(road_told_retrying(road.events(), id));
  core::Loading{*road.core}.shut_down({id});
  road.core->waits().wait_drivers();
  auto stored = record::get_task(*road.store, id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE(record::is_unfinished((*stored)->state)) << record::as_str((*stored)->state);
  EXPECT_FALSE((*stored)->error);
  EXPECT_EQ((*stored)->waiting_on, "continues after a restart");
  EXPECT_EQ(road.notes->aborts.load(), 0);
  EXPECT_EQ(road.core->waits().capacity().available(), 8u);
  auto lock = road.core->owners().agent_execution_lock("writer", "default");
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE((*lock)->try_lock());
}

// Each attempt's turn runs under the task's token: a task cancelled after an attempt whose
// change went through has that change aborted as it settles.
TEST(TaskRoad, ACancelledTaskAbortsWhatItsEarlierAttemptCommitted) {
  Road road(R"([
    {"tool_calls": [{"name": "notes.lock", "arguments": {"fails": 0}}]},
    {"content": "Done."}
  ])");
  // The model is away for the call after the lock: the attempt fails, to be tried again.
  road.notes->on_lock = [&road] { road.model->fail_first(1); };
  auto feed = road.core->events().subscribe();
  const std::string id = road.run("t1", [](record::TaskRecord& t) {
    t.max_attempts = 2;
    t.retry_delay_ms = 20'000;
  });
  ASSERT_TRUE(next_event<event::kind::TaskRetry>(
      feed, [&](const event::kind::TaskRetry& r) { return r.task == id; }));
  EXPECT_EQ(road.notes->aborts.load(), 0);
  ASSERT_TRUE(core::Control{*road.core}.cancel(id));
  EXPECT_EQ(road.settled(id).state, TaskState::Cancelled);
  EXPECT_EQ(road.notes->aborts.load(), 1);
}

// A settled task lets go of its attempts' drained turns: a later cancel of its token reaches
// none of them.
TEST(TaskRoad, ASettledTaskLetsGoOfItsDrainedTurns) {
  Road road(R"([
    {"tool_calls": [{"name": "notes.lock", "arguments": {"fails": 0}}]},
    {"content": "Locked."}
  ])");
  const std::string id = road.run("t1");
  EXPECT_EQ(road.settled(id).state, TaskState::Done);
  std::optional<vok_runtime::cancel::CancelToken> token;
  {
    auto state = road.core->live().lock();
    token = state->tasks.at(id).cancel;
  }
  ASSERT_TRUE(token->cancel_and_wait());
  EXPECT_EQ(road.notes->tries.load(), 1);
  EXPECT_EQ(road.notes->aborts.load(), 0);
}

TEST(TaskRoad, AMessageTheTurnNeverSawWaitsInTheAgentsInbox) {
  Road road(kRoadReadThenAnswer);
  road.model->hold();
  const std::string id = road.run("t1");
  road.model->wait_calls(1);
  auto lead = road.core->agents().spawn_record(spec::AgentSpec("lead"), std::nullopt, std::nullopt,
                                               std::nullopt, std::nullopt);
  ASSERT_TRUE(lead) << lead.error().message();
  // The running turn takes it in its steering queue; it ends before the model reads it.
  ASSERT_EQ(road.core->chats().send_with_context(
                core::Letter{"lead", "writer", "check the dates", {}, "the data"}),
            true);
  ASSERT_TRUE(core::Control{*road.core}.cancel(id));
  EXPECT_EQ(road.settled(id).state, TaskState::Cancelled);
  const auto agent = road.core->agents().agent("writer");
  ASSERT_TRUE(agent);
  ASSERT_EQ(agent->inbox.size(), 1u);
  EXPECT_NE(agent->inbox[0].text.find("check the dates"), std::string::npos)
      << agent->inbox[0].text;
  EXPECT_EQ(agent->inbox[0].context, "the data");
}

TEST(TaskRoad, ASuspendedAgentsTaskWaitsAndRunsAgainOnceResumed) {
  Road road(kRoadReadThenAnswer);
  auto feed = road.core->events().subscribe();
  road.model->hold();
  const std::string id = road.run("t1");
  road.model->wait_calls(1);
  road.model->release();
  ASSERT_TRUE(core::Control{*road.core}.suspend("writer"));
  ASSERT_TRUE(road_queued(feed, id, "agent writer is suspended"));
  EXPECT_EQ(road.core->tasks().task(id)->state, TaskState::Suspended);
  ASSERT_TRUE(core::Control{*road.core}.resume("writer"));
  const record::TaskRecord done = road.settled(id);
  EXPECT_EQ(done.state, TaskState::Done);
  EXPECT_EQ(done.result, "The notes say hello.");
  EXPECT_EQ(done.attempts, 2u);
}

TEST(TaskRoad, TheAgentsNextTaskStartsOnlyAfterItsRunningOneIsSettled) {
  Road road(kRoadReadThenAnswer);
  auto feed = road.core->events().subscribe();
  road.model->hold();
  const std::string first = road.run("a");
  road.model->wait_calls(1);
  const std::string second = road.run("b");
  ASSERT_TRUE(road_queued(feed, second, "agent writer is busy"));
  road.model->release();
  ASSERT_TRUE(core::Control{*road.core}.cancel(first));
  EXPECT_EQ(road.settled(second).state, TaskState::Done);
  // In the log, the first task ends before the second one starts.
  std::optional<std::size_t> finished;
  std::optional<std::size_t> started;
  const auto events = road.events();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (const auto* f = std::get_if<event::kind::TaskFinished>(&events[i].kind);
        f && f->task == first)
      finished = i;
    if (const auto* s = std::get_if<event::kind::TaskStarted>(&events[i].kind);
        s && s->task == second)
      started = i;
  }
  ASSERT_TRUE(finished && started);
  EXPECT_LT(*finished, *started);
}

TEST(TaskRoad, ATaskWaitsForTheOrchestratorsCapacity) {
  Road road(kRoadReadThenAnswer, /*gated=*/false, /*capacity=*/1);
  auto other = road.core->agents().spawn_record(spec::AgentSpec("other"), std::nullopt,
                                                std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(other) << other.error().message();
  auto feed = road.core->events().subscribe();
  road.model->hold();
  const std::string first = road.run("a");
  road.model->wait_calls(1);
  const std::string second = road.run("b", [](record::TaskRecord& t) { t.owner = "other"; });
  ASSERT_TRUE(road_queued(feed, second, "capacity: 1 tasks running, the limit"));
  road.model->release();
  ASSERT_TRUE(core::Control{*road.core}.cancel(first));
  EXPECT_EQ(road.settled(second).state, TaskState::Done);
  EXPECT_EQ(road.core->waits().capacity().available(), 1u);
}

// A readable snapshot of an empty folder, saved as "before.json" in `folder`.
void road_snapshot(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder / "empty");
  const auto taken = vok_runtime::folder::Before::take(folder / "empty", folder / "before");
  ASSERT_TRUE(taken.save(folder / "before.json"));
}

// What a program left for a finished task (its run record, its work folder) goes with the
// recording of its work, and only below the store's own "work" folder; a task whose snapshot
// cannot be read keeps both.
TEST(TaskRoad, WhatAProgramLeftIsClearedOnlyBelowTheStoresWorkFolder) {
  Road road(R"([
    {"tool_calls": [{"name": "notes.read", "arguments": {"n": 1}}]},
    {"content": "One."},
    {"tool_calls": [{"name": "notes.read", "arguments": {"n": 2}}]},
    {"content": "Two."},
    {"content": "Three."}
  ])");
  namespace fs = std::filesystem;
  const fs::path work = road.dir.path() / "work";
  const fs::path outside =
      road.dir.path().parent_path() / (road.dir.path().filename().string() + "-outside");
  fs::create_directories(work / "t1" / "before");
  std::ofstream(work / "t1" / "before" / "a.txt") << "a";
  road_snapshot(work / "t1");
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  road_snapshot(outside);
  // A link inside the folder, and a task folder that is a link: neither is followed.
  fs::create_directory_symlink(outside, work / "t1" / "out");
  fs::create_directory_symlink(outside, work / "t2");
  // A damaged snapshot: nothing to record, so nothing is removed.
  fs::create_directories(work / "t3");
  std::ofstream(work / "t3" / "before.json") << "{}";
  const auto left_run = [&](const std::string& task) {
    auto left = road.store->records().get("orch_worker", task);
    EXPECT_TRUE(left) << left.error().message();
    return left && *left;
  };
  for (const std::string task : {"t1", "t3"}) {
    auto kept =
        road.store->records().put("orch_worker", task, "p", vok_core::json::Value{{"run", 1}});
    ASSERT_TRUE(kept) << kept.error().message();
  }

  EXPECT_EQ(road.settled(road.run("t1")).state, TaskState::Done);
  EXPECT_FALSE(fs::exists(fs::symlink_status(work / "t1")));
  EXPECT_FALSE(left_run("t1"));
  EXPECT_EQ(road.settled(road.run("t2")).state, TaskState::Done);
  EXPECT_FALSE(fs::exists(fs::symlink_status(work / "t2")));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside / "before.json"));
  EXPECT_TRUE(fs::is_directory(work));
  EXPECT_EQ(road.settled(road.run("t3")).state, TaskState::Done);
  EXPECT_TRUE(fs::exists(work / "t3" / "before.json"));
  EXPECT_TRUE(left_run("t3"));
  fs::remove_all(outside);
}

TEST(TaskRoad, ALongRetryDelayIsStoredAndWaitedOutUntilCancelled) {
  Road road(kRoadReadThenAnswer);
  road.model->fail_first(1);
  auto feed = road.core->events().subscribe();
  const std::uint64_t before = record::now_ms();
  const std::string id = road.run("t1", [](record::TaskRecord& t) {
    t.max_attempts = 3;
    t.retry_delay_ms = 20'000;
  });
  const auto waiting =
      next_event<event::kind::TaskQueued>(feed, [&](const event::kind::TaskQueued& q) {
        return q.task == id && q.reason.starts_with("trying again at ");
      });
  ASSERT_TRUE(waiting);
  const auto record = road.core->tasks().task(id);
  ASSERT_TRUE(record && record->retry_at_ms);
  EXPECT_GE(*record->retry_at_ms, before + 20'000);
  EXPECT_EQ(record->state, TaskState::Queued);
  ASSERT_TRUE(core::Control{*road.core}.cancel(id));
  const record::TaskRecord done = road.settled(id);
  EXPECT_EQ(done.state, TaskState::Cancelled);
  EXPECT_EQ(done.error, "cancelled");
  EXPECT_EQ(done.attempts, 1u);
  // The wait ended with the task: run again on request, it starts at once.
  EXPECT_FALSE(done.retry_at_ms);
  ASSERT_TRUE(core::Control{*road.core}.retry(id));
  const record::TaskRecord again = road.settled(id);
  EXPECT_EQ(again.state, TaskState::Done);
  EXPECT_EQ(again.attempts, 2u);
}

TEST(TaskRoad, AnAttemptThatCannotStartFailsWithoutRetryingOrAskingTheModel) {
  struct Case {
    std::string agent;
    std::function<void(spec::AgentSpec&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"profiled", [](spec::AgentSpec& s) { s.profile_name = "missing"; },
       "the agent profile is unavailable"},
      {"elsewhere", [](spec::AgentSpec& s) { s.model = "agent:codex:gpt-5"; },
       "`agent:codex` names nothing this app can run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    Road road(kRoadReadThenAnswer);
    auto made = road.core->agents().spawn_record(spec::AgentSpec(c.agent), std::nullopt,
                                                 std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(made) << made.error().message();
    // The agent's AgentSpec as it stands when the task runs (a profile removed since, a program
    // named).
    ASSERT_TRUE(
        road.core->agents().update_agent(c.agent, [&](record::AgentRecord& a) { c.edit(a.spec); }));
    const record::TaskRecord done = road.settled(road.run("t1", [&](record::TaskRecord& t) {
      t.owner = c.agent;
      t.max_attempts = 3;
    }));
    EXPECT_EQ(done.state, TaskState::Failed);
    EXPECT_EQ(done.error, c.error);
    EXPECT_EQ(done.attempts, 0u);
    EXPECT_EQ(road.model->calls(), 0);
  }
}

TEST(TaskRoad, ATaskAfterOneThatWasCancelledFails) {
  Road road(kRoadReadThenAnswer);
  road.model->hold();
  const std::string first = road.run("a");
  road.model->wait_calls(1);
  const std::string second = road.run("b", [](record::TaskRecord& t) {
    t.after = {"a"};
    t.state = TaskState::Pending;
  });
  ASSERT_TRUE(core::Control{*road.core}.cancel(first));
  const record::TaskRecord done = road.final_of(second);
  EXPECT_EQ(done.state, TaskState::Failed);
  EXPECT_EQ(done.error, "task a, which this task runs after, is cancelled");
  EXPECT_EQ(done.attempts, 0u);
}

// A task stopped while it waits for the tasks it runs after ends as its stop says: cancelled,
// or failed for a passed limit, without an attempt.
TEST(TaskRoad, ATaskStoppedWhileItWaitsForItsDependenciesEndsAsItsStopSays) {
  struct Case {
    bool limit;
    TaskState state;
    std::string error;
  };
  const Case cases[] = {{false, TaskState::Cancelled, "cancelled"},
                        {true, TaskState::Failed, "budget exceeded: max steps 3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Road road(kRoadReadThenAnswer);
    auto feed = road.core->events().subscribe();
    road.model->hold();
    const std::string first = road.run("a");
    road.model->wait_calls(1);
    const std::string second = road.run("b", [](record::TaskRecord& t) {
      t.after = {"a"};
      t.state = TaskState::Pending;
    });
    ASSERT_TRUE(road_queued(feed, second, "tasks a"));
    if (c.limit)
      road.core->tasks().limit(second, "max steps 3");
    else
      ASSERT_TRUE(core::Control{*road.core}.cancel(second));
    const record::TaskRecord done = road.final_of(second);
    EXPECT_EQ(done.state, c.state);
    EXPECT_EQ(done.error, c.error);
    EXPECT_EQ(done.attempts, 0u);
    road.model->release();
    ASSERT_TRUE(core::Control{*road.core}.cancel(first));
    (void)road.settled(first);
  }
}

// Suspending an agent reaches its task that waits for the tasks it runs after without ending
// it: the task waits for its agent, then for those tasks again, and runs once they are done.
TEST(TaskRoad, ASuspensionWhileATaskWaitsForItsDependenciesPausesTheTask) {
  Road road(kRoadReadThenAnswer);
  auto feed = road.core->events().subscribe();
  road.model->hold();
  const std::string first = road.run("a");
  road.model->wait_calls(1);
  const std::string second = road.run("b", [](record::TaskRecord& t) {
    t.after = {"a"};
    t.state = TaskState::Pending;
  });
  ASSERT_TRUE(road_queued(feed, second, "tasks a"));
  road.model->release();
  ASSERT_TRUE(core::Control{*road.core}.suspend("writer"));
  ASSERT_TRUE(road_queued(feed, second, "agent writer is suspended"));
  ASSERT_TRUE(core::Control{*road.core}.resume("writer"));
  ASSERT_TRUE(road_queued(feed, second, "tasks a"));
  EXPECT_EQ(road.final_of(first).state, TaskState::Done);
  const record::TaskRecord done = road.settled(second);
  EXPECT_EQ(done.state, TaskState::Done) << done.error.value_or("");
  EXPECT_EQ(done.attempts, 1u);
}

TEST(TaskRoad, TheAgentThatDelegatedHearsOfTheEndOnceItsOwnTaskEnded) {
  Road road(kRoadReadThenAnswer);
  auto lead = road.core->agents().spawn_record(spec::AgentSpec("lead"), std::nullopt, std::nullopt,
                                               std::nullopt, std::nullopt);
  ASSERT_TRUE(lead) << lead.error().message();
  const record::TaskRecord done = road.settled(road.run(
      "c1", [](record::TaskRecord& t) { t.origin = record::Origin::by_agent("lead", "gone"); }));
  ASSERT_EQ(done.state, TaskState::Done);
  const auto agent = road.core->agents().agent("lead");
  ASSERT_TRUE(agent);
  ASSERT_EQ(agent->inbox.size(), 1u);
  EXPECT_EQ(agent->inbox[0].from, "writer");
  EXPECT_EQ(agent->inbox[0].text, "Task c1 (writer) is done: The notes say hello.");
  EXPECT_EQ(agent->inbox[0].task, "c1");
}

// The line to the delegating agent cuts only what the task answered: to 600 characters (not
// bytes), with "…" where it was cut; the task's id, owner and state stay whole.
TEST(TaskRoad, TheDelegatingAgentsLineCutsOnlyTheAnswer) {
  std::string e600;
  for (int i = 0; i < 600; ++i) e600 += "\u00e9";  // é, two bytes in UTF-8
  const struct {
    std::string answer;
    std::string last;
  } cases[] = {
      {e600 + "\u00e9\u00e9abc", e600 + "\u2026"},
      {e600, e600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last.size());
    Road road("[{\"content\": \"" + c.answer + "\"}]");
    ASSERT_TRUE(road.core->agents().spawn_record(spec::AgentSpec("lead"), std::nullopt,
                                                 std::nullopt, std::nullopt, std::nullopt));
    const record::TaskRecord done = road.settled(road.run(
        "c1", [](record::TaskRecord& t) { t.origin = record::Origin::by_agent("lead", "gone"); }));
    ASSERT_EQ(done.state, TaskState::Done);
    EXPECT_EQ(done.result, c.answer);
    const auto agent = road.core->agents().agent("lead");
    ASSERT_TRUE(agent);
    ASSERT_EQ(agent->inbox.size(), 1u);
    EXPECT_EQ(agent->inbox[0].text, "Task c1 (writer) is done: " + c.last);
  }
}

// Lanes whose conversation threads come with a managed session of their own.
class RoadThreadSessions final : public Lanes {
 public:
  explicit RoadThreadSessions(std::shared_ptr<vok_model::Provider> model)
      : model_(std::move(model)),
        session(vok_model::session::ManagedSession::create(
            {.lane = "thread",
             .account = std::make_shared<vok_model::session::Account>(
                 vok_model::capacity::Limiter::create("acct", {.max_concurrent = 1}))})) {}
  Result<core::SharedModels> resolve(std::string_view lane, std::optional<std::string>,
                                     const vok_os::sync::CancelToken&) override {
    core::SharedModels plain = lane_models(model_);
    if (lane.find("/thread/") == std::string_view::npos) return plain;
    core::AgentModels with = *plain;
    with.session = session;
    return std::make_shared<const core::AgentModels>(std::move(with));
  }

 private:
  std::shared_ptr<vok_model::Provider> model_;

 public:
  std::shared_ptr<vok_model::session::ManagedSession> session;
};

// Stores a conversation thread of the writer's, for a task to run on: its id in `id`.
void store_writer_thread(Road& road, std::string& id) {
  const auto writer = road.core->agents().agent("writer");
  ASSERT_TRUE(writer);
  auto thread = vok_runtime::session::SessionRecord::empty(
      vok_core::SessionId::create(), vok_core::ProjectId(writer->scope),
      vok_runtime::session::CarryPolicy{}, std::nullopt);
  ASSERT_TRUE(road.store->sessions().create(thread.id.str(), writer->scope,
                                            *vok_core::json::to_value(thread)));
  id = thread.id.str();
}

// A conversation thread's own managed session is heard as the agent's is: its events go out as
// the agent's "session" events.
TEST(TaskRoad, AThreadsManagedSessionIsHeardForItsAgent) {
  std::shared_ptr<RoadThreadSessions> lanes;
  Road road(kRoadReadThenAnswer, false, 8, [&](std::shared_ptr<RoadModel> model) {
    lanes = std::make_shared<RoadThreadSessions>(std::move(model));
    return lanes;
  });
  std::string thread;
  ASSERT_NO_FATAL_FAILURE(store_writer_thread(road, thread));
  const std::string id = road.run("t1", [&](record::TaskRecord& t) { t.thread = thread; });
  EXPECT_EQ(road.settled(id).state, TaskState::Done);

  auto feed = road.core->events().subscribe();
  lanes->session->lane().emit(vok_model::session::session_event::Released{"idle"});
  std::optional<event::kind::Session> said;
  while (auto got = feed.try_recv())
    if (const auto* e = std::get_if<event::OrchEvent>(&*got))
      if (const auto* s = std::get_if<event::kind::Session>(&e->kind)) said = *s;
  ASSERT_TRUE(said);
  EXPECT_EQ(said->agent, "writer");
}

// The program's stop is no one's cancel: a task that waits (for the tasks it runs after, for
// its agent's busy lane, for the person's answer, for a stored retry time) keeps waiting for the
// next start, as the task whose turn the stop cut short does.
TEST(TaskRoad, AStopLeavesEveryWaitingTaskToTheNextStart) {
  Road road(kRoadReadThenAnswer);
  auto other = road.core->agents().spawn_record(spec::AgentSpec("other"), std::nullopt,
                                                std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(other) << other.error().message();
  auto feed = road.core->events().subscribe();
  road.model->hold();
  const std::string first = road.run("a");
  road.model->wait_calls(1);
  const std::string busy = road.run("b");
  ASSERT_TRUE(road_queued(feed, busy, "agent writer is busy"));
  const std::string after = road.run("c", [](record::TaskRecord& t) {
    t.after = {"a"};
    t.state = TaskState::Pending;
  });
  ASSERT_TRUE(road_queued(feed, after, "tasks a"));
  road.model->fail_first(1);
  const std::string retrying = road.run("d", [](record::TaskRecord& t) {
    t.owner = "other";
    t.max_attempts = 3;
    t.retry_delay_ms = 20'000;
  });
  ASSERT_TRUE(next_event<event::kind::TaskQueued>(feed, [&](const event::kind::TaskQueued& q) {
    return q.task == retrying && q.reason.starts_with("trying again at ");
  }));
  const std::string asking = road.run("e", [](record::TaskRecord& t) {
    t.owner = "other";
    t.state = TaskState::Waiting;
    t.waiting_on = "your answer";
    vok_runtime::approval::ApprovalRequest request;
    request.action = "notes.write";
    request.input = vok_core::json::Value{{"text", "hi"}};
    t.question = record::Question{"q-00000001", request, 1, std::nullopt};
  });

  core::Loading{*road.core}.shut_down({first, busy, after, retrying, asking});
  road.core->waits().wait_drivers();
  for (const std::string& id : {first, busy, after, retrying, asking}) {
    auto stored = record::get_task(*road.store, id);
    ASSERT_TRUE(stored && *stored) << id;
    EXPECT_TRUE(record::is_unfinished((*stored)->state))
        << id << " is " << record::as_str((*stored)->state);
    EXPECT_FALSE((*stored)->error) << id;
    EXPECT_EQ((*stored)->waiting_on, id == asking ? "your answer" : "continues after a restart")
        << id;
  }
}

// Suspending an agent pauses its task's wait for a retry rather than ending the task: once the
// agent is resumed the task runs again (a stored retry time still waited for).
TEST(TaskRoad, ASuspensionDuringARetryWaitPausesTheTask) {
  for (const std::uint64_t delay : {std::uint64_t{5'000}, std::uint64_t{10'000}}) {
    SCOPED_TRACE(delay);
    Road road(kRoadReadThenAnswer);
    road.model->fail_first(1);
    auto feed = road.core->events().subscribe();
    const std::string id = road.run("t1", [&](record::TaskRecord& t) {
      t.max_attempts = 3;
      t.retry_delay_ms = delay;
    });
    ASSERT_TRUE(next_event<event::kind::TaskRetry>(
        feed, [&](const event::kind::TaskRetry& r) { return r.task == id; }));
    ASSERT_TRUE(core::Control{*road.core}.suspend("writer"));
    ASSERT_TRUE(road_queued(feed, id, "agent writer is suspended"));
    std::optional<std::uint64_t> due = road.core->tasks().task(id)->retry_at_ms;
    if (delay >= record::kStoredRetryWaitMs) {
      ASSERT_TRUE(due);
      // The stored time is brought forward, so the test need not wait it out.
      (void)road.core->tasks().update_task(
          id, [](record::TaskRecord& t) { t.retry_at_ms = record::now_ms() + 300; });
    }
    ASSERT_TRUE(core::Control{*road.core}.resume("writer"));
    const record::TaskRecord done = road.settled(id);
    EXPECT_EQ(done.state, TaskState::Done);
    EXPECT_EQ(done.result, "The notes say hello.");
    EXPECT_EQ(done.attempts, 2u);
    EXPECT_FALSE(done.retry_at_ms);
  }
}

// A task taken up waiting for the person's answer is its agent's work: suspending the agent
// drops the question (as for a running turn) and the resumed task's turn runs again.
TEST(TaskRoad, ASuspensionWhileATaskWaitsForItsAnswerPausesTheTask) {
  Road road(kRoadReadThenAnswer);
  auto feed = road.core->events().subscribe();
  ASSERT_TRUE(road.core->agents().update_agent(
      "writer", [](record::AgentRecord& a) { a.start_running("e"); }));
  const std::string id = road.run("e", [](record::TaskRecord& t) {
    t.state = TaskState::Waiting;
    t.waiting_on = "your answer";
    vok_runtime::approval::ApprovalRequest request;
    request.action = "notes.write";
    request.input = vok_core::json::Value{{"text", "hi"}};
    t.question = record::Question{"q-00000001", request, 1, std::nullopt};
  });
  ASSERT_TRUE(core::Control{*road.core}.suspend("writer"));
  ASSERT_TRUE(road_queued(feed, id, "agent writer is suspended"));
  EXPECT_FALSE(road.core->tasks().task(id)->question);
  ASSERT_TRUE(core::Control{*road.core}.resume("writer"));
  const record::TaskRecord done = road.settled(id);
  EXPECT_EQ(done.state, TaskState::Done);
  EXPECT_EQ(done.result, "The notes say hello.");
}

// A stop while a task waits for its suspended agent ends its driver at once: the task stays
// suspended for the next start, and the stop does not wait for a resume that may never come.
TEST(TaskRoad, AStopEndsTheWaitForASuspendedAgent) {
  Road road(kRoadReadThenAnswer);
  auto feed = road.core->events().subscribe();
  road.model->hold();
  const std::string id = road.run("t1");
  road.model->wait_calls(1);
  road.model->release();
  ASSERT_TRUE(core::Control{*road.core}.suspend("writer"));
  ASSERT_TRUE(road_queued(feed, id, "agent writer is suspended"));

  core::Loading{*road.core}.shut_down({id});
  auto drivers = std::async(std::launch::async, [&] { road.core->waits().wait_drivers(); });
  if (drivers.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the stop waited for the suspended agent";
    ASSERT_TRUE(core::Control{*road.core}.resume("writer"));  // lets the driver end
  }
  drivers.get();
  auto stored = record::get_task(*road.store, id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->state, TaskState::Suspended);
  EXPECT_EQ(road.model->calls(), 1);
}

// Every lane answers the scripted model, but a thread's lane only once its caller gives up,
// failing then (as a resolver that waits for a busy session does).
class RoadHeldThreads final : public Lanes {
 public:
  explicit RoadHeldThreads(std::shared_ptr<vok_model::Provider> model) : model_(std::move(model)) {}
  Result<core::SharedModels> resolve(std::string_view lane, std::optional<std::string>,
                                     const vok_os::sync::CancelToken& cancel) override {
    if (lane.find("/thread/") == std::string_view::npos) return lane_models(model_);
    entered_.send(true);
    (void)cancel.sleep_for(std::chrono::hours(1));
    return std::unexpected(OrchError::not_allowed("the session did not answer"));
  }
  void wait_entered() const {
    auto rx = entered_.subscribe();
    while (!rx.borrow_and_update())
      if (!rx.changed(vok_os::sync::CancelToken::never())) return;
  }

 private:
  std::shared_ptr<vok_model::Provider> model_;
  mutable vok_os::sync::Watch<bool>::Sender entered_ =
      vok_os::sync::Watch<bool>::channel(false).first;
};

// The models of a task's lane that a stop cut short fail nothing: the task waits for the next
// start.
TEST(TaskRoad, AStopWhileALanesModelsAreMadeLeavesTheTaskForTheNextStart) {
  std::shared_ptr<RoadHeldThreads> lanes;
  Road road(kRoadReadThenAnswer, false, 8, [&](std::shared_ptr<RoadModel> model) {
    lanes = std::make_shared<RoadHeldThreads>(std::move(model));
    return lanes;
  });
  std::string thread;
  ASSERT_NO_FATAL_FAILURE(store_writer_thread(road, thread));
  const std::string id = road.run("t1", [&](record::TaskRecord& t) { t.thread = thread; });
  lanes->wait_entered();
  core::Loading{*road.core}.shut_down({id});
  road.core->waits().wait_drivers();
  auto stored = record::get_task(*road.store, id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE(record::is_unfinished((*stored)->state)) << record::as_str((*stored)->state);
  EXPECT_FALSE((*stored)->error);
  EXPECT_EQ(road.model->calls(), 0);
}

// A task's turn runs by the orchestrator's settings for turns: its step limit here.
TEST(TaskRoad, ATurnTakesTheOrchestratorsStepLimit) {
  constexpr const char* kThreeReads = R"([
    {"tool_calls": [{"name": "notes.read", "arguments": {"n": 1}}]},
    {"tool_calls": [{"name": "notes.read", "arguments": {"n": 2}}]},
    {"tool_calls": [{"name": "notes.read", "arguments": {"n": 3}}]},
    {"content": "Read three times."}
  ])";
  for (const std::uint64_t limit : {std::uint64_t{1}, std::uint64_t{40}}) {
    Road road(kThreeReads, false, 8, {}, core::TurnLimits{.max_steps = limit});
    const std::string id = road.run("t1");
    (void)road.settled(id);
    EXPECT_EQ(road.notes->calls().size(), limit == 1 ? 1u : 3u) << limit;
  }
}

// A task's turn retries its failed model calls as the orchestrator's settings for turns say.
TEST(TaskRoad, ATurnRetriesModelCallsByTheOrchestratorsPolicy) {
  struct Case {
    std::uint32_t retries;
    int failures;
    TaskState state;
    int calls;
  };
  for (const Case c : {Case{0, 1, TaskState::Failed, 1}, Case{1, 2, TaskState::Failed, 2},
                       Case{2, 2, TaskState::Done, 3}}) {
    SCOPED_TRACE(::testing::Message() << c.retries << " retries, " << c.failures << " failures");
    const vok_model::resilience::RetryPolicy policy{.max_retries = c.retries,
                                                    .base_delay = std::chrono::nanoseconds(0),
                                                    .max_delay = std::chrono::nanoseconds(0),
                                                    .offline_window = std::chrono::nanoseconds(0)};
    Road road(R"([{"content": "Done."}])", false, 8, {}, core::TurnLimits{.retry = policy});
    road.model->fail_first(c.failures, /*busy=*/true);
    const record::TaskRecord done = road.settled(road.run("t1"));
    EXPECT_EQ(done.state, c.state);
    EXPECT_EQ(road.model->calls(), c.calls);
  }
}

// The agent's main-thread mail goes to a turn of the agent's own conversations: admitted work,
// which runs in a conversation of its own, leaves it in the inbox for the next such turn.
TEST(TaskRoad, OnlyATaskWithoutAConversationOfItsOwnTakesTheAgentsMail) {
  Road road(R"([{"content": "Done."}, {"content": "Done."}, {"content": "Done."}])");
  ASSERT_TRUE(road.core->agents().update_agent("writer", [](record::AgentRecord& a) {
    a.inbox.push_back(record::Mail{.from = "lead", .text = "mind the dates", .at_ms = 1});
  }));
  auto receipt = admission::admit_work(*road.core, admission::WorkTarget::agent("writer"),
                                       spec::TaskSpec("look at the notes"), "manual", "r-1");
  ASSERT_TRUE(receipt && receipt->task) << (receipt ? "no task" : receipt.error().message());
  ASSERT_TRUE(general::execute_work(*road.core, receipt->id));
  ASSERT_EQ(road.settled(*receipt->task).state, TaskState::Done);
  ASSERT_EQ(road.core->agents().agent("writer")->inbox.size(), 1u);

  ASSERT_EQ(road.settled(road.run("t1")).state, TaskState::Done);
  EXPECT_TRUE(road.core->agents().agent("writer")->inbox.empty());
}

// A task's turn preloads actions and shows them as the orchestrator's settings for turns say.
TEST(TaskRoad, ATurnPreloadsAndListsActionsByTheOrchestratorsSettings) {
  struct Case {
    std::uint64_t preload;
    bool ready_list;
    bool offered;  // the notes' actions are offered from the first call
    bool listed;   // the model is told which actions are loaded
  };
  for (const Case c :
       {Case{2, true, true, true}, Case{2, false, true, false}, Case{0, true, false, false}}) {
    Road road(kRoadReadThenAnswer, false, 8, {},
              core::TurnLimits{.preload = c.preload, .ready_list = c.ready_list});
    (void)road.settled(road.run("t1"));
    const std::vector<std::string> tools = road.model->first_tools();
    const bool offered = std::ranges::any_of(
        tools, [](const std::string& name) { return name.starts_with("notes"); });
    EXPECT_EQ(offered, c.offered) << c.preload << " " << c.ready_list;
    EXPECT_EQ(road.model->first_text().contains(vok_runtime::harness::kReadyHeading), c.listed)
        << c.preload << " " << c.ready_list;
  }
}

}  // namespace
}  // namespace vok_orchestrate::testing
