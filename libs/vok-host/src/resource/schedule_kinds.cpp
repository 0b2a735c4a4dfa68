// The schedule kinds: "schedules" (the list, or the calendar of a period, with the watch of the
// project's orchestration events), "schedule" (one with its latest runs), and the controls
// "unschedule", "schedule_pause", "schedule_resume" and "schedule_run" (a run under a client's
// request key starts at most once and answers its receipt). The views are the ones the host's
// "schedules", "schedule_runs" and "schedule_calendar" answer with.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "control.hpp"
#include "resource/call.hpp"
#include "resource/orchestrated.hpp"
#include "vok_host/answers.hpp"
#include "vok_interact/orchestration/calendar.hpp"
#include "vok_interact/orchestration/schedule_views.hpp"
#include "vok_orchestrate/orchestrator.hpp"

namespace vok_host::resource {

namespace {

namespace views = vok_interact::orchestration;
namespace control = vok_interact::orchestration;

// The runs "schedule" shows when the input names no count, and the most it shows.
constexpr std::uint64_t kScheduleRunsShown = 20;
constexpr std::uint64_t kScheduleRunsMost = 50;

Result<Value> schedule_calendar_answer(vok_orchestrate::Orchestrator& o, const Value& asked) {
  const std::optional<std::uint64_t> from = unsigned_param(asked, "from_ms");
  if (!from) return fail("Calendar needs from_ms");
  const std::optional<std::uint64_t> to = unsigned_param(asked, "to_ms");
  if (!to) return fail("Calendar needs to_ms");
  const Value& zone = param(asked, "timezone");
  if (!zone.is_string()) return fail("Calendar needs timezone");
  auto doc = views::schedule_calendar(
      o,
      views::CalendarPeriod{.from_ms = *from, .to_ms = *to, .timezone = zone.get<std::string>()});
  if (!doc) return fail(doc.error());
  return answers::json_of(*doc);
}

Result<Value> schedules_kind(const Context& x, const Call& call, const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  watch_orchestration(x, call);
  // The key alone chooses the calendar, whatever it holds.
  if (call.input.is_object() && call.input.contains("calendar"))
    return schedule_calendar_answer(*o, call.input.at("calendar"));
  const std::string session = text_param(call.input, "session");
  std::optional<std::string_view> chat;
  if (!session.empty()) chat = session;
  return answers::json_of(views::schedules(*o, chat));
}

Result<Value> schedule_kind(const Context& x, const Call& call, const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  const std::string id = text_param(call.input, "schedule");
  const auto record = o->schedules().schedule_record(id);
  if (!record) return fail(fmt::format("no schedule `{}`", id));
  const std::uint64_t limit =
      std::min(unsigned_param(call.input, "limit").value_or(kScheduleRunsShown), kScheduleRunsMost);
  Value out = Value::object();
  out["schedule"] = VOK_TRY(answers::json_of(views::schedule_view(*o, *record)));
  out["runs"] = VOK_TRY(answers::json_of(views::schedule_runs(*o, id, limit)));
  return out;
}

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
  Value out = Value::object();
  out[automation ? "execution" : "task"] = *started;
  out["receipt"] = VOK_TRY(answers::json_of(**receipt));
  return out;
}

// "unschedule", "schedule_pause", "schedule_resume" and "schedule_run": one control each.
Result<Value> schedule_control_kind(const Context& x, const Call& call, const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  std::string id = text_param(call.input, "schedule");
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
      if (const Value& key = param(call.input, "request"); key.is_string())
        return keyed_schedule_run(*o, id, key.get<std::string>());
      break;
  }
  return started_answer(VOK_TRY(control_on(*o, std::move(request))));
}

}  // namespace

std::span<const KindRow> schedule_rows() {
  // The schedules are the page's and a paired device's alike: both see and steer them.
  static constexpr auto kRows = std::to_array<KindRow>({
      kind_row(OperationKind::Schedules).device().by(&schedules_kind),
      kind_row(OperationKind::Schedule).device().by(&schedule_kind),
      kind_row(OperationKind::Unschedule).device().by(&schedule_control_kind),
      kind_row(OperationKind::SchedulePause).device().by(&schedule_control_kind),
      kind_row(OperationKind::ScheduleResume).device().by(&schedule_control_kind),
      kind_row(OperationKind::ScheduleRun).device().by(&schedule_control_kind),
  });
  return kRows;
}

}  // namespace vok_host::resource
