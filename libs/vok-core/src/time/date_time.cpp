// RFC 3339 date-times: civil calendar arithmetic, the current time, writing (with the
// components that cannot be written) and strict reading with the offset kept.
#include "vok_core/time/date_time.hpp"

#include <chrono>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/time/ordinal.hpp"

namespace vok_core::time {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so a leap day falls at its very end and needs no special case.
  // For 2000-02-29, y becomes 1999, era 4, yoe 399, doy 365 and doe 146096, which gives day 11016.
  y -= m <= 2;
  // Rounds the 400-year era down for negative years too, so yoe stays within 0 to 399. January of
  // year 0 has y = -1 here, giving era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 is the number of days from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

Civil civil_of_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365. On an era's last day, doe
  // 146096, the sum is 146096 - 100 + 4 - 1 = 145999, so yoe is 399; without the last term it
  // would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are numbered from March here, 0 to 11. Day 365 of such a year gives mp 11 and d 29,
  // which is 29 February, and the return line moves January and February into the next calendar
  // year.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Division in C++ truncates toward zero; this rounds down, so the remainder callers derive is not
// negative for a positive divisor. Second -1 belongs to day -1 at second 86399 of that day, not to
// day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

json::Error cannot_format(std::string_view component) {
  return json::Error(
      json::Error::Category::format,
      fmt::format("The {} component cannot be formatted into the requested format.", component));
}

bool is_leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must be 1 to 12, since it indexes the table directly.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

}  // namespace

DateTime DateTime::now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return from_unix_nanos(ns);
}

DateTime DateTime::from_unix_nanos(std::int64_t nanos, std::int32_t offset_seconds) {
  DateTime t;
  t.unix_seconds = floor_div(nanos, 1'000'000'000);
  // Lies within 0 to 999,999,999 even before 1970: -1 ns becomes second -1 with nanos 999,999,999.
  t.nanos = static_cast<std::uint32_t>(nanos - t.unix_seconds * 1'000'000'000);
  t.offset_seconds = offset_seconds;
  return t;
}

std::int64_t DateTime::unix_ms() const {
  // As nanos counts forward from a second rounded down, the result is rounded down as well: one
  // nanosecond before the epoch is -1000 + 999 = -1.
  return unix_seconds * 1000 + nanos / 1'000'000;
}

// The instant stays the same; only the local time and offset it is written with change.
DateTime DateTime::with_offset(std::int32_t offset) const {
  DateTime t = *this;
  t.offset_seconds = offset;
  return t;
}

std::int64_t millis_between(const DateTime& from, const DateTime& to) {
  // Seconds and nanoseconds of one sign, then truncate toward zero.
  std::int64_t secs = to.unix_seconds - from.unix_seconds;
  std::int64_t nanos = static_cast<std::int64_t>(to.nanos) - static_cast<std::int64_t>(from.nanos);
  // With mixed signs each part would round in its own direction. One second less one nanosecond
  // arrives as secs 1, nanos -1 and would give 1000; borrowing a second makes it 0 and
  // 999,999,999, hence 999.
  if (secs > 0 && nanos < 0) {
    secs -= 1;
    nanos += 1'000'000'000;
  } else if (secs < 0 && nanos > 0) {
    secs += 1;
    nanos -= 1'000'000'000;
  }
  return secs * 1000 + nanos / 1'000'000;
}

std::int64_t now_unix_ms() {
  return DateTime::now().unix_ms();
}

OrdinalParts to_ordinal(const DateTime& t) {
  // Shifting by the offset first makes the date and time below those of the local clock.
  const std::int64_t local = t.unix_seconds + t.offset_seconds;
  const std::int64_t days = floor_div(local, 86400);
  const std::int64_t secs_of_day = local - days * 86400;
  const Civil c = civil_of_days(days);
  const std::int32_t off = t.offset_seconds;
  return OrdinalParts{
      .year = c.y,
      .ordinal = static_cast<std::uint32_t>(days - days_from_civil(c.y, 1, 1) + 1),
      .hour = static_cast<std::uint32_t>(secs_of_day / 3600),
      .minute = static_cast<std::uint32_t>((secs_of_day / 60) % 60),
      .second = static_cast<std::uint32_t>(secs_of_day % 60),
      .nanosecond = t.nanos,
      // Truncating division keeps the three parts of the offset's own sign.
      .offset_hours = off / 3600,
      .offset_minutes = (off / 60) % 60,
      .offset_seconds = off % 60,
  };
}

std::optional<DateTime> from_ordinal(const OrdinalParts& p) {
  const auto within = [](std::int32_t v, std::int32_t limit) { return v >= -limit && v <= limit; };
  if (p.ordinal < 1 || p.ordinal > (is_leap(p.year) ? 366U : 365U) || p.hour > 23 ||
      p.minute > 59 || p.second > 59 || p.nanosecond > 999'999'999 || !within(p.offset_hours, 25) ||
      !within(p.offset_minutes, 59) || !within(p.offset_seconds, 59))
    return std::nullopt;
  // The three offset parts must agree in sign, zero going with either, as to_ordinal produces
  // them.
  const bool negative = p.offset_hours < 0 || p.offset_minutes < 0 || p.offset_seconds < 0;
  const bool positive = p.offset_hours > 0 || p.offset_minutes > 0 || p.offset_seconds > 0;
  if (negative && positive) return std::nullopt;
  // Years far outside the calendar would overflow the second count.
  if (p.year < -1'000'000 || p.year > 1'000'000) return std::nullopt;
  DateTime t;
  t.offset_seconds = p.offset_hours * 3600 + p.offset_minutes * 60 + p.offset_seconds;
  const std::int64_t days = days_from_civil(p.year, 1, 1) + p.ordinal - 1;
  // The fields are local time, so the offset is subtracted to reach the UTC second.
  t.unix_seconds = days * 86400 + p.hour * 3600 + p.minute * 60 + p.second - t.offset_seconds;
  t.nanos = p.nanosecond;
  return t;
}

json::Result<std::string> format_rfc3339(const DateTime& t) {
  const std::int64_t local = t.unix_seconds + t.offset_seconds;
  const std::int64_t days = floor_div(local, 86400);
  const std::int64_t secs_of_day = local - days * 86400;
  const Civil c = civil_of_days(days);
  // The local year is tested, so an instant early in UTC year 10000 can still be written with a
  // negative offset.
  if (c.y < 0 || c.y > 9999) return std::unexpected(cannot_format("year"));
  const std::int32_t off_abs = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
  if (off_abs / 3600 > 23) return std::unexpected(cannot_format("offset_hour"));
  // The written offset ends at minutes; dropping its seconds would make the text name another
  // instant.
  if (off_abs % 60 != 0) return std::unexpected(cannot_format("offset_second"));

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.y, c.m, c.d,
                                secs_of_day / 3600, (secs_of_day / 60) % 60, secs_of_day % 60);
  if (t.nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 5,000,000 ns is "005000000", trimmed to
    // "005".
    std::string frac = fmt::format("{:09}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    // The sign comes from the whole offset, because the hours lose it below one hour: -1800 is
    // written "-00:30".
    out += fmt::format("{}{:02}:{:02}", t.offset_seconds < 0 ? '-' : '+', off_abs / 3600,
                       (off_abs / 60) % 60);
  }
  return out;
}

json::Result<DateTime> parse_rfc3339(std::string_view s) {
  const auto bad = [&] {
    return std::unexpected(json::Error::data(
        fmt::format("invalid value: {}, expected an RFC 3339 date and time with an offset",
                    fmt::format("string \"{}\"", s))));
  };
  std::size_t i = 0;
  // Reads exactly n digits and moves the cursor only on success.
  auto digits = [&](std::size_t n, unsigned& out) {
    if (i + n > s.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<unsigned>(c - '0');
    }
    i += n;
    return true;
  };
  auto expect = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  unsigned year, month, day, hour, minute, second;
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day))
    return bad();
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't')) return bad();
  ++i;
  if (!digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') || !digits(2, second))
    return bad();
  // The month is tested before days_in_month uses it as an index. A leap second, written as 60, is
  // refused.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return bad();
  std::uint32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are read but dropped, which truncates the fraction and keeps nanos
      // from overflowing.
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return bad();
    // Scales a short fraction to nanoseconds: ".25" reads as 25 and is multiplied by ten seven
    // times, to 250,000,000.
    for (std::size_t k = n; k < 9; ++k) nanos *= 10;
  }
  std::int32_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const bool neg = s[i] == '-';
    ++i;
    unsigned oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    // The cast comes before the sign, as the product is unsigned. "-00:00" yields offset 0 and is
    // written back as "Z".
    offset = static_cast<std::int32_t>(oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return bad();
  }
  // Text left after the offset, even a space, makes the whole value invalid.
  if (i != s.size()) return bad();
  DateTime t;
  const std::int64_t local =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // 12:00 at +05:30 is 06:30 UTC, so the offset is taken away.
  t.unix_seconds = local - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

json::Status json_write(json::Writer& w, const DateTime& v) {
  return w.string(VOK_TRY(format_rfc3339(v)));
}

json::Status json_read(const json::In& in, DateTime& out) {
  if (in.kind() != json::Kind::string) return std::unexpected(json::invalid_type(in, "a string"));
  out = VOK_TRY(parse_rfc3339(in.str()));
  return {};
}

}  // namespace vok_core::time
