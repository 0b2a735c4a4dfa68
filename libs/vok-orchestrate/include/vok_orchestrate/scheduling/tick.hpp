// The schedules' clock: the timer of a core, its tick, the start of one occurrence through
// work admission, the manual run, and what the end of a scheduled task does to its schedule.
//
// A tick reads every schedule of the project from the store, replaces the core's schedule
// table with them and starts each occurrence that has fallen due, one after another: an
// occurrence goes through work admission with the request key "{schedule}/{slot}", so that
// it makes exactly one task across the processes that share the store (a second admission
// of the key finds the first, and a process that did not make the task does not start it).
// Late occurrences follow the schedule's `if_missed`, an occurrence met by a running
// execution is skipped unless `overlap` allows one more, three failed executions in a row
// pause the schedule, and an admission that fails is tried again after 5, 10, 20 … minutes
// until the third failure in a row pauses it. A stored schedule that does not read is logged
// and listed as unreadable, and while it stays stored a tick dispatches nothing and leaves the
// table as it was.
//
// Every operation blocks on the calling thread; the tick never fails (its failures are logged
// or recorded on the schedule).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/schedule/receipt.hpp"
#include "vok_orchestrate/schedule/record.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_orchestrate::scheduling {

// How often the timer looks for due occurrences, counted from the end of one tick.
inline constexpr std::chrono::seconds kTimerPeriod{20};
// The wait before the first retry of an admission that failed, doubled for each further one
// (at most 64 times).
inline constexpr std::uint64_t kAdmissionRetryMs = 300'000;
// The base wait between the attempts of a scheduled task.
inline constexpr std::uint64_t kScheduledRetryDelayMs = 300'000;

// Starts the core's timer: a first tick at once, then one `period` after each tick ends;
// it holds the core weakly and ends at its first wake-up after the core is gone, or when the
// answered handle is dropped.
core::Sweeper spawn_timer(const core::Handle& core, std::chrono::nanoseconds period);

// One tick at the calendar's time. Once `stop` is cancelled no further occurrence begins (the
// one under way ends first); those not begun stay due for the next tick or the next start.
void tick_schedules(core::Inner& core, const schedule::Calendar& calendar,
                    const vok_os::sync::CancelToken& stop = vok_os::sync::CancelToken::never());

// Starts one occurrence of the agent task schedule `schedule` due at `slot`: admits its task
// and starts it, then `take_started_run`. Answers the task's id. A client's `request` key
// admits it under its receipt's id.
Result<std::string> start_run(core::Inner& core, schedule::ScheduleRecord& schedule,
                              std::uint64_t slot, const schedule::Calendar& calendar, bool timer,
                              std::optional<std::string> request = std::nullopt);

// What `start_run` does once its occurrence is admitted and its task started: the schedule
// read again from the store, in one transaction, and put into the table (`schedule` becomes
// that copy), then its old runs pruned. Refused with "the schedule was removed after
// admission" when the store no longer holds it (the admitted task runs on).
Status take_started_run(core::Inner& core, schedule::ScheduleRecord& schedule);

// Runs the schedule now: refused with "a run is still under way; wait for it to end" while
// one of its tasks runs and `overlap` allows no other. Without a request key every call
// starts a new run; with one, a request that ran before answers what it started.
Result<std::string> run_schedule_now(core::Inner& core, std::string_view id,
                                     std::optional<std::string> request = std::nullopt);

// What `run_schedule_now` does once it has read the schedule `id` (`found`, none when it is
// not stored): a keyed request is looked up again first, so one admitted while the schedule
// was read answers its run.
Result<std::string> run_read_schedule(core::Inner& core, std::string_view id,
                                      std::optional<schedule::ScheduleRecord> found,
                                      std::optional<std::string> request);

// The stored receipt of a keyed manual run; none when that request never ran.
Result<std::optional<schedule::ScheduleRunReceipt>> schedule_run_receipt(const core::Inner& core,
                                                                         std::string_view id,
                                                                         std::string_view request);

// What the end of `task` (a scheduled task) does to its schedule: its outcome counted once
// in `failures`, a schedule failing three times in a row paused, a spent one removed.
void run_ended(core::Inner& core, const record::TaskRecord& task);

}  // namespace vok_orchestrate::scheduling
