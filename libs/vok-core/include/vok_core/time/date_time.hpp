// RFC 3339 date-times as the shared records keep them: an instant to the nanosecond with
// the UTC offset it was written with. Written as "YYYY-MM-DDTHH:MM:SS", then ".f" (the
// nanoseconds without trailing zeros) only when not zero, then "Z" for a zero offset or
// "+HH:MM"/"-HH:MM". A year outside 0..9999, an offset of 24 hours or more, or an offset
// with seconds cannot be written ("The year component cannot be formatted into the
// requested format."). Reading requires a date, a time and an offset and keeps the offset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vok_core/json/declare.hpp"

namespace vok_core::time {

struct DateTime {
  std::int64_t unix_seconds = 0;  // the instant, seconds since the Unix epoch (UTC)
  std::uint32_t nanos = 0;        // 0 .. 999'999'999
  std::int32_t offset_seconds = 0;

  // The current time in UTC.
  static DateTime now();
  static DateTime from_unix_nanos(std::int64_t nanos, std::int32_t offset_seconds = 0);

  std::int64_t unix_ms() const;
  // The same instant seen at another offset.
  DateTime with_offset(std::int32_t offset_seconds) const;

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Whole milliseconds from `from` to `to`, truncated toward zero.
std::int64_t millis_between(const DateTime& from, const DateTime& to);

// Milliseconds since the Unix epoch now.
std::int64_t now_unix_ms();

json::Result<std::string> format_rfc3339(const DateTime& t);
json::Result<DateTime> parse_rfc3339(std::string_view text);

VOK_JSON_CODEC(DateTime);

}  // namespace vok_core::time
