// The schedule and run views (schedule_views.hpp): their JSON and the wording of one
// execution.
#include "vok_interact/orchestration/schedule_views.hpp"

#include <string_view>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"
#include "vok_interact/orchestration/schedule_records.hpp"
#include "vok_orchestrate/graph/graph.hpp"
#include "vok_orchestrate/orchestrator.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/schedule/record.hpp"
#include "vok_turn/fmt.hpp"
#include "vok_turn/labels/labels.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::orchestration {

namespace json = vok_core::json;
using vok_orchestrate::record::TaskRecord;
using vok_orchestrate::record::TaskState;
using vok_orchestrate::schedule::ScheduleRecord;
using vok_orchestrate::schedule::ScheduleState;

namespace {

// What a live task waits for as the person reads it: its agent's or the machine's turn is
// "its turn"; any other reason as it is.
std::optional<std::string> waiting_words(const TaskRecord& task) {
  // A finished task gives nothing even if its waiting_on still holds a reason.
  if (vok_orchestrate::record::is_finished(task.state) || !task.waiting_on) return std::nullopt;
  const std::string_view why = *task.waiting_on;
  // The first prefix ends in a space, so it needs "agent" as a whole word, while "capacity" also
  // matches when more letters or a colon follow. "agent bob is busy" becomes "its turn".
  if (why.starts_with("agent ") || why.starts_with("capacity")) return std::string("its turn");
  return task.waiting_on;
}

}  // namespace

VOK_JSON_CODEC_FROM(ScheduleView, records::kScheduleView)
VOK_JSON_CODEC_FROM(RunView, records::kRunView)

RunView run_view(const TaskRecord& task, const vok_core::schedule::When& when,
                 const vok_core::schedule::Calendar& calendar) {
  // A task that has not started yet is dated by its creation, so each run has a moment to show.
  // The label and at_ms both come from this value and can't disagree.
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
  // The stored error goes through person_error, so the view carries the person's wording and not
  // the raw text. Without an error the field stays empty.
  if (task.error) v.error = vok_turn::labels::person_error(*task.error);
  return v;
}

// Words the latest run only if it ended as Done or Failed. A null task, or one in any other state,
// gives nullopt, so a run still in progress is never told as an outcome.
std::optional<std::string> last_outcome(const TaskRecord* latest,
                                        const vok_core::schedule::When& when,
                                        const vok_core::schedule::Calendar& calendar) {
  if (!latest) return std::nullopt;
  if (latest->state != TaskState::Done && latest->state != TaskState::Failed) return std::nullopt;
  // The finishing time is preferred, with the creation time as the fallback when none was
  // recorded.
  const std::uint64_t t = latest->finished_ms.value_or(latest->created_ms);
  const std::string label = when.label(static_cast<std::int64_t>(t), calendar);
  // With a label L the result is "ran L" or "did not finish L".
  return (latest->state == TaskState::Done ? "ran " : "did not finish ") + label;
}

namespace {

// The one-line status of a schedule by its shown state (the latest task fetched once).
std::string status_text(ScheduleState state, const std::optional<std::string>& next,
                        const std::optional<std::string>& last, const TaskRecord* latest,
                        const vok_core::schedule::When& when,
                        const vok_core::schedule::Calendar& calendar) {
  // The coming run is preferred over the past one: "next L" when there is a next label, else the
  // last outcome, else an empty string.
  const auto next_or_last = [&] {
    if (next) return "next " + *next;
    return last.value_or(std::string());
  };
  switch (state) {
    case ScheduleState::running:
      return "running now";
    case ScheduleState::asking:
      return "waits for you";
    case ScheduleState::retrying:
      // The task may be absent even though the state says retrying, so it is tested before its
      // retry time is read.
      if (!latest) return next_or_last();
      if (latest->retry_at_ms)
        return "trying again at " +
               when.label(static_cast<std::int64_t>(*latest->retry_at_ms), calendar);
      return "trying again";
    // A failed schedule shows how its last run ended and not when it runs next. The text is empty
    // when there is no last outcome.
    case ScheduleState::failed:
      return last.value_or(std::string());
    case ScheduleState::paused:
      return "paused";
    case ScheduleState::scheduled:
    case ScheduleState::succeeded:
      return next_or_last();
  }
  // Reached only by a value outside the states listed above, since each case returns.
  return next_or_last();
}

}  // namespace

// Collects one schedule for display from its record, its current state and its latest task. The
// calendar and the task are fetched once and shared by the labels and the status, so the parts of
// one view agree with each other.
ScheduleView schedule_view(vok_orchestrate::Orchestrator& orchestrator,
                           const ScheduleRecord& record) {
  vok_orchestrate::SchedulesRole& role = orchestrator.schedules();
  const vok_core::schedule::Calendar calendar = role.calendar();
  const ScheduleState state = role.schedule_state(record);
  std::optional<TaskRecord> latest;
  // A schedule that has never run has no last_task. If the lookup finds nothing, latest stays
  // empty and is treated in the same way.
  if (record.last_task) latest = orchestrator.team().task(*record.last_task);
  // Points into latest, or is null when there is none, so it is valid only inside this function.
  const TaskRecord* task = latest ? &*latest : nullptr;
  std::optional<std::string> last = last_outcome(task, record.when, calendar);
  std::optional<std::string> next = record.next_label(calendar);
  // Must come before the view is built: next and last are read here and moved into the view below,
  // after which they no longer hold their text.
  std::string status = status_text(state, next, last, task, record.when, calendar);
  return ScheduleView{
      .target = record.target,
      .version = record.version,
      .admission_error = record.admission_error,
      .admission_retry_ms = record.admission_retry_ms,
      .id = record.id,
      .agent = record.agent,
      .objective = record.task.objective,
      .context = record.task.context,
      .says = record.says,
      .tz = record.when.tz,
      .next_ms = record.next_ms,
      .next = std::move(next),
      .paused = record.paused,
      .state = std::string(vok_orchestrate::schedule::state_word(state)),
      .status = std::move(status),
      .last = std::move(last),
      .chat = record.task.report_to,
      .runs = record.runs,
      .missed = record.missed,
      .skipped = record.skipped,
      .last_task = record.last_task,
  };
}

// Without a chat all schedules are returned. With one, only those whose task reports to that chat
// are kept, in the order the orchestrator gives them.
std::vector<ScheduleView> schedules(vok_orchestrate::Orchestrator& orchestrator,
                                    std::optional<std::string_view> chat) {
  std::vector<ScheduleView> out;
  for (const ScheduleRecord& r : orchestrator.schedules().schedules()) {
    if (chat && r.task.report_to != *chat) continue;
    out.push_back(schedule_view(orchestrator, r));
  }
  return out;
}

// An unknown schedule gives an empty list, the same as one without runs. The runs are labelled by
// the schedule's record as it is now, whatever it was when they ran.
std::vector<RunView> schedule_runs(vok_orchestrate::Orchestrator& orchestrator,
                                   std::string_view schedule, std::uint64_t limit) {
  vok_orchestrate::SchedulesRole& role = orchestrator.schedules();
  const std::optional<ScheduleRecord> record = role.schedule_record(schedule);
  if (!record) return {};
  const vok_core::schedule::Calendar calendar = role.calendar();
  std::vector<RunView> out;
  for (const TaskRecord& t : role.schedule_runs(schedule, limit))
    out.push_back(run_view(t, record->when, calendar));
  return out;
}

// Builds the table from the schedules stored as JSON in the graph, so it needs no orchestrator.
// The calendar decides the moment and the zone of the "next" labels; graph_report_with_workers
// passes the snapshot's time.
vok_turn::report::Table schedules_table(const vok_orchestrate::graph::Graph& graph,
                                        const vok_core::schedule::Calendar& calendar) {
  vok_turn::report::Table table =
      vok_turn::report::Table::with_header({"schedule", "agent", "when", "next", "runs", "task"})
          .align_right(4);
  for (const vok_core::json::Value& value : graph.schedules) {
    // The graph holds the orchestrator's own records: one that does not read is a fault of
    // the program, and its row is left out rather than shown half.
    auto read = vok_core::json::from_value<ScheduleRecord>(value);
    if (!read) continue;
    const ScheduleRecord& r = *read;
    // This is only the fallback. A label from next_label replaces it, so "paused" or "-" is shown
    // when the record has no next run to name.
    std::string next = r.paused ? "paused" : "-";
    if (auto label = r.next_label(calendar)) next = std::move(*label);
    table.push({.cells = {r.id, r.agent, r.says, std::move(next), std::to_string(r.runs),
                          vok_turn::fmt::clip(r.task.objective, 60)},
                .tone = vok_turn::report::Tone::Normal,
                .command = {}});
  }
  return table;
}

// Lists the schedules of all chats with their current status, which the graph's table can't give
// because it has only the stored records.
vok_turn::report::Report schedules_report(vok_orchestrate::Orchestrator& orchestrator) {
  using vok_turn::report::Tone;
  vok_turn::report::Report r("Scheduled");
  const std::vector<ScheduleView> views = schedules(orchestrator, std::nullopt);
  // Fetched before the empty check, so a store whose only schedules are unreadable doesn't answer
  // that nothing is scheduled.
  const std::vector<vok_orchestrate::record::Unreadable> unreadable =
      orchestrator.schedules().unreadable_schedules();
  if (views.empty() && unreadable.empty()) {
    r.say(Tone::Muted,
          "Nothing is scheduled. Ask in words: \"every day at 2 AM, recount the stock and send me "
          "a summary\".");
    return r;
  }
  // With only unreadable schedules there is no table, just the warnings and the closing hint.
  if (!views.empty()) {
    vok_turn::report::Table table =
        vok_turn::report::Table::with_header({"schedule", "when", "now", "runs", "task"})
            .align_right(3);
    for (const ScheduleView& v : views)
      table.push({.cells = {v.id, v.says, v.status, std::to_string(v.runs),
                            vok_turn::fmt::clip(v.objective, 60)},
                  .tone = Tone::Normal,
                  .command = {}});
    r.table(std::move(table));
  }
  // One warning for each, with its id and the reading error, since these have no row in the table.
  for (const auto& u : unreadable)
    r.say(Tone::Warning, "Schedule " + u.id + " cannot be read, so it does not run: " + u.error);
  r.say(Tone::Muted, "/schedules run|pause|resume|stop <schedule>, or ask in words.");
  return r;
}

}  // namespace vok_interact::orchestration
