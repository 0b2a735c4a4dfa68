// The schedules' operations on a core: creating, changing, pausing, resuming and removing a
// schedule, and the upkeep they share with the tick (saving, keeping or removing a changed
// schedule, pausing one that keeps failing, the note into the schedule's conversation).
//
// Every change is one store transaction on its record, then the replacement of the copy in
// the core's schedules (in the state, through the schedule table), then at most one event; a
// failed change leaves all three as they were. Creations, changes and removals hold the
// project's schedule lock (shared by the orchestrators of the project in this process) from
// before their transaction until the schedules are updated; the change path also holds the
// schedule table's section (the schedules' commit order) across its transaction and takes the
// state mutex only for the put after it (lock order: schedule lock, schedules' commit order,
// state mutex, store).
//
// Only agent task schedules are changed here: an automation's schedule is refused with "edit
// this schedule through its automation" ("stop this schedule through its automation" for a
// removal).
//
// Every operation blocks on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/schedule/record.hpp"
#include "vok_orchestrate/spec/task_spec.hpp"

namespace vok_orchestrate::core {
class Inner;
}  // namespace vok_orchestrate::core

namespace vok_orchestrate::scheduling {

using schedule::ScheduleRecord;

// What a caller changes of a schedule; absent members stay.
struct ScheduleChange {
  std::optional<std::string> objective{};
  std::optional<std::string> context{};
  std::optional<schedule::When> when{};
  std::optional<std::uint32_t> retries{};  // above 5: 5
  std::optional<schedule::IfMissed> if_missed{};
  std::optional<bool> overlap{};
};

// A new schedule handing `task` to `agent` by `when`, stored and announced ("scheduled").
// Uses `retries`, `if_missed` and `overlap` of `change`.
Result<ScheduleRecord> schedule_with(core::Inner& core, std::string_view agent, spec::TaskSpec task,
                                     const schedule::When& when, const ScheduleChange& change);
Result<ScheduleRecord> change_schedule(core::Inner& core, std::string_view id,
                                       ScheduleChange change);
Result<ScheduleRecord> pause_schedule(core::Inner& core, std::string_view id);
Result<ScheduleRecord> resume_schedule(core::Inner& core, std::string_view id);
// Removes the schedule ("unscheduled"); a task of it waiting to retry is cancelled.
Result<ScheduleRecord> unschedule(core::Inner& core, std::string_view id);
// Removes the schedule (`unschedule`), then ends its agent when the schedule made that agent
// for itself (`own_agent`), no schedule left names it and it is not busy (no task in its
// `running` list, a state other than running); an agent whose record is gone is not busy. A
// failure to end the agent is the answer, the schedule staying removed.
Result<ScheduleRecord> stop_schedule(core::Inner& core, std::string_view id);

// Marks the schedule as owning its agent (made for it alone) and keeps it.
std::optional<ScheduleRecord> mark_own_agent(core::Inner& core, std::string_view id);

// The error for an id that names no schedule: "no schedule `{id}`; nothing is scheduled", or
// "…; the schedules are {ids}" (at most 10 ids, then "and {n} more").
OrchError no_schedule(const core::Inner& core, std::string_view id);

// One store transaction writing `schedule` (see schedule::save_schedule); the copy written.
Result<ScheduleRecord> save_schedule(core::Inner& core, const ScheduleRecord& schedule);
// Saves `schedule`, or removes it when it is spent and its last task has finished, and
// updates the table; a schedule no longer in the table is not brought back. Failures are
// logged.
void keep_schedule(core::Inner& core, const ScheduleRecord& schedule);
// Marks `schedule` paused because its executions keep failing: the note, "schedule_changed".
void pause_failing(core::Inner& core, ScheduleRecord& schedule);
// Removes the stored schedule and its table entry ("unscheduled"); none when there is none.
Result<std::optional<ScheduleRecord>> drop_schedule(core::Inner& core, std::string_view id);
// Posts `text` into the conversation the schedule's task reports to, from its agent; nothing
// without one. A failed post is logged.
void note(core::Inner& core, const ScheduleRecord& schedule, std::string text);
// Cancels the schedule's latest task when it waits to retry.
void cancel_waiting_retry(core::Inner& core, const ScheduleRecord& schedule);

// The state a schedule shows, from its latest execution: an agent task schedule's last task
// in the core's table, an automation schedule's last run read in one store transaction (a run
// that cannot be read is logged at error level and shows "failed"). Never fails.
schedule::ScheduleState schedule_state(core::Inner& core, const ScheduleRecord& schedule);

}  // namespace vok_orchestrate::scheduling
