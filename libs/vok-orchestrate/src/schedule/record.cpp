// The schedule record's codec (its field table is schedule_records.hpp), its creation, advance and
// label, and the shown state (see record.hpp).
#include "vok_orchestrate/schedule/record.hpp"

#include <algorithm>

#include "vok_core/ids.hpp"
#include "vok_core/json/record.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/schedule/schedule_records.hpp"

namespace vok_orchestrate::schedule {

namespace json = vok_core::json;

namespace {

// Makes schedule records, moves their next run forward, orders them for display and works out the
// state to show from a record and its last task. Creation and advance both ask the rule for its
// next instant through after_ms, where an empty result means that no run is to come. The current
// time comes from the caller, either in the calendar or as an argument.
constexpr auto kScheduleStateWords = json::vocabulary<ScheduleState>({
    {"scheduled", ScheduleState::scheduled},
    {"running", ScheduleState::running},
    {"asking", ScheduleState::asking},
    {"retrying", ScheduleState::retrying},
    {"succeeded", ScheduleState::succeeded},
    {"failed", ScheduleState::failed},
    {"paused", ScheduleState::paused},
});

std::optional<std::uint64_t> after_ms(const When& rule, std::uint64_t ms,
                                      const Calendar& calendar) {
  const auto next = rule.next_after(static_cast<std::int64_t>(ms), calendar);
  // A negative instant would turn into a huge value in the unsigned cast below, so it counts as no
  // next run.
  if (!next || *next < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*next);
}

}  // namespace

VOK_JSON_CODEC_FROM(ScheduleState, kScheduleStateWords)
VOK_JSON_CODEC_FROM(ScheduleRecord, records::kScheduleRecord)

std::string_view state_word(ScheduleState state) {
  return kScheduleStateWords.text(state);
}

std::string ScheduleRecord::fresh_id() {
  std::string hex;
  // Eight hex digits are few enough for two schedules to draw the same id, which is why
  // insert_schedule passes on a way to draw another.
  for (char c : vok_core::ids::random_uuid())
    if (c != '-') hex.push_back(c);
  return "s-" + hex.substr(0, 8);
}

ScheduleRecord ScheduleRecord::create(std::string project, std::string agent, spec::TaskSpec task,
                                      When when, const Calendar& calendar) {
  const std::uint64_t now = calendar.now_ms > 0 ? static_cast<std::uint64_t>(calendar.now_ms) : 0;
  // An interval needs no zone. Any other rule without one takes the system's, and does so before
  // describe and after_ms read the rule.
  if (!when.tz && !when.every_minutes)
    if (auto zone = vok_core::schedule::system_zone(calendar)) when.tz = std::move(*zone);
  ScheduleRecord r;
  r.id = fresh_id();
  r.project = std::move(project);
  r.agent = std::move(agent);
  r.task = std::move(task);
  r.says = when.describe();
  r.next_ms = after_ms(when, now, calendar);
  r.when = std::move(when);
  r.created_ms = now;
  return r;
}

void ScheduleRecord::advance(std::uint64_t after, std::uint64_t now, const Calendar& calendar) {
  // A paused schedule has no next run until it is resumed.
  if (when.once || paused) {
    next_ms.reset();
    return;
  }
  // The run after `after` is taken if it still lies ahead; otherwise the missed ones are skipped.
  // For an hourly rule with `after` at 10:00, a `now` of 10:20 gives 11:00, but at 12:30 that has
  // passed and the rule is asked again from 12:30.
  if (auto t = after_ms(when, after, calendar); t && *t > now) {
    next_ms = t;
    return;
  }
  next_ms = after_ms(when, now, calendar);
}

std::optional<std::string> ScheduleRecord::next_label(const Calendar& calendar) const {
  if (!next_ms) return std::nullopt;
  // A next run past the instants a label can show (the largest interval from now) has none.
  std::string label = when.label(static_cast<std::int64_t>(*next_ms), calendar);
  if (label.empty()) return std::nullopt;
  return label;
}

void sort_control_order(std::vector<ScheduleRecord>& list) {
  std::ranges::stable_sort(list, [](const ScheduleRecord& a, const ScheduleRecord& b) {
    const auto key = [](const ScheduleRecord& r) {
      // False sorts before true, so schedules with a next run come first, the earliest leading;
      // those without one all get 0 and fall back to their creation time.
      return std::tuple(!r.next_ms.has_value(), r.next_ms.value_or(0), r.created_ms);
    };
    return key(a) < key(b);
  });
}

ScheduleState task_schedule_state(const ScheduleRecord& schedule, const record::TaskRecord* last) {
  using record::TaskState;
  if (last == nullptr) return schedule.paused ? ScheduleState::paused : ScheduleState::scheduled;
  switch (last->state) {
    case TaskState::Done:
    case TaskState::Failed:
    case TaskState::Cancelled:
      // A pause hides the outcome of a finished task, but an unfinished task shows its own state
      // below even while the schedule is paused.
      if (schedule.paused) return ScheduleState::paused;
      if (last->state == TaskState::Done) return ScheduleState::succeeded;
      if (last->state == TaskState::Failed) return ScheduleState::failed;
      return ScheduleState::scheduled;
    default:
      break;
  }
  if (last->question && !last->question->answer) return ScheduleState::asking;
  if (last->retry_at_ms) return ScheduleState::retrying;
  return ScheduleState::running;
}

}  // namespace vok_orchestrate::schedule
