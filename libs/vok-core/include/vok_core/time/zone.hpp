// Time zones and the civil calendar: the zones of the system's time-zone database looked up
// by IANA name, the computer's own zone, and the conversions between instants and local civil
// times that schedules need. The database is the system's (Howard Hinnant's date/tz over
// /usr/share/zoneinfo); that library stays inside this component's sources.
//
// Instants are whole seconds (or milliseconds where a name says so) since the Unix epoch;
// local times are seconds since the epoch of the local civil calendar (the local date and
// time read as if it were UTC). A default `Zone` is the zone of offset zero that has no name:
// what a computer whose zone cannot be determined falls back to.
//
// Zones are plain handles on the database's entries, which live for the whole process; they
// are copied freely and used from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vok_core::time {

// A day of the proleptic Gregorian calendar.
struct CivilDate {
  int year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31

  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// Days since 1970-01-01 of a date (negative before it), and back.
std::int64_t days_from_civil(const CivilDate& date);
CivilDate civil_from_days(std::int64_t days);
// The weekday of a date: Sunday 0 to Saturday 6.
unsigned weekday(const CivilDate& date);
// Whether the date exists (30 February does not).
bool valid_date(const CivilDate& date);
// Parses an ISO 8601 calendar date, "YYYY-MM-DD" (four-digit year); none for anything else or
// a date that does not exist.
std::optional<CivilDate> parse_iso_date(std::string_view text);
// "YYYY-MM-DD" (years outside 0 to 9999 with a sign and at least four digits).
std::string iso_date(const CivilDate& date);

class Zone {
 public:
  // The zone of offset zero without a name.
  Zone() = default;

  // The database's zone of exactly that name (case counts); none when it knows no such zone
  // or its file cannot be read (missing, cut short).
  static std::optional<Zone> locate(std::string_view name);
  // The computer's current zone; none when it cannot be determined or read.
  static std::optional<Zone> current();

  // The database's name of the zone; none for the zone without a name.
  std::optional<std::string_view> name() const;

  // The offset from UTC in force at an instant, in seconds.
  std::int64_t offset_at(std::int64_t instant_seconds) const;
  // The zone's abbreviation at an instant ("CET", "EDT"; for the nameless zone "UTC").
  std::string abbreviation_at(std::int64_t instant_seconds) const;
  // The local time of an instant.
  std::int64_t local_of(std::int64_t instant_seconds) const {
    return instant_seconds + offset_at(instant_seconds);
  }
  // The instant of a local time. A local time that does not exist (clocks moved forward over
  // it) or exists twice (clocks moved back) is read with the offset in force before the
  // transition: a skipped 02:30 falls as far after the change as it lay after its start, and
  // a doubled one is its first, earlier occurrence.
  std::int64_t instant_of(std::int64_t local_seconds) const;
  // Whether the local day starting at `day_start` (a local time at midnight) has one offset
  // throughout, and that offset: local times of that day then map to instants by subtracting
  // it. None when a transition falls inside the day.
  std::optional<std::int64_t> steady_offset(std::int64_t day_start) const;

  friend bool operator==(const Zone& a, const Zone& b) { return a.tz_ == b.tz_; }

 private:
  Zone(const void* tz, const void* rule) : tz_(tz), rule_(rule) {}
  const void* tz_ = nullptr;    // the database's zone; null for the zone without a name
  const void* rule_ = nullptr;  // its rule past the last listed change, when it has daylight time
};

}  // namespace vok_core::time
