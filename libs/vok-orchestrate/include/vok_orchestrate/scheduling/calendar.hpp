// The calendar's snapshot of a project: its schedules, the scheduled tasks and the automation
// runs that overlap a window of at most 62 days, read in one store transaction.
#pragma once

#include <cstdint>
#include <vector>

#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/schedule/record.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_orchestrate::schedule {

// The widest window: 62 days.
inline constexpr std::uint64_t kCalendarWindowMs = 5'356'800'000;
// The most schedules, and tasks and runs together, a snapshot holds.
inline constexpr std::size_t kCalendarRecords = 1000;

struct CalendarSnapshot {
  std::vector<ScheduleRecord> schedules;  // newest `created_ms` first, then by id
  std::vector<record::TaskRecord> tasks;  // the scheduled tasks, by `created_ms`, then id
  std::vector<automation::Run> runs;      // by `created_ms`, then id; open ones after (100 at most)
};

// The snapshot of `project` over [from_ms, to_ms): "the calendar window must be at most 62
// days" unless from < to within 62 days; "the calendar has too many executions; choose a
// shorter period" past 1,000 schedules or 1,000 tasks and runs.
Result<CalendarSnapshot> calendar_snapshot(const vok_store::Store& store, std::string_view project,
                                           std::uint64_t from_ms, std::uint64_t to_ms);

}  // namespace vok_orchestrate::schedule
