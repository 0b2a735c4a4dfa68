// One task's whole road through the real runner on the scripted model: it fails once and is
// tried again after its delay, asks before its change and waits parked without holding
// capacity, is answered through `answer_question`, and settles: its record, its events, the
// mail to the agent that delegated it and the report into its chat. And a task that fails
// takes its unfinished children with it.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "road_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/turns.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/drive/control.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_store/sessions.hpp"

namespace vok_orchestrate::testing {
namespace {

using record::TaskState;

constexpr const char* kWholeWriteThenAnswer = R"([
  {"tool_calls": [{"name": "notes.write", "arguments": {"text": "hi"}}]},
  {"content": "Written."}
])";

std::string whole_chat(vok_store::Store& store) {
  auto r = vok_runtime::session::SessionRecord::empty(
      vok_core::SessionId::create(), vok_core::ProjectId("p"), vok_runtime::session::CarryPolicy{},
      std::nullopt);
  auto made = store.sessions().create(r.id.str(), "p", *vok_core::json::to_value(r));
  EXPECT_TRUE(made) << made.error().message();
  return r.id.str();
}

TEST(TaskRoadWhole, ATaskFailsOnceAsksIsAnsweredAndSettlesForItsDelegatorAndItsChat) {
  Road road(kWholeWriteThenAnswer, /*gated=*/true, /*capacity=*/1);
  ASSERT_TRUE(road.core->agents().spawn_record(spec::AgentSpec("lead"), std::nullopt, std::nullopt,
                                               std::nullopt, std::nullopt));
  const std::string chat = whole_chat(*road.store);
  auto feed = road.core->events().subscribe();
  // The model's first call fails: the turn is tried again after its delay.
  road.model->fail_first(1);
  const std::string id = road.run("t1", [&](record::TaskRecord& t) {
    t.origin = record::Origin::by_agent("lead", "gone");
    t.report_to = chat;
    t.max_attempts = 3;
    t.retry_delay_ms = 1;
  });

  // The change asks; the waiting task holds none of the orchestrator's capacity.
  const auto asked = next_event<event::kind::Asked>(feed);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->task, id);
  EXPECT_TRUE(road.notes->calls().empty());
  EXPECT_EQ(road.core->waits().capacity().available(), 1u);
  EXPECT_EQ(road.core->tasks().task(id)->state, TaskState::Waiting);

  ASSERT_TRUE(road.core->turns().answer_question(
      id, asked->question, vok_runtime::approval::ApprovalDecision::AllowOnce));
  const record::TaskRecord done = road.settled(id);
  EXPECT_EQ(done.state, TaskState::Done);
  EXPECT_EQ(done.result, "Written.");
  EXPECT_EQ(done.attempts, 2u);
  EXPECT_EQ(road.notes->calls(), std::vector<std::string>{"notes.write"});
  EXPECT_EQ(road.core->waits().capacity().available(), 1u);

  std::vector<std::string> types;
  std::vector<event::kind::TaskRetry> retries;
  std::vector<event::kind::Posted> posts;
  for (const event::OrchEvent& e : road.events()) {
    types.emplace_back(e.type());
    if (const auto* r = std::get_if<event::kind::TaskRetry>(&e.kind)) retries.push_back(*r);
    if (const auto* p = std::get_if<event::kind::Posted>(&e.kind)) posts.push_back(*p);
  }
  for (const char* type : {"task_started", "asked", "answered", "task_retry", "task_finished"})
    EXPECT_NE(std::ranges::find(types, type), types.end()) << type;
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].attempt, 2u);
  EXPECT_EQ(retries[0].delay_ms, 1u);
  EXPECT_NE(retries[0].error.find("the model is away"), std::string::npos) << retries[0].error;
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].session, chat);
  EXPECT_EQ(posts[0].task, id);
  EXPECT_EQ(posts[0].post.work, id);

  const auto lead = road.core->agents().agent("lead");
  ASSERT_TRUE(lead);
  ASSERT_EQ(lead->inbox.size(), 1u);
  EXPECT_TRUE(lead->inbox[0].text.starts_with("Task t1 (writer) is done: ")) << lead->inbox[0].text;
  auto stored = record::get_task(*road.store, id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->state, TaskState::Done);
  EXPECT_EQ((*stored)->result, "Written.");
  EXPECT_TRUE((*stored)->reported);  // the chat has its report
}

// Whoever waits for a task's end (a delegating turn, a chat, a client) is woken only once the
// end is settled all round: its agent no longer runs it, the agent that delegated it has its
// line and the chat it reports to has the report.
TEST(TaskRoadWhole, AWaiterWakesOnlyOnceTheEndIsSettledAllRound) {
  Road road(kWholeWriteThenAnswer);
  ASSERT_TRUE(road.core->agents().spawn_record(spec::AgentSpec("lead"), std::nullopt, std::nullopt,
                                               std::nullopt, std::nullopt));
  const std::string chat = whole_chat(*road.store);
  const std::string id = road.run("t1", [&](record::TaskRecord& t) {
    t.origin = record::Origin::by_agent("lead", "gone");
    t.report_to = chat;
  });
  // No wait for the runner: only the task's own end.
  EXPECT_EQ(road.final_of(id).state, TaskState::Done);
  const auto writer = road.core->agents().agent("writer");
  ASSERT_TRUE(writer);
  EXPECT_TRUE(writer->running.empty());
  EXPECT_EQ(writer->tasks_done, 1u);
  EXPECT_EQ(writer->state, record::AgentState::Idle);
  const auto lead = road.core->agents().agent("lead");
  ASSERT_TRUE(lead);
  ASSERT_EQ(lead->inbox.size(), 1u);
  EXPECT_TRUE(lead->inbox[0].text.starts_with("Task t1 (writer) is done: ")) << lead->inbox[0].text;
  EXPECT_TRUE(road.core->tasks().task(id)->reported);
  bool posted = false;
  for (const event::OrchEvent& e : road.events()) posted = posted || e.type() == "posted";
  EXPECT_TRUE(posted);
}

TEST(TaskRoadWhole, ATaskThatFailsCancelsItsUnfinishedChildren) {
  Road road(kWholeWriteThenAnswer);
  ASSERT_TRUE(road.core->agents().spawn_record(spec::AgentSpec("helper"), std::nullopt,
                                               std::nullopt, std::nullopt, std::nullopt));
  auto feed = road.core->events().subscribe();
  // The child waits while its agent is suspended: it is live when its parent fails.
  ASSERT_TRUE(core::Control{*road.core}.suspend("helper"));
  const std::string child = road.run("c1", [](record::TaskRecord& t) {
    t.owner = "helper";
    t.parent = "t1";
  });
  ASSERT_TRUE(next_event<event::kind::TaskQueued>(feed, [&](const event::kind::TaskQueued& q) {
    return q.task == child && q.reason == "agent helper is suspended";
  }));
  road.model->fail_first(5);
  const std::string id = road.run("t1", [&](record::TaskRecord& t) {
    t.max_attempts = 1;
    t.children = {child};
  });
  EXPECT_EQ(road.final_of(id).state, TaskState::Failed);
  EXPECT_EQ(road.settled(child).state, TaskState::Cancelled);
  EXPECT_EQ(road.model->calls(), 1);  // the child never ran a turn
}

}  // namespace
}  // namespace vok_orchestrate::testing
