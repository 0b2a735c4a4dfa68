// The calendar document (calendar.hpp): planned starts expanded from each schedule's rule,
// recorded tasks and automation runs, ordered by their start texts.
//
// The work of one call is bounded by its events: planned and recorded together at most
// kCalendarMaxEvents, the 1001st failing the call as soon as it is to be added, and the
// document written whole at most kCalendarMaxBytes. A start already recorded (a task with
// that schedule and slot, a run started by that occurrence) is shown by its record only,
// found in a hash set.
#include "vok_interact/orchestration/calendar.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/sink.hpp"
#include "vok_core/saturating.hpp"
#include "vok_core/time/date_time.hpp"
#include "vok_core/time/zone.hpp"
#include "vok_interact/orchestration/schedule_records.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/orchestrator.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/schedule/record.hpp"
#include "vok_orchestrate/scheduling/calendar.hpp"

namespace vok_interact::orchestration {

namespace json = vok_core::json;
using vok_core::saturating_add;
using vok_orchestrate::automation::Run;
using vok_orchestrate::automation::RunPhase;
using vok_orchestrate::record::TaskRecord;
using vok_orchestrate::record::TaskState;
// Builds the calendar of a period from schedules, tasks and automation runs. The public entry
// takes a snapshot from the orchestrator, reduces each schedule to a series with its digest, and
// hands everything to the document builder, which works on plain values and can be called by
// itself. That builder must gather the recorded slots before it plans, because planning consults
// them to leave out starts that already have a record. Errors travel as text, and the first one
// ends the call, so no partial document is returned.
template <class T>
using Text = vok_core::Expected<T, std::string>;

VOK_JSON_CODEC_FROM(CalendarEvent, records::kCalendarEvent)
VOK_JSON_CODEC_FROM(CalendarDocument, records::kCalendarDocument)

namespace {

constexpr std::uint64_t kMinuteMs = 60'000;
constexpr std::uint64_t kLastStampMs = 253'402'207'200'000;  // 9999-12-30T22:00:00Z
constexpr std::size_t kTitleUnits = 240;

constexpr std::string_view kPlannedNext =
    "Scheduled start. Duration is not known. A run does not prove publication.";
constexpr std::string_view kTaskNext = "Recorded run. An open run has no recorded finish time.";
constexpr std::string_view kRunNext = "Recorded execution. Open Work for its conversation.";

// States that differ inside the orchestrator share a word here: a queued task reads as planned,
// and a suspended one as needing the person. The return after the switch answers for a value
// outside the enumerators.
std::string_view task_state_word(TaskState state) {
  switch (state) {
    case TaskState::Pending:
    case TaskState::Queued:
      return "planned";
    case TaskState::Running:
      return "running";
    case TaskState::Waiting:
    case TaskState::Suspended:
      return "needs_you";
    case TaskState::Done:
      return "completed";
    case TaskState::Failed:
      return "failed";
    case TaskState::Cancelled:
      return "cancelled";
  }
  return "planned";
}

std::string_view run_phase_word(RunPhase phase) {
  switch (phase) {
    case RunPhase::pending:
      return "planned";
    case RunPhase::running:
      return "running";
    case RunPhase::waiting_approval:
    case RunPhase::interrupted:
      return "needs_you";
    case RunPhase::completed:
      return "completed";
    case RunPhase::failed:
      return "failed";
    case RunPhase::cancelled:
      return "cancelled";
  }
  return "planned";
}

// An interrupted run counts as ended although its state word is "needs_you", so its event has a
// known end and still asks for attention.
bool run_ended(RunPhase phase) {
  return phase == RunPhase::completed || phase == RunPhase::failed ||
         phase == RunPhase::cancelled || phase == RunPhase::interrupted;
}

// One occurrence of one schedule, as the set of recorded starts keys it.
struct Slot {
  // A view, not a copy: the task or run that holds the text must outlive every set the slot is put
  // in.
  std::string_view schedule;
  std::uint64_t ms = 0;
  friend bool operator==(const Slot&, const Slot&) = default;
};
struct SlotHash {
  std::size_t operator()(const Slot& s) const {
    // Equality compares both fields, so two slots with the same hash cost time and are never taken
    // for one another.
    return std::hash<std::string_view>{}(s.schedule) ^ (std::hash<std::uint64_t>{}(s.ms) * 31);
  }
};

// The events of one call: at most kCalendarMaxEvents, planned and recorded together.
class Events {
 public:
  Text<void> add(CalendarEvent event) {
    if (list_.size() >= kCalendarMaxEvents) return std::unexpected(std::string(kCalendarTooMany));
    list_.push_back(std::move(event));
    return {};
  }
  // Callable on an expiring object alone, because it moves the list out and leaves nothing to rely
  // on.
  std::vector<CalendarEvent> take() && { return std::move(list_); }

 private:
  std::vector<CalendarEvent> list_;
};

// The planned start `t` of `s`, one minute long.
Text<void> add_planned(const PlannedSeries& s, std::uint64_t t, Events& events) {
  // Both texts are made before the event is added, so a start or end too late to be written fails
  // the call.
  std::string start = VOK_TRY(timestamp_text(t));
  std::string end = VOK_TRY(timestamp_text(saturating_add(t, kMinuteMs)));
  return events.add(CalendarEvent{
      .id = fmt::format("{}-{}", s.id, t),
      .title = s.title,
      .start = std::move(start),
      .end = std::move(end),
      .end_known = false,
      .state = "planned",
      .source_record = s.id,
      .source_revision = s.digest,
      .next_action = std::string(kPlannedNext),
  });
}

using Recorded = std::unordered_set<Slot, SlotHash>;

// The first start to consider: the stored next run when the period does not begin after it
// (or the rule fires once), else the first start at or after the period's beginning.
Text<std::optional<std::uint64_t>> first_start(const PlannedSeries& s, std::uint64_t next,
                                               std::uint64_t from,
                                               const vok_core::schedule::Calendar& calendar) {
  // A rule that fires once returns its start even when that lies before the period; plan() decides
  // whether it still reaches in.
  if (from <= next || s.when.once) return std::optional(next);
  if (s.when.every_minutes) {
    // Tested before the step is used as a divisor below.
    if (*s.when.every_minutes < vok_core::schedule::kMinimumMinutes)
      return std::unexpected(std::string(kCalendarInterval));
    const std::uint64_t step = std::uint64_t{*s.when.every_minutes} * kMinuteMs;
    // Rounds up to the first multiple of the step that reaches the period, without walking the
    // starts between. With next at 600,000, a step of 900,000 and from at 2,000,000, k is
    // 2,299,999 / 900,000 = 2 and the start is 2,400,000. Here from is greater than next, so the
    // unsigned subtraction cannot wrap.
    const std::uint64_t k = (from - next + step - 1) / step;
    return std::optional(next + k * step);
  }
  // Asking from one millisecond earlier lets a start exactly at the period's beginning be found.
  // from is above next here, so it is at least 1 and the argument is not negative.
  const auto found = s.when.next_after(static_cast<std::int64_t>(from) - 1, calendar);
  if (!found || *found < 0) return std::optional<std::uint64_t>();
  return std::optional(static_cast<std::uint64_t>(*found));
}

Text<void> plan(const PlannedSeries& s, const CalendarPeriod& period, const Recorded& recorded,
                const vok_core::schedule::Calendar& calendar, Events& events) {
  // A paused schedule, or one with no stored next run, has no planned starts; its recorded tasks
  // and runs are still shown.
  if (s.paused || !s.next_ms) return {};
  const std::optional<std::uint64_t> first =
      VOK_TRY(first_start(s, *s.next_ms, period.from_ms, calendar));
  if (!first) return {};
  // The period is half open: a start equal to to_ms belongs to the next one.
  for (std::uint64_t t = *first; t < period.to_ms;) {
    // The second test matters for a one-time start before the period, which is kept if its minute
    // reaches in. With from at 100,000, a start at 50,000 ends at 110,000 and is shown, while one
    // at 40,000 ends at 100,000 and is not.
    if (!recorded.contains(Slot{s.id, t}) && saturating_add(t, kMinuteMs) > period.from_ms)
      VOK_TRY(add_planned(s, t, events));
    if (s.when.once) break;
    const auto n = s.when.next_after(static_cast<std::int64_t>(t), calendar);
    if (!n) break;
    // Each start must be later than the one before it, otherwise this loop would not end. The test
    // also catches a negative answer before the cast to unsigned.
    if (*n <= static_cast<std::int64_t>(t)) return std::unexpected(std::string(kCalendarStuck));
    t = static_cast<std::uint64_t>(*n);
  }
  return {};
}

// Hashes the record's JSON as it is written, so a change in any written field changes the digest.
Text<std::string> digest_of_task(const TaskRecord& task) {
  vok_core::hash::Blake3Sink sink;
  if (auto written = json::write_to(sink, task); !written)
    return std::unexpected(std::string(written.error().message()));
  return sink.hex();
}

Text<void> add_task(const TaskRecord& task, const CalendarPeriod& period, Events& events) {
  // A task that has not started is placed at its creation time.
  const std::uint64_t start = task.started_ms.value_or(task.created_ms);
  // Without a finish the task is drawn one minute long, and end_known tells the reader that this
  // end is assumed.
  std::uint64_t end = task.finished_ms.value_or(saturating_add(start, kMinuteMs));
  // A finish at or before the start would give an empty or reversed event, so the end becomes one
  // millisecond after the start: 5000 to 5000 is shown as 5000 to 5001.
  if (end <= start) end = saturating_add(start, 1);
  if (!(start < period.to_ms && end > period.from_ms)) return {};
  std::string start_text = VOK_TRY(timestamp_text(start));
  std::string end_text = VOK_TRY(timestamp_text(end));
  // Computed after the period test, so tasks outside the period are not hashed.
  std::string digest = VOK_TRY(digest_of_task(task));
  return events.add(CalendarEvent{
      .id = "run-" + task.id,
      .title = calendar_title(task.objective),
      .start = std::move(start_text),
      .end = std::move(end_text),
      .end_known = task.finished_ms.has_value(),
      .state = std::string(task_state_word(task.state)),
      .source_record = task.schedule,
      .source_revision = std::move(digest),
      .next_action = std::string(kTaskNext),
  });
}

Text<void> add_run(const Run& run, const CalendarPeriod& period, Events& events) {
  namespace origin = vok_orchestrate::automation::origin;
  const std::uint64_t start = run.created_ms;
  const bool ended = run_ended(run.phase);
  std::uint64_t end = saturating_add(start, kMinuteMs);
  // The last update stands for the end of an ended run, moved to one millisecond after the start
  // when it is not later.
  if (ended) end = run.updated_ms > start ? run.updated_ms : saturating_add(start, 1);
  // A run that has not ended is taken to reach into every period after its start. Its written end
  // is still start plus one minute, which can lie before from_ms.
  if (!(start < period.to_ms && (!ended || end > period.from_ms))) return {};
  // The automation is the source unless the run's origin names a schedule. The origin holds one
  // alternative, so at most one of the two lines below replaces it.
  std::string source = run.automation;
  if (const auto* s = std::get_if<origin::Schedule>(&run.origin)) source = s->schedule;
  if (const auto* s = std::get_if<origin::ScheduleManual>(&run.origin)) source = s->schedule;
  std::string start_text = VOK_TRY(timestamp_text(start));
  std::string end_text = VOK_TRY(timestamp_text(end));
  return events.add(CalendarEvent{
      .id = "automation-" + run.id,
      .title = calendar_title(run.revision.draft.name),
      .start = std::move(start_text),
      .end = std::move(end_text),
      .end_known = ended,
      .state = std::string(run_phase_word(run.phase)),
      .source_record = std::move(source),
      .source_revision = run.revision.digest,
      .next_action = std::string(kRunNext),
  });
}

}  // namespace

// Instants past the limit are refused with a message. The rest are split into whole seconds and
// nanoseconds: 1500 ms becomes 1 s and 500,000,000 ns.
Text<std::string> timestamp_text(std::uint64_t ms) {
  if (ms > kLastStampMs)
    return std::unexpected(fmt::format("the instant {} ms is past the calendar's last day", ms));
  const vok_core::time::DateTime t{.unix_seconds = static_cast<std::int64_t>(ms / 1000),
                                   .nanos = static_cast<std::uint32_t>(ms % 1000) * 1'000'000};
  auto text = vok_core::time::format_rfc3339(t);
  if (!text) return std::unexpected(std::string(text.error().message()));
  return std::move(*text);
}

// Cuts the title to 240 UTF-16 units without splitting a character. A four-byte UTF-8 character
// costs two units, so after 239 ASCII letters an emoji would make 241 and is left out whole.
std::string calendar_title(std::string_view text) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::size_t cost = bytes == 4 ? 2 : 1;
    if (units + cost > kTitleUnits) break;
    units += cost;
    // Clamped because a sequence cut short at the end of the text would carry the index past it.
    i = std::min(text.size(), i + bytes);
  }
  return std::string(text.substr(0, i));
}

Text<CalendarDocument> schedule_calendar(vok_orchestrate::Orchestrator& orchestrator,
                                         const CalendarPeriod& period) {
  // Checked before the snapshot is taken, so a bad period costs no read. calendar_document checks
  // again for callers that go to it directly.
  VOK_TRY(check_period(period));
  vok_orchestrate::SchedulesRole& role = orchestrator.schedules();
  auto snapshot = role.calendar_snapshot(period.from_ms, period.to_ms);
  if (!snapshot) return std::unexpected(std::string(snapshot.error().message()));
  std::vector<PlannedSeries> series;
  series.reserve(snapshot->schedules.size());
  for (vok_orchestrate::schedule::ScheduleRecord& s : snapshot->schedules) {
    vok_core::hash::Blake3Sink sink;
    // The record must be hashed before the lines below move its rule and wording out, or the
    // digest would describe an emptied record.
    if (auto written = json::write_to(sink, s); !written)
      return std::unexpected(std::string(written.error().message()));
    series.push_back(PlannedSeries{.id = s.id,
                                   .when = std::move(s.when),
                                   .says = std::move(s.says),
                                   .next_ms = s.next_ms,
                                   .paused = s.paused,
                                   .digest = sink.hex(),
                                   .title = calendar_title(s.task.objective)});
  }
  return calendar_document(series, snapshot->tasks, snapshot->runs, period, role.calendar());
}

// Gives the same digest that a task's event carries as its source_revision, so the two can be
// compared.
Text<std::string> record_digest(const TaskRecord& task) {
  return digest_of_task(task);
}

vok_core::Expected<void, std::string> check_period(const CalendarPeriod& period) {
  // The order matters: the span is subtracted only once to_ms is known to be the greater, so it
  // cannot wrap.
  if (period.to_ms > kCalendarLastMs || period.to_ms <= period.from_ms ||
      period.to_ms - period.from_ms > kCalendarMaxSpanMs)
    return std::unexpected(std::string(kCalendarRange));
  if (!vok_core::time::Zone::locate(period.timezone))
    return std::unexpected(std::string(kCalendarZone));
  return {};
}

Text<CalendarDocument> calendar_document(std::span<const PlannedSeries> schedules,
                                         std::span<const TaskRecord> tasks,
                                         std::span<const Run> runs, const CalendarPeriod& period,
                                         const vok_core::schedule::Calendar& calendar) {
  VOK_TRY(check_period(period));

  Recorded recorded;
  // A task needs both a schedule and a slot to stand for an occurrence; one without a slot hides
  // no planned start.
  for (const TaskRecord& t : tasks)
    if (t.schedule && t.slot) recorded.insert(Slot{*t.schedule, *t.slot});
  for (const Run& r : runs)
    if (const auto* s = std::get_if<vok_orchestrate::automation::origin::Schedule>(&r.origin))
      recorded.insert(Slot{s->schedule, s->slot_ms});

  Events events;
  // Planned starts, tasks and runs fill one list in this order and share its limit.
  for (const PlannedSeries& s : schedules) VOK_TRY(plan(s, period, recorded, calendar, events));
  for (const TaskRecord& t : tasks) VOK_TRY(add_task(t, period, events));
  for (const Run& r : runs) VOK_TRY(add_run(r, period, events));

  // A negative time would turn into a huge instant in the cast to unsigned below.
  if (calendar.now_ms < 0)
    return std::unexpected(std::string("the system clock is before the Unix epoch"));
  std::string generated_at = VOK_TRY(timestamp_text(static_cast<std::uint64_t>(calendar.now_ms)));
  CalendarDocument doc{
      .timezone = period.timezone,
      .generated_at = std::move(generated_at),
      .events = std::move(events).take(),
  };
  std::ranges::stable_sort(doc.events, [](const CalendarEvent& a, const CalendarEvent& b) {
    // Equal starts are ordered by id, so the result does not hang on the order of the sources.
    return std::tie(a.start, a.id) < std::tie(b.start, b.id);
  });
  // Measures the JSON by counting its bytes, without building the text. A document exactly at the
  // limit passes.
  json::CountingSink size;
  if (auto written = json::write_to(size, doc); !written)
    return std::unexpected(std::string(written.error().message()));
  if (size.count() > kCalendarMaxBytes) return std::unexpected(std::string(kCalendarTooLarge));
  return doc;
}

}  // namespace vok_interact::orchestration
