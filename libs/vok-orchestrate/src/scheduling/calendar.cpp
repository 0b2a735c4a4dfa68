// The calendar's snapshot (see calendar.hpp).
#include "vok_orchestrate/scheduling/calendar.hpp"

#include <algorithm>
#include <set>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::schedule {

namespace json = vok_core::json;

namespace {

// Builds one project's calendar for a time window from its schedules, its tasks and its automation
// runs, all read in one transaction. The schedules, the tasks and the runs of the window are asked
// for with one record more than the calendar may hold, so that too many can be told from exactly
// enough and refused instead of silently cut. A single stored value that does not read fails the
// whole snapshot.
constexpr std::uint64_t kCalendarAsk = kCalendarRecords + 1;
// The runs still under way read beside those of the window, lowest ids first.
constexpr std::uint64_t kOpenRuns = 100;

template <class T>
Result<std::vector<T>> read_calendar_values(const std::vector<json::Value>& values) {
  std::vector<T> out;
  out.reserve(values.size());
  for (const json::Value& v : values) {
    auto read = json::from_value<T>(v);
    if (!read) return std::unexpected(OrchError(std::move(read).error()));
    out.push_back(std::move(*read));
  }
  return out;
}

OrchError too_many() {
  return OrchError::not_allowed("the calendar has too many executions; choose a shorter period");
}

}  // namespace

Result<CalendarSnapshot> calendar_snapshot(const vok_store::Store& store, std::string_view project,
                                           std::uint64_t from_ms, std::uint64_t to_ms) {
  // The order of the two tests matters: with from_ms below to_ms established, the unsigned
  // subtraction cannot wrap.
  if (from_ms >= to_ms || to_ms - from_ms > kCalendarWindowMs)
    return std::unexpected(OrchError::not_allowed("the calendar window must be at most 62 days"));
  return store.records().transact(
      project, [&](vok_store::records::RecordTransaction& tx) -> Result<CalendarSnapshot> {
        CalendarSnapshot out;
        out.schedules = VOK_TRY(read_calendar_values<ScheduleRecord>(
            VOK_TRY(tx.queries().page(kScheduleKind, "created_ms", std::nullopt, kCalendarAsk))));
        if (out.schedules.size() > kCalendarRecords) return std::unexpected(too_many());
        out.tasks = VOK_TRY(read_calendar_values<record::TaskRecord>(
            VOK_TRY(tx.queries().overlapping(record::kTaskKind, "created_ms", "finished_ms",
                                             from_ms, to_ms, "schedule", kCalendarAsk))));
        out.runs = VOK_TRY(read_calendar_values<automation::Run>(
            VOK_TRY(tx.queries().overlapping(automation::kRunKind, "created_ms", "updated_ms",
                                             from_ms, to_ms, std::nullopt, kCalendarAsk))));
        // The overlap query takes a run's last update as its end. A run created at 10:00 and last
        // updated at 10:05 would miss a window that starts at 11:00 although it is still running,
        // so open runs are read separately, and these ids keep a run from being listed twice.
        std::set<std::string> listed;
        for (const automation::Run& r : out.runs) listed.insert(r.id);
        auto open = VOK_TRY(read_calendar_values<automation::Run>(VOK_TRY(tx.queries().states_after(
            automation::kRunKind, "phase", {"pending", "running", "waiting_approval"}, std::nullopt,
            kOpenRuns))));
        std::ranges::sort(open, {}, &automation::Run::id);
        for (automation::Run& r : open)
          if (r.created_ms < to_ms && !listed.contains(r.id)) out.runs.push_back(std::move(r));
        // Tasks and runs share one limit, checked after the open runs have joined, so two lists
        // that each fit may still be refused together.
        if (out.tasks.size() + out.runs.size() > kCalendarRecords)
          return std::unexpected(too_many());
        return out;
      });
}

}  // namespace vok_orchestrate::schedule
