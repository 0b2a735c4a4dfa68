// Answers to the questions of tasks, and the list of open questions.
#include <algorithm>
#include <utility>

#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/on_behalf.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/turns.hpp"
#include "vok_orchestrate/record/approvals.hpp"
#include "vok_orchestrate/record/selections.hpp"
#include "vok_runtime/approval/gate.hpp"

namespace vok_orchestrate::core {

namespace {

using vok_runtime::approval::ApprovalDecision;

bool questions_open(const record::TaskRecord& task) {
  return task.question && !task.question->answer && record::is_unfinished(task.state);
}

}  // namespace

Status Turns::answer_question(std::string_view task, std::string_view question,
                              ApprovalDecision decision) {
  VOK_TRY(core_.owners().require_execution_control(task));
  std::optional<vok_os::sync::OneShot<ApprovalDecision>::Sender> waiting;
  record::Question asked;
  std::optional<std::pair<record::TaskRecord, std::uint64_t>> copy;
  {
    auto state = core_.live_.lock();
    auto it = state->tasks.find(std::string(task));
    if (it == state->tasks.end())
      return std::unexpected(OrchError(OrchError::UnknownTask{std::string(task)}));
    TaskRt& rt = it->second;
    VOK_TRY(record::may_answer(rt.record, question));
    waiting = std::move(rt.answer_tx);
    rt.answer_tx.reset();
    asked = *rt.record.question;
    if (!asked.request.agent) asked.request.agent = rt.record.owner;
    if (waiting) {
      // The answer is stored before it is acknowledged: a process stopped before the waiting
      // turn acts on it leaves it for the next attempt, which takes it for the same call.
      rt.record.question->answer = decision;
      copy.emplace(rt.record, ++rt.version);
    }
  }
  if (copy) {
    if (auto saved = core_.tasks().save_task(copy->first, copy->second); !saved) {
      // Not stored, so not acknowledged: the question waits as it did.
      auto state = core_.live_.lock();
      if (auto it = state->tasks.find(std::string(task)); it != state->tasks.end()) {
        TaskRt& rt = it->second;
        if (rt.record.question && rt.record.question->id == asked.id && !rt.answer_tx) {
          rt.record.question->answer.reset();
          rt.answer_tx = std::move(waiting);
          ++rt.version;
        }
      }
      return std::unexpected(std::move(saved).error());
    }
    copy.reset();
  }
  // The waiting turn does the rest; a turn that is gone takes the answer back.
  if (waiting && waiting->send(decision)) return {};

  // Remembered in the orchestrator's gate for the question's request, as the waiting turn
  // would have remembered it.
  if (core_.gate_) core_.gate_->remember(asked.request, decision);
  {
    auto state = core_.live_.lock();
    if (auto it = state->tasks.find(std::string(task));
        it != state->tasks.end() && it->second.record.question) {
      it->second.record.question->answer = decision;
      copy.emplace(it->second.record, ++it->second.version);
    }
  }
  if (copy) (void)core_.tasks().save_task(copy->first, copy->second);  // a failure is logged there
  core_.events().emit(event::kind::Answered{std::string(task), asked.id, decision});
  // Woken last: the next attempt, and all it announces, comes after the answer is stored and
  // announced.
  {
    auto state = core_.live_.lock();
    if (auto it = state->tasks.find(std::string(task)); it != state->tasks.end())
      it->second.wake.modify([](std::uint64_t& n) { ++n; });
  }
  return {};
}

std::vector<record::TaskRecord> Tasks::questions() const {
  std::vector<record::TaskRecord> open;
  {
    auto state = core_.live_.lock();
    state->tasks.each_open([&](const TaskRt& rt) {
      if (questions_open(rt.record)) open.push_back(rt.record);
    });
  }
  // By id first, so that questions asked in the same millisecond keep one order.
  std::ranges::sort(open, {}, &record::TaskRecord::id);
  return record::open_questions(std::move(open));
}

std::optional<std::string> Tasks::first_request(std::string_view agent,
                                                const std::optional<std::string>& session,
                                                std::string_view chat) const {
  auto state = core_.live_.lock();
  const std::string owner(agent);
  const TaskRt* first = state->tasks.first_request(owner, std::string(chat));
  // A task without a thread is in the agent's own conversation.
  if (session && *session == chat) {
    const TaskRt* unthreaded = state->tasks.first_request(owner, std::nullopt);
    if (unthreaded &&
        (!first ||
         std::pair(unthreaded->record.created_ms, std::string_view(unthreaded->record.id)) <
             std::pair(first->record.created_ms, std::string_view(first->record.id))))
      first = unthreaded;
  }
  if (!first) return std::nullopt;
  return first->record.objective;
}

}  // namespace vok_orchestrate::core
