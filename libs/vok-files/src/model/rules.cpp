// Cell references, typed numbers, plain number text and date serials.
#include "vok_files/model/rules.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "vok_core/text/unicode.hpp"

namespace vok_files::model {

namespace {

// Reads and writes the small text forms that spreadsheet cells use: references such as "B3",
// numbers typed as text, and dates kept as day counts. Reading is strict and answers nothing
// instead of a partial result, so a caller can keep the input as plain text. Rows and columns
// count from 0 inside and from 1 in text. Dates go through a day count from 1970-01-01, shifted by
// a fixed offset to the serial.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// An unsigned decimal number of ASCII digits only (at least one) that fits 32 bits.
std::optional<std::uint32_t> digits_u32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars stops quietly at the first character it cannot use, so the end is compared too:
  // "12x" is refused rather than read as 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// A signed decimal integer: an optional sign and at least one digit.
std::optional<std::int64_t> signed_i64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || (s.size() == 1 && s.front() == '-')) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Whether `s` is a standard decimal literal: an optional sign, digits with an optional
// point (at least one digit on some side), an optional exponent with at least one digit.
bool decimal_literal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
  // "+" do not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == s.size();
}

// The civil date of a day count from 1970-01-01 (the inverse of days_from_civil).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to the start of a 400-year cycle whose years begin on 1 March, which puts the leap
  // day last in the year. 1970-01-01 becomes 719468: cycle 4, day 135080 in it.
  z += 719468;
  // Integer division rounds toward zero, so negative counts are shifted first to land in the
  // earlier cycle.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 10 is January. For 1970-01-01 the day of the year is 306,
  // which gives month 10 and day 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March year that began before them, so the civil year is one
  // higher: 1969 becomes 1970.
  if (m <= 2) ++y;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_ref(std::string_view text) {
  const std::string_view trimmed = vok_core::text::trim_white_space(text);
  std::string s;
  s.reserve(trimmed.size());
  // Drops the "$" of absolute references and raises ASCII letters, so "$b$3" is read as "B3" and
  // gives {2, 1}.
  for (char c : trimmed)
    if (c != '$') s += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  const auto first_digit = std::find_if(s.begin(), s.end(), is_digit);
  const std::size_t letters = static_cast<std::size_t>(first_digit - s.begin());
  // At most three letters also keeps the column sum far below the 32-bit limit. Text without a
  // digit counts as letters throughout and fails here or at the empty row number.
  if (letters < 1 || letters > 3) return std::nullopt;
  std::uint32_t col = 0;
  for (std::size_t i = 0; i < letters; ++i) {
    if (s[i] < 'A' || s[i] > 'Z') return std::nullopt;
    // Letters are digits from 1 to 26 with no zero: "AA" is 1 * 26 + 1 = 27, column index 26.
    col = col * 26 + static_cast<std::uint32_t>(s[i] - 'A' + 1);
  }
  const auto row = digits_u32(std::string_view(s).substr(letters));
  if (!row || *row < 1 || *row > kMaxRows || col > kMaxCols) return std::nullopt;
  return std::pair{*row - 1, col - 1};
}

std::optional<Range> parse_range(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    const auto one = parse_ref(text);
    if (!one) return std::nullopt;
    return Range{one->first, one->second, one->first, one->second};
  }
  const auto a = parse_ref(text.substr(0, colon));
  const auto b = parse_ref(text.substr(colon + 1));
  if (!a || !b) return std::nullopt;
  // The corners may come in either order: "C3:A1" gives the same range as "A1:C3", so the first
  // corner is always the upper left.
  return Range{std::min(a->first, b->first), std::min(a->second, b->second),
               std::max(a->first, b->first), std::max(a->second, b->second)};
}

std::string col_name(std::uint32_t col) {
  std::string out;
  std::uint64_t n = col;
  while (true) {
    out += static_cast<char>('A' + n % 26);
    if (n < 26) break;
    // The extra -1 makes up for the missing zero digit. Column 26 writes "A", goes on with 26 / 26
    // - 1 = 0 and writes "A" again, giving "AA". Letters come out last first, hence the reversal.
    n = n / 26 - 1;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string cell_name(std::uint32_t row, std::uint32_t col) {
  // Widened before adding 1, so that the largest 32-bit row does not wrap to 0.
  return col_name(col) + std::to_string(static_cast<std::uint64_t>(row) + 1);
}

std::optional<double> parse_number(std::string_view text) {
  const std::string_view t = vok_core::text::trim_white_space(text);
  if (t.empty() || t.size() > 30) return std::nullopt;
  std::string_view body = t;
  while (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  // A leading zero not followed by a point marks a code rather than a number, so "007" is refused
  // and keeps its zeros, while "0" and "0.5" pass.
  if (body.size() >= 2 && body[0] == '0' && body[1] != '.') return std::nullopt;
  for (char c : t)
    if (!is_digit(c) && c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E')
      return std::nullopt;
  if (!decimal_literal(t)) return std::nullopt;
  std::string_view unsigned_part = t;
  // from_chars takes a leading "-" but not a "+".
  if (unsigned_part.front() == '+') unsigned_part.remove_prefix(1);
  double value = 0;
  auto [end, ec] =
      std::from_chars(unsigned_part.data(), unsigned_part.data() + unsigned_part.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // At most 30 bytes, so only the exponent's sign tells which way the literal left the
    // range: too small reads as zero (finite, kept), too large is not finite (refused).
    const std::size_t e = unsigned_part.find_first_of("eE");
    if (e == std::string_view::npos ||
        unsigned_part.substr(e + 1).find('-') == std::string_view::npos)
      return std::nullopt;
    return unsigned_part.front() == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc() || end != unsigned_part.data() + unsigned_part.size()) return std::nullopt;
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::string plain_number(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // Whole numbers below 10^15 fit a long long exactly and print without a point. This also turns
  // -0.0 into "0".
  if (std::fabs(x) < 1e15 && x == std::trunc(x)) return std::to_string(static_cast<long long>(x));
  // Above 10^15 a double has no ten decimals left to round.
  double y = std::fabs(x) < 1e15 ? std::round(x * 1e10) / 1e10 : x;
  if (y == 0) y = 0;  // no "-0"
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, y, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", y);
  return std::string(buf, end);
}

std::string exact_number(double x) {
  if (!std::isfinite(x)) return plain_number(x);
  char buf[64];
  // Without a format or precision, to_chars gives the shortest text that reads back as the same
  // double, so nothing is rounded away as in plain_number.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
  if (ec != std::errc()) return plain_number(x);
  return std::string(buf, end);
}

std::string fixed_decimals(double x, int decimals) {
  if (!std::isfinite(x)) return plain_number(x);
  char buf[700];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return plain_number(x);
  return std::string(buf, end);
}

// Uses the same March-based years as civil_from_days. 1970-01-01 counts as day 306 of year 1969,
// day 135080 of cycle 4, and the final subtraction brings it to 0.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<std::int64_t>(y - era * 400);
  const std::int64_t mp = month <= 2 ? month + 9 : month - 3;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<double> date_to_serial(std::string_view text) {
  const std::string_view t = vok_core::text::trim_white_space(text);
  std::string_view parts[3];
  std::size_t count = 0, start = 0;
  for (std::size_t i = 0; i <= t.size(); ++i) {
    // The end of the text acts as a last separator, so the third part is stored too. A fourth part
    // is refused before it could be written past the array.
    if (i == t.size() || t[i] == '-' || t[i] == '/') {
      if (count == 3) return std::nullopt;
      parts[count++] = t.substr(start, i - start);
      start = i + 1;
    }
  }
  // Requiring four characters first fixes the order as year, month, day: "2024/1/5" passes,
  // "5/1/2024" does not.
  if (count != 3 || parts[0].size() != 4) return std::nullopt;
  const auto year = signed_i64(parts[0]);
  const auto month = digits_u32(parts[1]);
  const auto day = digits_u32(parts[2]);
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31)
    return std::nullopt;
  // 1970-01-01 is day 0 and so serial 25569; 2024-01-01 is day 19723 and so serial 45292.
  return static_cast<double>(days_from_civil(*year, *month, *day) + 25569);
}

std::optional<std::string> serial_to_date(double serial) {
  // Written as a negated range so that NaN, which fails both comparisons, is refused as well. The
  // highest serial accepted is 9999-12-31, which keeps the year at four digits.
  if (!(serial >= 1 && serial < 2958466)) return std::nullopt;
  // The fraction is dropped, so 45292.75 gives "2024-01-01" just as 45292 does.
  const auto day = static_cast<std::int64_t>(std::floor(serial));
  std::int64_t y;
  unsigned m, d;
  civil_from_days(day - 25569, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

}  // namespace vok_files::model
