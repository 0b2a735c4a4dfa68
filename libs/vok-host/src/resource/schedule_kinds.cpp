// The schedule kinds: "schedules" (the list, or the calendar of a period, with the watch of the
// project's orchestration events), "schedule" (one with its latest runs), and the controls
// "unschedule", "schedule_pause", "schedule_resume" and "schedule_run" (a run under a client's
// request key starts at most once and answers its receipt). The views are
// `vok_interact::orchestration`'s.
#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "control.hpp"
#include "resource/call.hpp"
#include "resource/kind_params.hpp"
#include "resource/orchestrated.hpp"
#include "vok_host/answers.hpp"
#include "vok_interact/orchestration/calendar.hpp"
#include "vok_interact/orchestration/schedule_views.hpp"
#include "vok_orchestrate/orchestrator.hpp"
#include "vok_orchestrate/schedule/receipt_records.hpp"

namespace vok_host::resource {

namespace {

namespace views = vok_interact::orchestration;
namespace control = vok_interact::orchestration;

// The runs "schedule" shows when the input names no count, and the most it shows.
constexpr std::uint64_t kScheduleRunsShown = 20;
constexpr std::uint64_t kScheduleRunsMost = 50;

// The period of "schedules"'s calendar: from and to (ms since the epoch) in a time zone.
struct CalendarAsked {
  std::optional<std::uint64_t> from_ms;
  std::optional<std::uint64_t> to_ms;
  std::optional<std::string> timezone;
};
constexpr auto kCalendarAsked =
    params::record<CalendarAsked>(params::field("from_ms", &CalendarAsked::from_ms),
                                  params::field("to_ms", &CalendarAsked::to_ms),
                                  params::field("timezone", &CalendarAsked::timezone));

Result<Value> schedule_calendar_answer(vok_orchestrate::Orchestrator& o, const Value& asked) {
  const CalendarAsked period = params::read(kCalendarAsked, asked);
  if (!period.from_ms) return fail("Calendar needs from_ms");
  if (!period.to_ms) return fail("Calendar needs to_ms");
  if (!period.timezone) return fail("Calendar needs timezone");
  auto doc = views::schedule_calendar(
      o, views::CalendarPeriod{
             .from_ms = *period.from_ms, .to_ms = *period.to_ms, .timezone = *period.timezone});
  if (!doc) return fail(doc.error());
  return answers::json_of(*doc);
}

// "schedules": the calendar of a period when the input has "calendar" (whatever it holds),
// else the list (of one chat's schedules when it names "session").
struct SchedulesInput {
  std::optional<Value> calendar;
  std::string session;
};
constexpr auto kSchedulesInput =
    params::record<SchedulesInput>(params::field("calendar", &SchedulesInput::calendar),
                                   params::field("session", &SchedulesInput::session));

Result<Value> schedules_kind(const Context& x, const Call& call, const SchedulesInput& input,
                             const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  watch_orchestration(x, call);
  if (input.calendar) return schedule_calendar_answer(*o, *input.calendar);
  std::optional<std::string_view> chat;
  if (!input.session.empty()) chat = input.session;
  return answers::json_of(views::schedules(*o, chat));
}

// "schedule": one schedule with its latest runs ("limit", at most 50).
struct ScheduleInput {
  std::string schedule;
  std::optional<std::uint64_t> limit;
};
constexpr auto kScheduleInput =
    params::record<ScheduleInput>(params::field("schedule", &ScheduleInput::schedule),
                                  params::field("limit", &ScheduleInput::limit));

// "schedule": the schedule as the list shows it, and its latest runs.
struct ScheduleShown {
  Value schedule;
  Value runs;
};
constexpr auto kScheduleShown =
    answers::record<ScheduleShown>(vok_core::json::field("schedule", &ScheduleShown::schedule),
                                   vok_core::json::field("runs", &ScheduleShown::runs));
constexpr std::array<answers::PageType, 2> kScheduleShownTypes{{
    {"schedule", "ScheduleView"},
    {"runs", "RunView[]"},
}};

Result<Value> schedule_kind(const Context& x, const Call& call, const ScheduleInput& input,
                            const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  const std::string& id = input.schedule;
  const auto record = o->schedules().schedule_record(id);
  if (!record) return fail(fmt::format("no schedule `{}`", id));
  const std::uint64_t limit = std::min(input.limit.value_or(kScheduleRunsShown), kScheduleRunsMost);
  ScheduleShown shown;
  shown.schedule = VOK_TRY(answers::json_of(views::schedule_view(*o, *record)));
  shown.runs = VOK_TRY(answers::json_of(views::schedule_runs(*o, id, limit)));
  return answers::of(kScheduleShown, shown);
}

// What a keyed run answers: the task or the automation execution it started (the other left
// out), and the receipt that keeps the request to one execution.
struct ScheduleRunStarted {
  std::optional<std::string> task;
  std::optional<std::string> execution;
  Value receipt;
};
constexpr auto kScheduleRunStarted = answers::record<ScheduleRunStarted>(
    vok_core::json::field("task", &ScheduleRunStarted::task).optional(),
    vok_core::json::field("execution", &ScheduleRunStarted::execution).optional(),
    vok_core::json::field("receipt", &ScheduleRunStarted::receipt));
constexpr auto kScheduleRunStartedTypes = std::to_array<answers::PageType>({
    {.member = "receipt", .type = "ScheduleRunReceipt"},
});
// A receipt's kind is its word ("task", "automation").
constexpr auto kRunReceiptTypes = std::to_array<answers::PageType>({
    {.member = "kind", .type = "string"},
});

// A run under the client's request key: the run starts at most once for the key, and the
// answer names what it started with its receipt.
Result<Value> keyed_schedule_run(vok_orchestrate::Orchestrator& o, const std::string& id,
                                 const std::string& request) {
  auto started = o.schedules().run_now_with_key(id, request);
  if (!started) return fail(started.error().message());
  auto receipt = o.schedules().schedule_run_receipt(id, request);
  if (!receipt) return fail(receipt.error().message());
  if (!*receipt) return fail("the execution receipt is missing");
  const bool automation =
      (*receipt)->kind == vok_orchestrate::schedule::ScheduleExecutionKind::automation;
  ScheduleRunStarted out;
  (automation ? out.execution : out.task) = *started;
  out.receipt = VOK_TRY(answers::json_of(**receipt));
  return answers::of(kScheduleRunStarted, out);
}

// "unschedule", "schedule_pause", "schedule_resume" and "schedule_run": one control each, of
// the schedule named; a run with a "request" key starts at most once for it.
struct ScheduleControlInput {
  std::string schedule;
  std::optional<std::string> request;
};
constexpr auto kScheduleControlInput =
    params::record<ScheduleControlInput>(params::field("schedule", &ScheduleControlInput::schedule),
                                         params::field("request", &ScheduleControlInput::request));

Result<Value> schedule_control_kind(const Context& x, const Call& call,
                                    const ScheduleControlInput& input, const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  std::string id = input.schedule;
  control::Control request = control::request::RunSchedule{.schedule = id};
  switch (call.kind) {
    case OperationKind::Unschedule:
      request = control::request::StopSchedule{.schedule = std::move(id)};
      break;
    case OperationKind::SchedulePause:
      request = control::request::PauseSchedule{.schedule = std::move(id)};
      break;
    case OperationKind::ScheduleResume:
      request = control::request::ResumeSchedule{.schedule = std::move(id)};
      break;
    default:
      if (input.request) return keyed_schedule_run(*o, id, *input.request);
      break;
  }
  return started_answer(VOK_TRY(control_on(*o, std::move(request))));
}

}  // namespace

std::span<const rows::PageRecord> schedule_kind_records() {
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"ScheduleRunStarted",
       answers::typed_record_shape<kScheduleRunStarted, kScheduleRunStartedTypes>},
      {"ScheduleRunReceipt",
       answers::typed_record_shape<vok_orchestrate::schedule::records::kRunReceipt,
                                   kRunReceiptTypes>},
  });
  return kRecords;
}

std::span<const KindRow> schedule_rows() {
  constexpr KindReading kControl = inputs::reads<kScheduleControlInput, &schedule_control_kind>;
  // The schedules are the page's and a paired device's alike: both see and steer them.
  static constexpr auto kRows = std::to_array<KindRow>({
      kind_row(OperationKind::Schedules)
          .device()
          .by(inputs::reads<kSchedulesInput, &schedules_kind>)
          .returns_page("ScheduleView[] | CalendarDocument"),
      kind_row(OperationKind::Schedule)
          .device()
          .by(inputs::reads<kScheduleInput, &schedule_kind>)
          .returns(answers::typed_shape<kScheduleShown, kScheduleShownTypes>),
      // What the control started, as "submit_task" answers it ({} when it started nothing).
      kind_row(OperationKind::Unschedule).device().by(kControl).returns_page("TaskStarted"),
      kind_row(OperationKind::SchedulePause).device().by(kControl).returns_page("TaskStarted"),
      kind_row(OperationKind::ScheduleResume).device().by(kControl).returns_page("TaskStarted"),
      // A run with a request key adds the execution's receipt.
      kind_row(OperationKind::ScheduleRun)
          .device()
          .by(kControl)
          .returns_page("TaskStarted | ScheduleRunStarted"),
  });
  return kRows;
}

}  // namespace vok_host::resource
