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

// The views of the orchestrator's schedules, in its order (a next run first, the earliest
// first, then those without one); with `chat`, only those whose work reports to that chat.
std::vector<ScheduleView> schedules(vok_orchestrate::Orchestrator& orchestrator,
                                    std::optional<std::string_view> chat);

// The executions of one schedule, newest first, at most `limit`; none for a schedule that
// does not exist.
std::vector<RunView> schedule_runs(vok_orchestrate::Orchestrator& orchestrator,
                                   std::string_view schedule, std::uint64_t limit,
                                   const vok_core::schedule::Calendar& calendar);

}  // namespace vok_interact::orchestration
