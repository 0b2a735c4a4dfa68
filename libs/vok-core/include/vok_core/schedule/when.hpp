// The schedule rule `When`: when something runs by itself. A rule is a time of day (`at`) on
// every day, on chosen weekdays (`days`) or on one date (`date`); an interval in minutes
// (`every_minutes`); or a five-field cron expression (`cron`, cron.hpp). Times, weekdays,
// dates and cron fields are read in the rule's time zone (`tz`); `once` makes the rule fire
// at its next occurrence only. Schedules, automation triggers and the wording of scheduling
// requests all carry this one rule.
//
// A rule travels as JSON: the members every_minutes, at, days, date, cron, tz, once in this
// order, each written only when present (`days` when not empty, `once` when true), so the
// empty rule is {}. These bytes enter digests elsewhere, so the order and the omissions are
// exact. Reading checks JSON types only ("invalid type: …, expected u32", "a string",
// "a sequence", "a boolean"; "struct When" for a rule that is neither object nor array), skips
// unknown keys, and takes the array form by position (at most seven values). What a rule
// means, and which fields go together, is judged by `normalized`, which every place that makes
// or changes a rule applies.
//
// `IfMissed` is a schedule's policy for a run that fell due while the computer was off:
// "once" (run it when the computer is back) or "skip".
//
// Everything that depends on the wall clock or on the computer's zone takes a `Calendar`
// (the time now and the computer's zone), so callers with a clock of their own pass it and
// tests fix both. All functions are pure otherwise and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/result.hpp"
#include "vok_core/time/zone.hpp"

namespace vok_core::schedule {

// The instants a time-of-day or cron rule can fire at and a label can show (the calendar's
// years −9999 to 9999 in any zone), in milliseconds since the Unix epoch.
inline constexpr std::int64_t kFirstInstantMs = -377'705'023'201'000;
inline constexpr std::int64_t kLastInstantMs = 253'402'207'200'000;

// The shortest interval and the closest cron occurrences a repeating rule may have.
inline constexpr std::uint32_t kMinimumMinutes = 5;

// The time now and the computer's zone, as the rules read them.
struct Calendar {
  std::int64_t now_ms = 0;
  std::optional<time::Zone> local{};  // none: the computer's zone cannot be determined

  // The wall clock (0 before the epoch) and the computer's current zone.
  static Calendar system();
  // The zone the computer's times are read in: `local`, or offset zero without a name.
  time::Zone local_zone() const { return local.value_or(time::Zone{}); }
};

enum class IfMissed : std::uint8_t { once, skip };
VOK_JSON_CODEC(IfMissed);

struct When {
  std::optional<std::uint32_t> every_minutes{};
  std::optional<std::string> at{};    // "HH:MM" once normalised
  std::vector<std::string> days{};    // "sun" … "sat", in weekday order; empty: every day
  std::optional<std::string> date{};  // "YYYY-MM-DD" once normalised
  std::optional<std::string> cron{};  // five fields separated by single spaces
  std::optional<std::string> tz{};    // the database's name of the zone
  bool once = false;

  friend bool operator==(const When&, const When&) = default;

  // The rule with `tz` set to `zone`, unchecked (`normalized` judges it).
  When in_zone(std::string zone) const&;
  When in_zone(std::string zone) &&;

  // The validated, canonical copy of the rule, or one sentence for the person saying what
  // is wrong. Reads the calendar for the cron checks (firing more often than every five
  // minutes, never firing).
  Expected<When, std::string> normalized(const Calendar& calendar) const;

  // The zone of `tz` when the database knows it, else the computer's zone.
  time::Zone zone(const Calendar& calendar) const;

  // The first occurrence strictly after `after_ms`, or none.
  std::optional<std::int64_t> next_after(std::int64_t after_ms, const Calendar& calendar) const;

  // The rule in words: "every weekday at 09:00", "every 2 hours", "once on 15 Oct 2026 at
  // 09:00", "on the 1st of each month at 09:00".
  std::string describe() const;

  // A short label of an instant in the rule's zone ("Tue 09:00"; "Tue 6 Oct 09:00" when it is
  // more than six days away), with the zone's abbreviation when the rule names a zone that
  // is not the computer's. Empty outside the supported instants.
  std::string label(std::int64_t instant_ms, const Calendar& calendar) const;
};
VOK_JSON_CODEC(When);

// The computer's zone by its IANA name ("UTC" for the UTC zone); none when the zone cannot
// be determined.
std::optional<std::string> system_zone(const Calendar& calendar);

// The short label of an instant in `zone`, as seen at `now_ms` (see When::label).
std::string label_in(std::int64_t instant_ms, const time::Zone& zone, std::int64_t now_ms);
// The label of an instant that belongs to no rule (a retry, say), in the computer's zone.
std::string local_label(std::int64_t instant_ms, const Calendar& calendar = Calendar::system());

// A time of day "H:M" (each part an optional "+" and digits, trimmed), as (hour, minute), or
// "`{text}` is not a time of day; use HH:MM, e.g. 09:00".
Expected<std::pair<unsigned, unsigned>, std::string> parse_at(std::string_view text);
// The weekday numbers (Sunday 0) of one `days` entry: "daily", "weekdays", "weekends", or a
// text beginning with a day's three letters; or "`{entry}` is not a day; use mon .. sun,
// weekdays or weekends".
Expected<std::vector<unsigned>, std::string> day_set(std::string_view entry);
// "Monday" for "mon" … "Saturday" for "sat"; "Sunday" for anything else.
std::string_view full_day(std::string_view abbreviation);

}  // namespace vok_core::schedule
