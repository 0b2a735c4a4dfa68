// The calendar of scheduled work: for a period of at most 62 days, one self-describing
// document of the type "vok.calendar" that lists as events the planned starts of every
// schedule that is not paused (expanded from its rule, from its stored next run on), the
// tasks schedules made that lie in the period, the automation runs that lie in it and every
// automation run still open. The page draws it; its keys are an external interface.
//
// Document (keys in this order): type "vok.calendar", version 1, title "Scheduled work",
// timezone (the requested name, unchanged), generated_at, events. Event (all eleven keys,
// in this order): id, title, start, end, all_day, end_known, state, delivery, source_record,
// source_revision, next_action. Every instant is an RFC 3339 text in UTC ("…T09:00:00Z",
// with a fraction of a second only when the milliseconds are not zero); the zone is checked
// and echoed. Each planned start is one event, a minute long; planned and recorded events
// together are at most 1000, and the document at most 1 MiB.
//
// Events are ordered by their start texts byte by byte, then by id. A failure is one text
// and no document; nothing is changed by a call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/result.hpp"
#include "vok_core/schedule/when.hpp"

namespace vok_orchestrate {
class Orchestrator;
}  // namespace vok_orchestrate

namespace vok_orchestrate::record {
struct TaskRecord;
}  // namespace vok_orchestrate::record

namespace vok_orchestrate::automation {
struct Run;
}  // namespace vok_orchestrate::automation

namespace vok_interact::orchestration {

// The last instant a period may end at (9998-12-31T23:59:59.999Z), its longest span (62
// days), the most events, and the largest document.
inline constexpr std::uint64_t kCalendarLastMs = 253'370'764'799'999;
inline constexpr std::uint64_t kCalendarMaxSpanMs = 5'356'800'000;
inline constexpr std::size_t kCalendarMaxEvents = 1000;
inline constexpr std::size_t kCalendarMaxBytes = 1'048'576;

inline constexpr std::string_view kCalendarRange = "Calendar range must be at most 62 days";
inline constexpr std::string_view kCalendarZone = "Invalid calendar timezone";
inline constexpr std::string_view kCalendarInterval = "Invalid stored schedule interval";
inline constexpr std::string_view kCalendarStuck = "Stored schedule did not advance";
inline constexpr std::string_view kCalendarTooMany =
    "Calendar has more than 1000 occurrences; choose a shorter period";
inline constexpr std::string_view kCalendarTooLarge = "Calendar exceeds the 1 MiB limit";

struct CalendarEvent {
  std::string id;
  std::string title;
  std::string start;
  std::string end;
  bool all_day = false;
  bool end_known = false;
  std::string state;
  std::string delivery = "agent_run";
  std::optional<std::string> source_record;
  std::string source_revision;
  std::string next_action;
};
VOK_JSON_CODEC(CalendarEvent);

struct CalendarDocument {
  std::string type = "vok.calendar";
  std::uint32_t version = 1;
  std::string title = "Scheduled work";
  std::string timezone;
  std::string generated_at;
  std::vector<CalendarEvent> events;
};
VOK_JSON_CODEC(CalendarDocument);

// The period asked for: from `from_ms` (included) to `to_ms` (excluded), and the zone name.
struct CalendarPeriod {
  std::uint64_t from_ms = 0;
  std::uint64_t to_ms = 0;
  std::string timezone;
};

// Nothing when the period may be drawn, else kCalendarRange or kCalendarZone (in that
// order), so a caller checks before it reads anything.
vok_core::Expected<void, std::string> check_period(const CalendarPeriod& period);

// What the calendar reads of one schedule: its id, rule and rule in words, its stored next
// run, whether it is paused, the digest of its record and the title of its task's objective.
struct PlannedSeries {
  std::string id;
  vok_core::schedule::When when;
  std::string says;
  std::optional<std::uint64_t> next_ms;
  bool paused = false;
  std::string digest;
  std::string title;
};

// The document for the schedules, the tasks they made and the automation runs of one read,
// in the orders that read gives. `calendar` is the time now and the computer's zone the
// rules are read in.
vok_core::Expected<CalendarDocument, std::string> calendar_document(
    std::span<const PlannedSeries> schedules,
    std::span<const vok_orchestrate::record::TaskRecord> tasks,
    std::span<const vok_orchestrate::automation::Run> runs, const CalendarPeriod& period,
    const vok_core::schedule::Calendar& calendar);

// The calendar of the orchestrator's project for `period`: the period and zone checked, then
// its schedules, their tasks and the automation runs read at once, then the document.
// The time now and the computer's zone are the orchestrator's (`SchedulesRole::calendar`).
vok_core::Expected<CalendarDocument, std::string> schedule_calendar(
    vok_orchestrate::Orchestrator& orchestrator, const CalendarPeriod& period);

// Test seam: the digest of a task record that its calendar event names as its revision, the
// lower-case BLAKE3 hex of its compact JSON.
vok_core::Expected<std::string, std::string> record_digest(
    const vok_orchestrate::record::TaskRecord& task);

// The longest prefix of `text` of at most 240 UTF-16 code units (a character outside the
// Basic Multilingual Plane counts two); nothing marks the cut.
std::string calendar_title(std::string_view text);

// The RFC 3339 text in UTC of an instant (milliseconds), or the reason it has none (after
// 9999-12-30T22:00:00Z).
vok_core::Expected<std::string, std::string> timestamp_text(std::uint64_t ms);

}  // namespace vok_interact::orchestration
