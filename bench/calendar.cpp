// The calendar of scheduled work, in process: the document of a week for a project with 100
// weekday schedules and 350 recorded tasks (what the page reads when the person opens the
// schedules view on a busy project; about 950 events, within the document's 1,000), and of 62 days
// for one schedule every 5 minutes (17,856 starts folded into one entry a day).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_interact/orchestration/calendar.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/record/task_record.hpp"

namespace {

namespace orchestration = vok_interact::orchestration;
using vok_core::schedule::Calendar;
using vok_core::schedule::When;
using vok_orchestrate::record::TaskRecord;

// A day of fixed length in milliseconds, the unit of the times below; a local day in Oslo is an
// hour shorter or longer when the clocks change.
constexpr std::uint64_t kDay = 86'400'000;
// A Monday, so seven days from here hold five weekdays in a row. Oslo is at UTC+1 then, so the
// periods start at 01:00 local time.
constexpr std::uint64_t kMarch2 = 1'772'409'600'000;  // 2026-03-02T00:00:00Z

// Holds "now" at the start of both periods, so the document does not depend on the day the
// benchmark runs. It is called inside the timed loops, so finding the zone counts towards each
// iteration.
Calendar fixed() {
  return Calendar{.now_ms = static_cast<std::int64_t>(kMarch2),
                  .local = vok_core::time::Zone::locate("Europe/Oslo")};
}

void BM_CalendarBusyWeek(benchmark::State& state) {
  std::vector<orchestration::PlannedSeries> schedules;
  // Start times repeat after 60 schedules: 0 and 60 both start at 06:00, while 99 starts at 09:39.
  for (int i = 0; i < 100; ++i)
    schedules.push_back({.id = fmt::format("s-{:08x}", i),
                         .when = When{.at = fmt::format("{:02}:{:02}", 6 + i % 12, i % 60),
                                      .days = {"mon", "tue", "wed", "thu", "fri"},
                                      .tz = "Europe/Oslo"},
                         .says = "every weekday",
                         .next_ms = kMarch2 + 6 * 3'600'000,
                         .digest = std::string(64, 'a'),
                         .title = "Summarise what changed in notes/"});
  std::vector<TaskRecord> tasks(350);
  // Tasks are created ten minutes apart, so the last (349) comes 58 h 10 min after the start, well
  // inside the week. With `i % 100`, schedules 0 to 49 get four tasks each and the rest three.
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    tasks[i].id = fmt::format("t-{:08x}", i);
    tasks[i].project = "p";
    tasks[i].owner = "writer";
    tasks[i].objective = "Summarise what changed in notes/";
    tasks[i].state = vok_orchestrate::record::TaskState::Done;
    tasks[i].created_ms = kMarch2 + i * 600'000;
    tasks[i].finished_ms = tasks[i].created_ms + 90'000;
    tasks[i].schedule = schedules[i % 100].id;
  }
  const orchestration::CalendarPeriod period{
      .from_ms = kMarch2, .to_ms = kMarch2 + 7 * kDay, .timezone = "Europe/Oslo"};
  std::size_t events = 0;
  // Schedules and tasks are built before this loop, so only making and freeing the document, with
  // its clock, is timed.
  for (auto _ : state) {
    auto doc = orchestration::calendar_document(schedules, tasks, {}, period, fixed());
    if (!doc) {
      state.SkipWithError(doc.error().c_str());
      return;
    }
    // Overwritten, not summed: the counter reports the size of one document, however many
    // iterations run.
    events = doc->events.size();
    benchmark::DoNotOptimize(doc->events.data());
  }
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_CalendarBusyWeek)->Unit(benchmark::kMillisecond);

void BM_CalendarFoldedSeries(benchmark::State& state) {
  const std::vector<orchestration::PlannedSeries> schedules{{.id = "s-0000dense",
                                                             .when = When{.every_minutes = 5},
                                                             .says = "every 5 minutes",
                                                             .next_ms = kMarch2,
                                                             .digest = std::string(64, 'a'),
                                                             .title = "Check the queue"}};
  // 62 days of 288 starts each. The span crosses Oslo's change to summer time on 29 March 2026, so
  // the local offset is not the same throughout.
  const orchestration::CalendarPeriod period{
      .from_ms = kMarch2, .to_ms = kMarch2 + 62 * kDay, .timezone = "Europe/Oslo"};
  std::size_t events = 0;
  for (auto _ : state) {
    auto doc = orchestration::calendar_document(schedules, {}, {}, period, fixed());
    // A failed document ends the run with its error, so no time is reported for a calendar that
    // was not made.
    if (!doc) {
      state.SkipWithError(doc.error().c_str());
      return;
    }
    events = doc->events.size();
    benchmark::DoNotOptimize(doc->events.data());
  }
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_CalendarFoldedSeries)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
