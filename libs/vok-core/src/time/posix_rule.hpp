// The rule a zone file states for the years after its last listed change: the POSIX TZ text
// at the end of a TZif file of version 2 or later ("EST5EDT,M3.2.0,M11.1.0"). The date library
// of this system answers from the listed changes only and keeps the last one's offset for
// ever, so without the rule New York would stay on standard time from 2038 on; the zone layer
// (zone.cpp) asks the rule for instants after the last listed change.
//
// Only rules with daylight-saving time are kept: without it the last listed offset is already
// right. Private to this component.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vok_core::time::detail {

struct PosixRule {
  // A change's day: "Mm.w.d" (month, week 1 to 5 where 5 is the last, weekday Sunday 0),
  // "Jn" (day 1 to 365, 29 February never counted) or "n" (day 0 to 365, counted).
  struct Day {
    char form = 'M';  // 'M', 'J' or 'n'
    unsigned month = 1, week = 1, weekday = 0;
    unsigned number = 0;
  };
  std::int64_t standard_offset = 0;  // seconds east of UTC
  std::int64_t daylight_offset = 0;
  std::string standard_abbreviation;
  std::string daylight_abbreviation;
  Day start{};                      // standard to daylight time, at local standard time
  Day end{};                        // daylight to standard time, at local daylight time
  std::int64_t start_time = 7'200;  // seconds after the day's local midnight
  std::int64_t end_time = 7'200;
};

// The rule of a TZ text; none for a text without daylight-saving time or one that does not
// read.
std::optional<PosixRule> parse_posix_rule(std::string_view text);

// Whether daylight time is in force at an instant (seconds since the epoch).
bool daylight_at(const PosixRule& rule, std::int64_t instant);
inline std::int64_t offset_at(const PosixRule& rule, std::int64_t instant) {
  return daylight_at(rule, instant) ? rule.daylight_offset : rule.standard_offset;
}

// The instant of a local time under the rule, a skipped or doubled one read with the offset
// in force before the change; `unique` tells whether the local time exists exactly once.
struct LocalReading {
  std::int64_t instant = 0;
  bool unique = true;
};
LocalReading read_local(const PosixRule& rule, std::int64_t local_time);

// Whether the rule changes the offset at an instant in (from, to]; `to` - `from` is at most a
// few days.
bool changes_within(const PosixRule& rule, std::int64_t from, std::int64_t to);

// The rule at the end of the system's zone file of that zone (read once per zone and kept for
// the process); null when the file has none with daylight-saving time.
const PosixRule* footer_rule_of(std::string_view zone_name);

}  // namespace vok_core::time::detail
