// The field tables of the schedule views (schedule_views.hpp) and the calendar document
// (calendar.hpp), for whoever declares their JSON shapes (the host's page records) beside the
// codecs that write them. Include it from sources: it brings in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_interact/orchestration/calendar.hpp"
#include "vok_interact/orchestration/schedule_views.hpp"

namespace vok_interact::orchestration::records {

// Each entry ties a key text to a member pointer, so the value's type comes from the struct and is
// not written a second time here. Renaming or removing a member stops this table from building,
// but the compiler does not compare the quoted key with the member's name: a changed key such as
// "next_ms" still builds and only shows up where the JSON shape is used. Being `inline constexpr`,
// the table is one constant shared by every source that includes it.
inline constexpr auto kScheduleView = vok_core::json::record<ScheduleView>(
    "ScheduleView", vok_core::json::field("target", &ScheduleView::target),
    vok_core::json::field("version", &ScheduleView::version),
    vok_core::json::field("admission_error", &ScheduleView::admission_error),
    vok_core::json::field("admission_retry_ms", &ScheduleView::admission_retry_ms),
    vok_core::json::field("id", &ScheduleView::id),
    vok_core::json::field("agent", &ScheduleView::agent),
    vok_core::json::field("objective", &ScheduleView::objective),
    vok_core::json::field("context", &ScheduleView::context),
    vok_core::json::field("says", &ScheduleView::says),
    vok_core::json::field("tz", &ScheduleView::tz),
    vok_core::json::field("next_ms", &ScheduleView::next_ms),
    vok_core::json::field("next", &ScheduleView::next),
    vok_core::json::field("paused", &ScheduleView::paused),
    vok_core::json::field("state", &ScheduleView::state),
    vok_core::json::field("status", &ScheduleView::status),
    vok_core::json::field("last", &ScheduleView::last),
    vok_core::json::field("chat", &ScheduleView::chat),
    vok_core::json::field("runs", &ScheduleView::runs),
    vok_core::json::field("missed", &ScheduleView::missed),
    vok_core::json::field("skipped", &ScheduleView::skipped),
    vok_core::json::field("last_task", &ScheduleView::last_task));

// "at" and "at_ms" are separate keys bound to separate members, so neither is derived from the
// other here; code that fills a RunView has to set both.
inline constexpr auto kRunView = vok_core::json::record<RunView>(
    "RunView", vok_core::json::field("task", &RunView::task),
    vok_core::json::field("state", &RunView::state), vok_core::json::field("at", &RunView::at),
    vok_core::json::field("at_ms", &RunView::at_ms),
    vok_core::json::field("result", &RunView::result),
    vok_core::json::field("error", &RunView::error),
    vok_core::json::field("outputs", &RunView::outputs),
    vok_core::json::field("attempts", &RunView::attempts),
    vok_core::json::field("waiting_on", &RunView::waiting_on));

// The eleven keys stand in the order the calendar document promises its readers, so a reordering
// or renaming here departs from that external interface. `source_record` is the one optional
// member; the other ten always hold a value, if only an empty text or false.
inline constexpr auto kCalendarEvent = vok_core::json::record<CalendarEvent>(
    "CalendarEvent", vok_core::json::field("id", &CalendarEvent::id),
    vok_core::json::field("title", &CalendarEvent::title),
    vok_core::json::field("start", &CalendarEvent::start),
    vok_core::json::field("end", &CalendarEvent::end),
    vok_core::json::field("all_day", &CalendarEvent::all_day),
    vok_core::json::field("end_known", &CalendarEvent::end_known),
    vok_core::json::field("state", &CalendarEvent::state),
    vok_core::json::field("delivery", &CalendarEvent::delivery),
    vok_core::json::field("source_record", &CalendarEvent::source_record),
    vok_core::json::field("source_revision", &CalendarEvent::source_revision),
    vok_core::json::field("next_action", &CalendarEvent::next_action));

// `events` is a vector of CalendarEvent, so the shape of its elements is the one kCalendarEvent
// describes, and the two tables have to change together. Only names and members are listed: the
// fixed "vok.calendar" and 1 come from the struct's default values, and the limits of 1000 events
// and 1 MiB are not expressed here.
inline constexpr auto kCalendarDocument = vok_core::json::record<CalendarDocument>(
    "CalendarDocument", vok_core::json::field("type", &CalendarDocument::type),
    vok_core::json::field("version", &CalendarDocument::version),
    vok_core::json::field("title", &CalendarDocument::title),
    vok_core::json::field("timezone", &CalendarDocument::timezone),
    vok_core::json::field("generated_at", &CalendarDocument::generated_at),
    vok_core::json::field("events", &CalendarDocument::events));

}  // namespace vok_interact::orchestration::records
