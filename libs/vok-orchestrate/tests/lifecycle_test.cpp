// The record side of a task's moments: retry waits, settling, putting a task back after its
// driver ended, and a retry on request.
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "vok_orchestrate/record/lifecycle.hpp"

namespace vok_orchestrate::record {
namespace {

// The wait doubles at most six times, so it levels off. With no base it is 500 ms × 2^attempts: 6
// attempts give 32000 and 9 give the same. With a base, the first attempt waits the base itself:
// 250 becomes 500 at attempt 2, 250 × 2^6 = 16000 at attempt 7, and still 16000 at 30.
TEST(TaskLifecycle, RetryDelays) {
  struct Case {
    std::uint32_t attempts;
    std::optional<std::uint64_t> base;
    std::uint64_t want;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The last rows hold the edges: a base of 0 means no wait rather than the default, and a product
  // beyond 64 bits stays at the maximum instead of wrapping round to a short wait.
  const Case cases[] = {
      // Before any attempt began: 500 ms × 2^0, as the driver waits.
      {0, std::nullopt, 500},
      {1, std::nullopt, 1000},
      {2, std::nullopt, 2000},
      {6, std::nullopt, 32000},
      {9, std::nullopt, 32000},
      {1, 250, 250},
      {2, 250, 500},
      {7, 250, 16000},
      {30, 250, 16000},
      {1, 0, 0},
      {7, max / 2, max},
      {2, max, max},
  };
  for (const Case& c : cases) {
    TaskRecord t;
    t.attempts = c.attempts;
    t.retry_delay_ms = c.base;
    EXPECT_EQ(retry_delay(t), c.want) << c.attempts << " " << c.base.value_or(0);
  }
}

// A stored retry wait looks again at least every `most` ms, whatever time is stored: a time
// at the end of the 64-bit range pauses as long as any other far one, never not at all.
TEST(TaskLifecycle, RetryPauses) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t due;
    std::uint64_t now;
    std::uint64_t want;
  };
  // The pause is the smaller of due - now and 250, and 0 once due is reached. For 999 at 1'000 a
  // plain unsigned subtraction would wrap to a huge number and pause 250 instead.
  const Case cases[] = {
      {1'100, 1'000, 100}, {1'250, 1'000, 250}, {1'251, 1'000, 250}, {90'000, 1'000, 250},
      {max, 1'000, 250},   {max, 0, 250},       {1'000, 1'000, 0},   {999, 1'000, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(retry_pause(c.due, c.now, 250), c.want) << c.due << " " << c.now;
}

TEST(TaskLifecycle, SettleClearsTheWaitAndTheProcess) {
  TaskRecord t;
  t.state = TaskState::Waiting;
  t.waiting_on = "your answer";
  t.question = Question{"q-1", {}, 1, std::nullopt};
  t.pid = 7;
  t.pid_start = 8;
  t.retry_at_ms = 50;
  settle(t, TaskState::Done, "answer", std::nullopt, 99);
  EXPECT_EQ(t.state, TaskState::Done);
  EXPECT_EQ(t.result, "answer");
  EXPECT_FALSE(t.waiting_on || t.question || t.pid || t.pid_start || t.retry_at_ms);
  EXPECT_EQ(t.finished_ms, 99u);
  TaskRecord admitted;
  // The submission is what makes this record admitted work, so settling leaves its pid where the
  // task above lost it.
  admitted.submission = "sub";
  admitted.pid = 7;
  settle(admitted, TaskState::Failed, std::nullopt, "e", 1);
  EXPECT_EQ(admitted.pid, 7u);  // admitted work keeps its holder until it is released
}

TEST(TaskLifecycle, PutBack) {
  TaskRecord t;
  t.state = TaskState::Running;
  t.attempts = 2;
  t.pid = 5;
  // Call a has its outcome, while b has no ok yet, as when a driver ends in the middle of a call.
  // Putting back closes b as failed and leaves a as it was.
  t.tool_calls = {ToolCallRecord{.id = "a", .action = "x", .ok = true, .summary = "fine"},
                  ToolCallRecord{.id = "b", .action = "y"}};
  // Both decisions start with carry off. Putting back turns it on for the refusal and leaves it
  // off for the permission that holds once.
  t.decisions = {Decision{"k1", ApprovalDecision::AllowOnce, 1, false},
                 Decision{"k2", ApprovalDecision::Deny, 2, false}};
  put_back(t);
  EXPECT_EQ(t.state, TaskState::Queued);
  EXPECT_EQ(t.waiting_on, "continues after a restart");
  EXPECT_FALSE(t.pid);
  EXPECT_EQ(t.tool_calls[0].summary, "fine");
  EXPECT_EQ(t.tool_calls[1].ok, false);
  EXPECT_EQ(t.tool_calls[1].summary, "stopped: the process stopped");
  EXPECT_FALSE(t.decisions[0].carry);
  EXPECT_TRUE(t.decisions[1].carry);

  TaskRecord asking;
  asking.state = TaskState::Running;
  // An unanswered question decides where a running task goes: back to Waiting on the person, not
  // to Queued.
  asking.question = Question{"q-1", {}, 1, std::nullopt};
  put_back(asking);
  EXPECT_EQ(asking.state, TaskState::Waiting);
  EXPECT_EQ(asking.waiting_on, "your answer");

  TaskRecord held;
  held.state = TaskState::Suspended;
  held.waiting_on = "agent w is suspended";
  put_back(held);
  EXPECT_EQ(held.state, TaskState::Suspended);
  EXPECT_EQ(held.waiting_on, "agent w is suspended");
}

TEST(TaskLifecycle, RetryOnRequest) {
  TaskRecord t;
  t.id = "t-1";
  t.state = TaskState::Running;
  EXPECT_EQ(retry_record(t).error().message(),
            "task t-1 is running; only a failed or cancelled task runs again");
  t.state = TaskState::Cancelled;
  // The attempts are used up, so the retry has to raise the limit to 3 + 1 = 4, or the queued task
  // would have no attempt left.
  t.attempts = 3;
  t.max_attempts = 3;
  t.result = "kept";
  t.error = "cancelled";
  t.started_ms = 1;
  t.finished_ms = 2;
  t.reported = true;
  ASSERT_TRUE(retry_record(t));
  EXPECT_EQ(t.state, TaskState::Queued);
  EXPECT_EQ(t.max_attempts, 4u);
  EXPECT_EQ(t.result, "kept");
  EXPECT_FALSE(t.error || t.started_ms || t.finished_ms || t.reported);
  TaskRecord most;
  most.state = TaskState::Failed;
  // One more than this would wrap to 0, so the limit stays at the largest value.
  most.attempts = std::numeric_limits<std::uint32_t>::max();
  ASSERT_TRUE(retry_record(most));
  EXPECT_EQ(most.max_attempts, std::numeric_limits<std::uint32_t>::max());
}

}  // namespace
}  // namespace vok_orchestrate::record
