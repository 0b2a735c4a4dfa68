// The page records of a project's schedules: the schedule views, a schedule's executions and
// the calendar document of a period, as the project's resource kinds "schedules" and
// "schedule" answer them (resource/schedule_kinds.cpp).
#include <array>

#include "feature_rows.hpp"
#include "vok_host/answers.hpp"
#include "vok_interact/orchestration/calendar.hpp"
#include "vok_interact/orchestration/schedule_records.hpp"
#include "vok_interact/orchestration/schedule_views.hpp"

namespace vok_host {

namespace {

namespace orchestration = vok_interact::orchestration;

// The members the page reads as records of their own: a run's outputs as the orchestrator's
// artifact references, a calendar's events.
constexpr auto kRunViewTypes = std::to_array<answers::PageType>({
    {.member = "outputs", .type = "ArtifactRef[]"},
});
constexpr auto kCalendarDocumentTypes = std::to_array<answers::PageType>({
    {.member = "events", .type = "CalendarEvent[]"},
});

}  // namespace

std::span<const rows::PageRecord> schedule_records() {
  namespace records = orchestration::records;
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"ScheduleView", answers::record_shape<records::kScheduleView>},
      {"RunView", answers::typed_record_shape<records::kRunView, kRunViewTypes>},
      {"CalendarEvent", answers::record_shape<records::kCalendarEvent>},
      {"CalendarDocument",
       answers::typed_record_shape<records::kCalendarDocument, kCalendarDocumentTypes>},
  });
  return kRecords;
}

}  // namespace vok_host
