// The small shared rules of the document model: cell references and column letters, the
// numbers people type and how numbers are written back, and spreadsheet date serials
// (proleptic Gregorian day numbers, serial 25569 = 1970-01-01, no 29 February 1900).
// All are pure; a text that does not read gives none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vok_files::model {

// The largest sheet a reference reaches: XFD1048576.
inline constexpr std::uint32_t kMaxRows = 1048576;
inline constexpr std::uint32_t kMaxCols = 16384;

// "$b$7" -> (6, 1): white space trimmed, "$" removed, 1 to 3 letters and a row number, the
// row from 1 to 1,048,576 and the column from 1 to 16,384.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_ref(std::string_view text);

struct Range {
  std::uint32_t first_row = 0, first_col = 0, last_row = 0, last_col = 0;
  friend bool operator==(const Range&, const Range&) = default;
};
// "C3:A1" -> rows 0 to 2, columns 0 to 2; one reference is a one-cell range.
std::optional<Range> parse_range(std::string_view text);

// 0 -> "A", 25 -> "Z", 26 -> "AA", 16383 -> "XFD".
std::string col_name(std::uint32_t col);
// The cell's A1 name: col_name and the 1-based row.
std::string cell_name(std::uint32_t row, std::uint32_t col);

// A number as a person types it: no thousands separators, no leading zeros (007), at most
// 30 bytes, finite.
std::optional<double> parse_number(std::string_view text);
// Whole numbers below 10^15 as integers; anything else rounded to ten decimals and written
// in its shortest plain form (0.1, 1234.5678), never with an exponent.
std::string plain_number(double x);
// The shortest text that reads back (parse_number) as exactly `x`: 0.1, 1e-20, 1e+50,
// 6.02214076e+23; not finite values as plain_number.
std::string exact_number(double x);
// `x` with exactly `decimals` decimals, the exact value rounded half to even ("-0.00" kept).
std::string fixed_decimals(double x, int decimals);

// Days from 1970-01-01 to the civil date (the day is not checked against the month).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
// "2024-03-05", "2024/3/5" -> the serial; no time part.
std::optional<double> date_to_serial(std::string_view text);
// The date of serials from 1 to below 2,958,466 as YYYY-MM-DD.
std::optional<std::string> serial_to_date(double serial);

}  // namespace vok_files::model
