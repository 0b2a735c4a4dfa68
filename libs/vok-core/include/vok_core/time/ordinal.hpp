// A date-time as its local calendar shows it: the year, the day of the year (1 to 366), the
// time of day and the offset split into hours, minutes and seconds of one sign (-05:30 is
// -5, -30, 0). The research state keeps its time in this form.
#pragma once

#include <cstdint>
#include <optional>

#include "vok_core/time/date_time.hpp"

namespace vok_core::time {

struct OrdinalParts {
  std::int64_t year = 1970;
  std::uint32_t ordinal = 1;
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;
  std::uint32_t nanosecond = 0;
  std::int32_t offset_hours = 0;
  std::int32_t offset_minutes = 0;
  std::int32_t offset_seconds = 0;

  friend bool operator==(const OrdinalParts&, const OrdinalParts&) = default;
};

OrdinalParts to_ordinal(const DateTime& t);
// None when a part is out of its range: a day 366 outside a leap year, an hour of 24, an
// offset of 26 hours or more, offset parts of two signs.
std::optional<DateTime> from_ordinal(const OrdinalParts& parts);

}  // namespace vok_core::time
