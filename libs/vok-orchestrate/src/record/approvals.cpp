// The approval rules of a task's question and decisions; see approvals.hpp.
#include "vok_orchestrate/record/approvals.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"

namespace vok_orchestrate::record {

namespace {

// The one action whose carried allow is reused: a program's own change, asked again after a
// restart would ask the person twice for one change.
constexpr std::string_view kCarriedAllowAction = "program.change";

}  // namespace

// Hands out an answer once: it is returned only if the question has one and was asked for the same
// action with equal input, and the question is then removed. On a mismatch the task is left
// untouched, so the answer stays for the request it belongs to.
std::optional<ApprovalDecision> take_answered(TaskRecord& task, const ApprovalRequest& request) {
  if (!task.question || !task.question->answer) return std::nullopt;
  const ApprovalRequest& asked = task.question->request;
  if (asked.action != request.action || !vok_core::json::equal(asked.input, request.input))
    return std::nullopt;
  // The answer is copied before the reset, which destroys the question; the reference `asked` must
  // not be used after it either.
  const ApprovalDecision answer = *task.question->answer;
  task.question.reset();
  return answer;
}

std::optional<ApprovalDecision> carried_decision(const TaskRecord& task,
                                                 const ApprovalRequest& request) {
  if (request.ask_each_time) return std::nullopt;
  const std::string key = Decision::key_of(request.action, request.input);
  const auto found = std::ranges::find_if(
      task.decisions, [&](const Decision& d) { return d.carry && d.key == key; });
  if (found == task.decisions.end()) return std::nullopt;
  // A carried deny holds for any action, while a carried allow counts only for
  // kCarriedAllowAction. For another action a carried allow yields nothing, just as if no decision
  // were found.
  if (found->decision == ApprovalDecision::Deny) return ApprovalDecision::Deny;
  if (request.action == kCarriedAllowAction) return found->decision;
  return std::nullopt;
}

// Replaces any question the task still holds, answered or not, so a waiting answer has to be taken
// first. The returned id is what may_answer later compares.
std::string ask(TaskRecord& task, ApprovalRequest request, std::uint64_t now) {
  task.question = Question::ask(std::move(request), now);
  ++task.usage.asked;
  task.state = TaskState::Waiting;
  task.waiting_on = "your answer";
  return task.question->id;
}

void remember(TaskRecord& task, const ApprovalRequest& request, ApprovalDecision decision) {
  if (request.ask_each_time) return;
  remember(task, Decision::key_of(request.action, request.input), decision);
}

void remember(TaskRecord& task, std::string key, ApprovalDecision decision) {
  // Dropping the older entry keeps one decision per key, so the latest wins. The new one starts
  // without the carry mark and is invisible to carried_decision until carry_current_decisions
  // runs.
  std::erase_if(task.decisions, [&](const Decision& d) { return d.key == key; });
  task.decisions.push_back(Decision{std::move(key), decision, task.attempts, false});
}

// Without a question id, whichever question is pending may be answered; with one, it must match,
// so a late reply to a replaced question is refused.
Status may_answer(const TaskRecord& task, std::optional<std::string_view> question) {
  if (!task.question || task.question->answer || is_finished(task.state))
    return std::unexpected(
        OrchError::not_allowed(fmt::format("task {} waits for no answer", task.id)));
  if (question && *question != task.question->id)
    return std::unexpected(OrchError::not_allowed("that approval is no longer pending"));
  return {};
}

Status answer_question(TaskRecord& task, std::optional<std::string_view> question,
                       ApprovalDecision decision) {
  VOK_TRY(may_answer(task, question));
  task.question->answer = decision;
  return {};
}

// Marks only decisions made in the present attempt. With attempts at 2, an entry from attempt 1
// keeps whatever mark it had, so this must run before the attempt count moves on.
void carry_current_decisions(TaskRecord& task) {
  for (Decision& d : task.decisions)
    if (d.attempt == task.attempts) d.carry = true;
}

void clear_carried_decisions(TaskRecord& task) {
  for (Decision& d : task.decisions) d.carry = false;
}

}  // namespace vok_orchestrate::record
