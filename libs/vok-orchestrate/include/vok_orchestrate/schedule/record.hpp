// `ScheduleRecord`: one schedule of a project, stored under the kind "orch_schedule" with its
// id as record id and kept whole in the orchestrator's schedule table. A schedule starts work
// at the times its `When` rule names: a task for the agent `agent` (no `target`), or a run of
// the automation `target` (then `agent` is empty).
//
// Its JSON form is one format for every reader and writer. Keys in this order:
//
//   target (null when absent), target_since_ms, version        always
//   admission_error, admission_slot_ms                          only when present
//   admission_failures                                          always
//   admission_retry_ms                                          only when present
//   id, project, agent, task, when, says                        always
//   next_ms (null when absent), created_ms                      always
//   last_ms, last_task (null when absent), runs, skipped, missed always
//   paused                                                      only when true
//   if_missed                                                   always
//   overlap                                                     only when true
//   retries                                                     always
//   own_agent                                                   only when true
//   failures                                                    always
//   counted                                                     only when present
//
// so a new record has 20 keys. Reading takes an object (required: id, project, agent, task,
// when, created_ms; a key given twice is refused, unknown keys are skipped; a missing
// `retries` reads 2) or an array by position (at least up to `created_ms`, at most 27 values).
//
// `ScheduleState` is what a schedule shows ("scheduled" … "paused"); it is never stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/schedule/when.hpp"
#include "vok_orchestrate/spec/task_spec.hpp"

namespace vok_orchestrate::record {
struct TaskRecord;
}  // namespace vok_orchestrate::record

namespace vok_orchestrate::schedule {

using vok_core::schedule::Calendar;
using vok_core::schedule::IfMissed;
using vok_core::schedule::When;

// The kind of the stored schedule records.
inline constexpr std::string_view kScheduleKind = "orch_schedule";

// The attempts a scheduled task gets at most on top of its first, as a caller may set them.
inline constexpr std::uint32_t kMaxRetries = 5;

enum class ScheduleState : std::uint8_t {
  scheduled,
  running,
  asking,
  retrying,
  succeeded,
  failed,
  paused,
};
VOK_JSON_CODEC(ScheduleState);
std::string_view state_word(ScheduleState state);

struct ScheduleRecord {
  std::optional<std::string> target;  // the automation this schedule starts
  std::uint64_t target_since_ms = 0;
  std::uint64_t version = 0;  // raised by one at every write of a changed record
  std::optional<std::string> admission_error;
  std::optional<std::uint64_t> admission_slot_ms;
  std::uint32_t admission_failures = 0;
  std::optional<std::uint64_t> admission_retry_ms;
  std::string id;  // "s-" and 8 lower-case hex digits
  std::string project;
  std::string agent;  // empty for an automation's schedule
  spec::TaskSpec task;
  When when;
  std::string says;                      // the rule in words, kept in step with `when`
  std::optional<std::uint64_t> next_ms;  // none while paused or when nothing is left
  std::uint64_t created_ms = 0;
  std::optional<std::uint64_t> last_ms;  // when the latest execution was started
  std::optional<std::string> last_task;  // the latest execution: a task or automation run id
  std::uint32_t runs = 0;
  std::uint32_t skipped = 0;  // occurrences met by a running execution without overlap
  std::uint32_t missed = 0;   // occurrences dropped as too late under "skip"
  bool paused = false;
  IfMissed if_missed = IfMissed::once;
  bool overlap = false;
  std::uint32_t retries = 2;
  bool own_agent = false;              // the agent was made for this schedule alone
  std::uint32_t failures = 0;          // failed executions in a row, each counted once
  std::optional<std::string> counted;  // the latest execution counted in `failures`

  // A new schedule of `project` handing `task` to `agent` by the rule `when` (normalised by
  // the caller). A rule without a zone that is not an every-N-minutes rule takes the
  // computer's zone; the id is fresh ("s-" and 8 random hex digits), `says` the rule in
  // words, `next_ms` its first occurrence after now, created now, retried twice.
  static ScheduleRecord create(std::string project, std::string agent, spec::TaskSpec task,
                               When when, const Calendar& calendar);

  // A fresh schedule id: "s-" and 8 lower-case hex digits of a random UUID.
  static std::string fresh_id();

  // Moves `next_ms` on: none for a one-off rule or a paused schedule; else the first occurrence
  // after `after_ms`
  // when it lies after `now_ms`, else the first after `now_ms` (or none).
  void advance(std::uint64_t after_ms, std::uint64_t now_ms, const Calendar& calendar);

  // The rule's label of `next_ms` ("Tue 09:00"); none without a next run, or with one past the
  // instants a label shows.
  std::optional<std::string> next_label(const Calendar& calendar) const;

  // Whether it starts automation runs rather than tasks.
  bool automation() const { return target.has_value(); }
  // Not paused and without a next run: a one-off rule after its run, or nothing left.
  bool spent() const { return !paused && !next_ms; }

  friend bool operator==(const ScheduleRecord&, const ScheduleRecord&) = default;
};
VOK_JSON_CODEC(ScheduleRecord);

// Sorts stably into the control order: schedules with a next run first, soonest first, then
// those without; ties by `created_ms`.
void sort_control_order(std::vector<ScheduleRecord>& list);

// What an agent task schedule shows, given the live task named by its `last_task` (null when
// there is none or the orchestrator no longer holds it).
ScheduleState task_schedule_state(const ScheduleRecord& schedule, const record::TaskRecord* last);

}  // namespace vok_orchestrate::schedule
