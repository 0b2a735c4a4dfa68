// The approval rules of a task's question and decisions: answered questions consumed by
// value, carried decisions (a deny always, an allow only for a program's change), one
// decision per key, and the answering call's refusals.
#include <string>

#include <gtest/gtest.h>

#include "vok_core/json/doc.hpp"
#include "vok_orchestrate/record/approvals.hpp"

namespace vok_orchestrate::record {
namespace {

namespace json = vok_core::json;

ApprovalRequest request(std::string action, std::string_view input, bool each_time = false) {
  ApprovalRequest r;
  r.action = std::move(action);
  r.input = VOK_MUST(json::parse(input));
  r.ask_each_time = each_time;
  return r;
}

TaskRecord running_task() {
  TaskRecord t;
  t.id = "t-1";
  t.state = TaskState::Running;
  t.attempts = 1;
  return t;
}

TEST(TaskApprovals, AnAnsweredQuestionMatchesByValue) {
  TaskRecord t = running_task();
  const std::string id = ask(t, request("files.write", R"({"a":1,"b":2})"), 7);
  EXPECT_EQ(t.state, TaskState::Waiting);
  EXPECT_EQ(t.waiting_on, "your answer");
  EXPECT_EQ(t.usage.asked, 1u);
  EXPECT_EQ(t.question->id, id);
  EXPECT_FALSE(take_answered(t, request("files.write", R"({"b":2,"a":1})")));  // not answered yet
  ASSERT_TRUE(answer_question(t, id, ApprovalDecision::AllowOnce));
  EXPECT_FALSE(take_answered(t, request("files.write", R"({"a":1.0,"b":2})")));
  EXPECT_FALSE(take_answered(t, request("files.read", R"({"a":1,"b":2})")));
  EXPECT_EQ(take_answered(t, request("files.write", R"({"b":2,"a":1})")),
            ApprovalDecision::AllowOnce);
  EXPECT_FALSE(t.question);
}

TEST(TaskApprovals, AnsweringRefusals) {
  TaskRecord t = running_task();
  EXPECT_EQ(answer_question(t, std::nullopt, ApprovalDecision::Deny).error().message(),
            "task t-1 waits for no answer");
  const std::string id = ask(t, request("x", "null"), 1);
  EXPECT_EQ(answer_question(t, "q-other", ApprovalDecision::Deny).error().message(),
            "that approval is no longer pending");
  ASSERT_TRUE(answer_question(t, std::nullopt, ApprovalDecision::Deny));
  EXPECT_EQ(answer_question(t, id, ApprovalDecision::Deny).error().message(),
            "task t-1 waits for no answer");
  TaskRecord done = running_task();
  (void)ask(done, request("x", "null"), 1);
  done.state = TaskState::Done;
  EXPECT_FALSE(answer_question(done, std::nullopt, ApprovalDecision::AllowOnce));
}

TEST(TaskApprovals, RememberedAndCarriedDecisions) {
  TaskRecord t = running_task();
  remember(t, request("program.change", R"({"p":1})"), ApprovalDecision::AllowOnce);
  remember(t, request("files.write", R"({"p":1})"), ApprovalDecision::AllowAlways);
  remember(t, request("shell.run", R"({"c":"rm"})"), ApprovalDecision::Deny);
  remember(t, request("files.write", R"({"p":2})", true), ApprovalDecision::AllowOnce);
  ASSERT_EQ(t.decisions.size(), 3u);  // ask-each-time answers are not remembered
  remember(t, request("program.change", R"({"p":1})"), ApprovalDecision::AllowSession);
  ASSERT_EQ(t.decisions.size(), 3u);
  EXPECT_EQ(t.decisions.back().decision, ApprovalDecision::AllowSession);  // moved to the end
  EXPECT_EQ(t.decisions.back().attempt, 1u);

  // Nothing is carried until the task is put back during this attempt.
  EXPECT_FALSE(carried_decision(t, request("program.change", R"({"p":1})")));
  carry_current_decisions(t);
  EXPECT_EQ(carried_decision(t, request("program.change", R"({"p":1})")),
            ApprovalDecision::AllowSession);
  EXPECT_FALSE(
      carried_decision(t, request("files.write", R"({"p":1})")));  // allows: only program.change
  EXPECT_EQ(carried_decision(t, request("shell.run", R"({"c":"rm"})")), ApprovalDecision::Deny);
  EXPECT_FALSE(carried_decision(t, request("shell.run", R"({"c":"rm"})", true)));
  EXPECT_FALSE(carried_decision(t, request("program.change", R"({"p":2})")));

  // After the next attempt nothing is carried any more.
  clear_carried_decisions(t);
  EXPECT_FALSE(carried_decision(t, request("shell.run", R"({"c":"rm"})")));
  // A later attempt's put-back carries only that attempt's decisions.
  t.attempts = 2;
  carry_current_decisions(t);
  EXPECT_FALSE(carried_decision(t, request("shell.run", R"({"c":"rm"})")));
}

}  // namespace
}  // namespace vok_orchestrate::record
