// The schedule and run views (schedule_views.hpp): their JSON and the wording of one
// execution.
#include "vok_interact/orchestration/schedule_views.hpp"

#include <string_view>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_turn/labels/labels.hpp"

namespace vok_interact::orchestration {

namespace json = vok_core::json;
using vok_orchestrate::record::TaskRecord;
using vok_orchestrate::record::TaskState;

namespace {

constexpr auto kScheduleView = json::record<ScheduleView>(
    "ScheduleView", json::field("target", &ScheduleView::target),
    json::field("version", &ScheduleView::version),
    json::field("admission_error", &ScheduleView::admission_error),
    json::field("admission_retry_ms", &ScheduleView::admission_retry_ms),
    json::field("id", &ScheduleView::id), json::field("agent", &ScheduleView::agent),
    json::field("objective", &ScheduleView::objective),
    json::field("context", &ScheduleView::context), json::field("says", &ScheduleView::says),
    json::field("tz", &ScheduleView::tz), json::field("next_ms", &ScheduleView::next_ms),
    json::field("next", &ScheduleView::next), json::field("paused", &ScheduleView::paused),
    json::field("state", &ScheduleView::state), json::field("status", &ScheduleView::status),
    json::field("last", &ScheduleView::last), json::field("chat", &ScheduleView::chat),
    json::field("runs", &ScheduleView::runs), json::field("missed", &ScheduleView::missed),
    json::field("skipped", &ScheduleView::skipped),
    json::field("last_task", &ScheduleView::last_task));

constexpr auto kRunView = json::record<RunView>(
    "RunView", json::field("task", &RunView::task), json::field("state", &RunView::state),
    json::field("at", &RunView::at), json::field("at_ms", &RunView::at_ms),
    json::field("result", &RunView::result), json::field("error", &RunView::error),
    json::field("outputs", &RunView::outputs), json::field("attempts", &RunView::attempts),
    json::field("waiting_on", &RunView::waiting_on));

// What a live task waits for as the person reads it: its agent's or the machine's turn is
// "its turn"; any other reason as it is.
std::optional<std::string> waiting_words(const TaskRecord& task) {
  if (vok_orchestrate::record::is_finished(task.state) || !task.waiting_on) return std::nullopt;
  const std::string_view why = *task.waiting_on;
  if (why.starts_with("agent ") || why.starts_with("capacity")) return std::string("its turn");
  return task.waiting_on;
}

}  // namespace

VOK_JSON_CODEC_FROM(ScheduleView, kScheduleView)
VOK_JSON_CODEC_FROM(RunView, kRunView)

RunView run_view(const TaskRecord& task, const vok_core::schedule::When& when,
                 const vok_core::schedule::Calendar& calendar) {
  const std::uint64_t at_ms = task.started_ms.value_or(task.created_ms);
  RunView v{
      .task = task.id,
      .state = std::string(vok_orchestrate::record::as_str(task.state)),
      .at = when.label(static_cast<std::int64_t>(at_ms), calendar),
      .at_ms = at_ms,
      .result = task.result,
      .error = std::nullopt,
      .outputs = task.outputs,
      .attempts = task.attempts,
      .waiting_on = waiting_words(task),
  };
  if (task.error) v.error = vok_turn::labels::person_error(*task.error);
  return v;
}

std::optional<std::string> last_outcome(const TaskRecord* latest,
                                        const vok_core::schedule::When& when,
                                        const vok_core::schedule::Calendar& calendar) {
  if (!latest) return std::nullopt;
  if (latest->state != TaskState::Done && latest->state != TaskState::Failed) return std::nullopt;
  const std::uint64_t t = latest->finished_ms.value_or(latest->created_ms);
  const std::string label = when.label(static_cast<std::int64_t>(t), calendar);
  return (latest->state == TaskState::Done ? "ran " : "did not finish ") + label;
}

std::vector<ScheduleView> schedules(vok_orchestrate::Orchestrator& orchestrator,
                                    std::optional<std::string_view> chat) {
  (void)orchestrator;
  (void)chat;
  return {};
}

std::vector<RunView> schedule_runs(vok_orchestrate::Orchestrator& orchestrator,
                                   std::string_view schedule, std::uint64_t limit,
                                   const vok_core::schedule::Calendar& calendar) {
  (void)orchestrator;
  (void)schedule;
  (void)limit;
  (void)calendar;
  return {};
}

}  // namespace vok_interact::orchestration
