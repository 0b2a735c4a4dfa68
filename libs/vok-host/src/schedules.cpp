// "schedules", "schedule_runs" and "schedule_calendar": a project's schedules as the page
// shows them (vok_interact::orchestration's schedule views and calendar), read through the
// roles of the project's orchestrator, which opens on first use. The project must be a
// top-level project of this store; the views' own refusals (a period too long, a zone the
// database does not hold) are the call's failure. The controls of a schedule (run now,
// pause, resume, stop) are the /schedules command's, which the page sends through "command".
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "context.hpp"
#include "feature_rows.hpp"
#include "params.hpp"
#include "roles.hpp"
#include "vok_host/answers.hpp"
#include "vok_interact/orchestration/calendar.hpp"
#include "vok_interact/orchestration/schedule_records.hpp"
#include "vok_interact/orchestration/schedule_views.hpp"

namespace vok_host {

namespace {

namespace orchestration = vok_interact::orchestration;

// The executions one call lists when the page names no limit, and the most it may ask for.
constexpr std::uint64_t kRunsShown = 20;
constexpr std::uint64_t kRunsMost = 200;

struct SchedulesParams {
  std::string project;
  std::string chat;  // empty: every schedule of the project
};
constexpr auto kSchedulesParams =
    params::record<SchedulesParams>(params::field("project", &SchedulesParams::project),
                                    params::field("chat", &SchedulesParams::chat));

struct ScheduleRunsParams {
  std::string project;
  std::string schedule;
  std::optional<std::uint64_t> limit;
};
constexpr auto kScheduleRunsParams =
    params::record<ScheduleRunsParams>(params::field("project", &ScheduleRunsParams::project),
                                       params::field("schedule", &ScheduleRunsParams::schedule),
                                       params::field("limit", &ScheduleRunsParams::limit));

struct ScheduleCalendarParams {
  std::string project;
  std::optional<std::uint64_t> from_ms;
  std::optional<std::uint64_t> to_ms;
  std::string timezone;
};
constexpr auto kScheduleCalendarParams = params::record<ScheduleCalendarParams>(
    params::field("project", &ScheduleCalendarParams::project),
    params::field("from_ms", &ScheduleCalendarParams::from_ms),
    params::field("to_ms", &ScheduleCalendarParams::to_ms),
    params::field("timezone", &ScheduleCalendarParams::timezone));

Result<Value> schedules_method(const Context& x, const SchedulesParams& p, const CancelToken&) {
  const Roles roles = VOK_TRY(x.agents().roles(p.project));
  std::optional<std::string_view> chat;
  if (!p.chat.empty()) chat = p.chat;
  return answers::json_of(orchestration::schedules(roles.orchestrator(), chat));
}

Result<Value> schedule_runs_method(const Context& x, const ScheduleRunsParams& p,
                                   const CancelToken&) {
  const Roles roles = VOK_TRY(x.agents().roles(p.project));
  const std::uint64_t limit = std::min(p.limit.value_or(kRunsShown), kRunsMost);
  return answers::json_of(orchestration::schedule_runs(roles.orchestrator(), p.schedule, limit));
}

Result<Value> schedule_calendar_method(const Context& x, const ScheduleCalendarParams& p,
                                       const CancelToken&) {
  // A missing or negative end is no period; the views say so in their words.
  const orchestration::CalendarPeriod period{
      .from_ms = p.from_ms.value_or(0), .to_ms = p.to_ms.value_or(0), .timezone = p.timezone};
  if (auto checked = orchestration::check_period(period); !checked) return fail(checked.error());
  const Roles roles = VOK_TRY(x.agents().roles(p.project));
  auto doc = orchestration::schedule_calendar(roles.orchestrator(), period);
  if (!doc) return fail(doc.error());
  return answers::json_of(*doc);
}

// The members the page reads as records of their own: a run's outputs as the orchestrator's
// artifact references, a calendar's events.
constexpr auto kRunViewTypes = std::to_array<answers::PageType>({
    {.member = "outputs", .type = "ArtifactRef[]"},
});
constexpr auto kCalendarDocumentTypes = std::to_array<answers::PageType>({
    {.member = "events", .type = "CalendarEvent[]"},
});

}  // namespace

std::span<const rows::Row> schedule_rows() {
  static constexpr auto kRows = std::to_array<rows::Row>({
      rows::row("schedules")
          .device()
          .refused_when_held()
          .by(params::reads<kSchedulesParams, &schedules_method>)
          .returns_page("ScheduleView[]"),
      rows::row("schedule_runs")
          .device()
          .refused_when_held()
          .by(params::reads<kScheduleRunsParams, &schedule_runs_method>)
          .returns_page("RunView[]"),
      rows::row("schedule_calendar")
          .device()
          .refused_when_held()
          .by(params::reads<kScheduleCalendarParams, &schedule_calendar_method>)
          .returns_page("CalendarDocument"),
  });
  return kRows;
}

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
