// The schedules as people and the page see them: `ScheduleView` (one schedule with its shown
// state, a one-line status and the outcome of its latest execution) and `RunView` (one past
// execution, a task the schedule made). The views are plain values built from copies of the
// orchestrator's records; `status`, `last` and `next` are computed on each call, never
// stored.
//
// JSON (an external interface: every key always written, absent values as null, in this
// order):
//   schedule  {"target","version","admission_error","admission_retry_ms","id","agent",
//              "objective","context","says","tz","next_ms","next","paused","state","status",
//              "last","chat","runs","missed","skipped","last_task"}
//   run       {"task","state","at","at_ms","result","error","outputs","attempts","waiting_on"}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/schedule/when.hpp"
#include "vok_orchestrate/record/tool_call.hpp"

namespace vok_orchestrate {
class Orchestrator;
}  // namespace vok_orchestrate

namespace vok_orchestrate::record {
struct TaskRecord;
}  // namespace vok_orchestrate::record

namespace vok_orchestrate::schedule {
struct ScheduleRecord;
}  // namespace vok_orchestrate::schedule

namespace vok_orchestrate::graph {
struct Graph;
}  // namespace vok_orchestrate::graph

namespace vok_turn::report {
struct Report;
struct Table;
}  // namespace vok_turn::report

namespace vok_interact::orchestration {

struct ScheduleView {
  std::optional<std::string> target;
  std::uint64_t version = 0;
  std::optional<std::string> admission_error;
  std::optional<std::uint64_t> admission_retry_ms;
  std::string id;
  std::string agent;
  std::string objective;
  std::string context;
  std::string says;
  std::optional<std::string> tz;
  std::optional<std::uint64_t> next_ms;
  std::optional<std::string> next;
  bool paused = false;
  std::string state;  // the shown state's word: "scheduled", "running", "asking", …
  std::string status;
  std::optional<std::string> last;
  std::optional<std::string> chat;
  std::uint32_t runs = 0;
  std::uint32_t missed = 0;
  std::uint32_t skipped = 0;
  std::optional<std::string> last_task;

  friend bool operator==(const ScheduleView&, const ScheduleView&) = default;
};
VOK_JSON_CODEC(ScheduleView);

struct RunView {
  std::string task;
  std::string state;  // the task state's word
  std::string at;
  std::uint64_t at_ms = 0;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::vector<vok_orchestrate::record::ArtifactRef> outputs;
  std::uint32_t attempts = 0;
  std::optional<std::string> waiting_on;

  friend bool operator==(const RunView&, const RunView&) = default;
};
VOK_JSON_CODEC(RunView);

// One execution of a schedule whose rule is `when`: shown at its start (its creation when it
// never started), its error worded for a person, and what a live task waits for ("its turn"
// while it waits for its agent or for capacity; nothing once it ended).
RunView run_view(const vok_orchestrate::record::TaskRecord& task,
                 const vok_core::schedule::When& when,
                 const vok_core::schedule::Calendar& calendar);

// The outcome of a schedule's latest execution: "ran {label}" for a task done, "did not
// finish {label}" for one failed (at its finish, else its creation), none otherwise.
std::optional<std::string> last_outcome(const vok_orchestrate::record::TaskRecord* latest,
                                        const vok_core::schedule::When& when,
                                        const vok_core::schedule::Calendar& calendar);

// One schedule as shown: its record's fields, the shown state (`schedule_state`), the latest
// outcome (the task `last_task` names), the label of its next run, and the status line the
// state chooses ("running now", "waits for you", "trying again at {}", "trying again",
// "paused", the outcome for a failed schedule, else "next {}" or the outcome). Never fails.
ScheduleView schedule_view(vok_orchestrate::Orchestrator& orchestrator,
                           const vok_orchestrate::schedule::ScheduleRecord& record);

// The views of the orchestrator's schedules, in its order (a next run first, the earliest
// first, then those without one); with `chat`, only those whose work reports to that chat.
std::vector<ScheduleView> schedules(vok_orchestrate::Orchestrator& orchestrator,
                                    std::optional<std::string_view> chat);

// The executions of one schedule, newest first, at most `limit`, shown with its rule; none
// for a schedule that does not exist.
std::vector<RunView> schedule_runs(vok_orchestrate::Orchestrator& orchestrator,
                                   std::string_view schedule, std::uint64_t limit);

// The schedules of a graph snapshot as a table ("schedule", "agent", "when", "next", "runs",
// "task"), read from the records alone; `calendar` labels the next runs.
vok_turn::report::Table schedules_table(const vok_orchestrate::graph::Graph& graph,
                                        const vok_core::schedule::Calendar& calendar);

// What the blank /schedules answers: "Scheduled", the table of the views ("schedule", "when",
// "now", "runs", "task"), a warning for each stored schedule that cannot be read, and the
// closing line; "Nothing is scheduled. Ask in words: …" when there is neither.
vok_turn::report::Report schedules_report(vok_orchestrate::Orchestrator& orchestrator);

}  // namespace vok_interact::orchestration
