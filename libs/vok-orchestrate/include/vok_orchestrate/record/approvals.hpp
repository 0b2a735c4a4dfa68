// How a task's approval route uses the task's question and remembered decisions, on the
// orchestrator's in-memory record (the caller holds the state lock and saves the record):
//
//   1. an answered question about the same action and input (inputs compared as values:
//      members in any order, 1 and 1.0 different) is consumed and its answer returned;
//   2. unless the request asks each time, a carried decision under the request's key is
//      reused: a deny for any action, an allow only for "program.change";
//   3. otherwise the person is asked (`ask`), and the answer is remembered (`remember`),
//      one decision per key, the newest last; nothing is remembered for a request that
//      asks each time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/record/task_record.hpp"

namespace vok_orchestrate::record {

// Step 1: the answer of the task's answered question about `request`, clearing the question;
// none when there is no such question.
std::optional<ApprovalDecision> take_answered(TaskRecord& task, const ApprovalRequest& request);
// Step 2: the carried decision that answers `request` without asking; none otherwise.
std::optional<ApprovalDecision> carried_decision(const TaskRecord& task,
                                                 const ApprovalRequest& request);
// Step 3: a new question about `request` replaces any earlier one; the task counts one more
// question asked and waits for "your answer". Answers the new question's id.
std::string ask(TaskRecord& task, ApprovalRequest request, std::uint64_t now_ms);
// Step 4: remembers `decision` for `request` under the task's current attempt.
void remember(TaskRecord& task, const ApprovalRequest& request, ApprovalDecision decision);
// The same under `key`, the request's `Decision::key_of`, worked out before the caller took
// its lock: one decision per key, the newest last, not carried.
void remember(TaskRecord& task, std::string key, ApprovalDecision decision);

// The person's answer to the task's pending question (`question`, when given, must be its
// id): "task {id} waits for no answer" when there is no unanswered question or the task has
// finished; "that approval is no longer pending" for another question's id.
Status answer_question(TaskRecord& task, std::optional<std::string_view> question,
                       ApprovalDecision decision);
// Whether the person may answer the task's pending question now, with the refusals of
// `answer_question`; nothing changes.
Status may_answer(const TaskRecord& task, std::optional<std::string_view> question);

// The task is put back unfinished: the decisions of its current attempt are carried to its
// next run.
void carry_current_decisions(TaskRecord& task);
// After an attempt (not stopped by the process shutting down): nothing is carried further.
void clear_carried_decisions(TaskRecord& task);

}  // namespace vok_orchestrate::record
