// The record side of a task's moments; see lifecycle.hpp.
#include "vok_orchestrate/record/lifecycle.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "vok_orchestrate/record/approvals.hpp"

namespace vok_orchestrate::record {

namespace {

// Works out how long a task waits before its next attempt, and rewrites a task record when the
// task ends, is put back after a restart or is run again on request. The functions take no store,
// so saving the changed record is left to the caller. settle closes a record and drops its
// question and retry time; retry_record reopens one that failed or was cancelled.
constexpr std::uint64_t kDefaultBaseMs = 500;
constexpr std::uint32_t kMostDoublings = 6;

std::uint64_t saturating_shift(std::uint64_t base, std::uint32_t doublings) {
  // Comparing with the shifted-down maximum catches overflow beforehand; the shift alone would
  // silently lose the high bits.
  if (base > (std::numeric_limits<std::uint64_t>::max() >> doublings))
    return std::numeric_limits<std::uint64_t>::max();
  return base << doublings;
}

}  // namespace

std::uint64_t retry_delay(std::uint32_t attempts, std::optional<std::uint64_t> delay_ms) {
  // A given delay is used unchanged for the first attempt and then doubles: 1000 ms gives 1000,
  // 2000, 4000 for attempts 1, 2, 3. The default base doubles from the first attempt on: 1000 ms
  // after one, 32000 ms from the sixth.
  if (delay_ms)
    return saturating_shift(*delay_ms,
                            std::min(std::max<std::uint32_t>(attempts, 1) - 1, kMostDoublings));
  return saturating_shift(kDefaultBaseMs, std::min(attempts, kMostDoublings));
}

std::uint64_t retry_pause(std::uint64_t due_ms, std::uint64_t now_ms, std::uint64_t most_ms) {
  // The comparison comes first because the unsigned subtraction would wrap for a due time already
  // past.
  return due_ms > now_ms ? std::min(due_ms - now_ms, most_ms) : 0;
}

std::uint64_t retry_delay(const TaskRecord& task) {
  return retry_delay(task.attempts, task.retry_delay_ms);
}

void settle(TaskRecord& task, TaskState state, std::optional<std::string> result,
            std::optional<std::string> error, std::uint64_t now) {
  task.state = state;
  task.result = std::move(result);
  task.error = std::move(error);
  task.waiting_on.reset();
  task.question.reset();
  // No retry is waited for any more: a run on request starts at once.
  task.retry_at_ms.reset();
  task.finished_ms = now;
  if (!task.submission) {
    task.pid.reset();
    task.pid_start.reset();
  }
}

namespace {
constexpr std::string_view kCutShortLead = "interrupted: the process stopped while it ran during ";
}  // namespace

// The lead must stay at the front of the text: is_cut_short recognises these failures by that
// prefix alone.
std::string cut_short_error(std::string_view action) {
  return fmt::format("{}{}, which may or may not have happened. Check, then run the task again",
                     kCutShortLead, action);
}

bool is_cut_short(const TaskRecord& task) {
  return task.state == TaskState::Failed && task.error && task.error->starts_with(kCutShortLead);
}

void put_back(TaskRecord& task) {
  if (!task.submission) {
    task.pid.reset();
    task.pid_start.reset();
  }
  for (ToolCallRecord& call : task.tool_calls) {
    if (call.ok) continue;
    call.ok = false;
    call.summary = "stopped: the process stopped";
  }
  carry_current_decisions(task);
  // An unanswered question wins even over Suspended, so the task goes back to Waiting. Without
  // one, a suspended task keeps its state and the others are queued.
  if (task.question && !task.question->answer) {
    task.state = TaskState::Waiting;
    task.waiting_on = "your answer";
  } else if (task.state != TaskState::Suspended) {
    task.state = TaskState::Queued;
    task.waiting_on = "continues after a restart";
  }
}

Status retry_record(TaskRecord& task) {
  if (task.state != TaskState::Failed && task.state != TaskState::Cancelled)
    return std::unexpected(OrchError::not_allowed(fmt::format(
        "task {} is {}; only a failed or cancelled task runs again", task.id, as_str(task.state))));
  task.state = TaskState::Queued;
  task.error.reset();
  task.started_ms.reset();
  task.finished_ms.reset();
  task.reported = false;
  // Allows exactly one more attempt: after 3 attempts the limit becomes 4. At the type's maximum
  // the limit stays put, since adding one would wrap to 0.
  if (task.attempts < std::numeric_limits<std::uint32_t>::max())
    task.max_attempts = task.attempts + 1;
  else
    task.max_attempts = task.attempts;
  return {};
}

}  // namespace vok_orchestrate::record
