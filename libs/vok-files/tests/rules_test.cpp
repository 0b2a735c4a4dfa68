// The shared rules of the document model: references, typed numbers, plain numbers, cell
// display and date serials.
#include <gtest/gtest.h>

#include "vok_files/model/content.hpp"
#include "vok_files/model/rules.hpp"

namespace vok_files::model {
namespace {

using Ref = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

// The result is a zero-based pair with the row first, the reverse of the written order: "$b$7"
// becomes row 6, column 1.
TEST(Rules, ParseRef) {
  // XFD1048576 is the last cell: X, F, D are 24, 6, 4, and 24*676 + 6*26 + 4 = 16384, so column
  // index 16383. XFE and row 1048577 are each one past the end. Leading zeros are allowed in a
  // row, but row 0 is not. The row of eleven nines would not fit in 32 bits. The accented letter
  // is split from its digit because "\x891" would read as one hex escape.
  const std::vector<std::pair<std::string, Ref>> cases = {
      {" $b$7 ", std::pair{6u, 1u}},
      {"XFD1048576", std::pair{1048575u, 16383u}},
      {"a01", std::pair{0u, 0u}},
      {"XFE1", std::nullopt},
      {"A0", std::nullopt},
      {"A1048577", std::nullopt},
      {"AAAA1", std::nullopt},
      {"7A", std::nullopt},
      {"A", std::nullopt},
      {"A1B", std::nullopt},
      {"\xC3\x89"
       "1",
       std::nullopt},
      {"A99999999999", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_ref(text), want) << text;
}

TEST(Rules, ParseRange) {
  EXPECT_EQ(parse_range("B2"), (Range{1, 1, 1, 1}));
  // Corners may come in either order; the result holds the smaller row and column first, then the
  // larger, both included. A single cell is a range whose two corners are equal.
  EXPECT_EQ(parse_range("C3:A1"), (Range{0, 0, 2, 2}));
  EXPECT_EQ(parse_range("A1:"), std::nullopt);
  EXPECT_EQ(parse_range("A1:B2:C3"), std::nullopt);
}

// Column names have no zero digit, which is why the steps fall at 26 and 702: Z is 25 and AA is
// 26, and ZZ is 26*26 + 26 - 1 = 701.
TEST(Rules, ColName) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0, "A"}, {25, "Z"}, {26, "AA"}, {701, "ZZ"}, {702, "AAA"}, {16383, "XFD"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(col_name(n), want);
}

TEST(Rules, SheetRange) {
  Sheet s;
  // A sheet without cells still has a range, so callers never get an empty string.
  EXPECT_EQ(s.range(), "A1");
  // The key is row then column, so {2, 1} is B3. The range starts at A1 even though no cell is
  // stored there, and a stored cell counts even when it is blank.
  s.cells[{2, 1}] = Cell{};
  EXPECT_EQ(s.range(), "A1:B3");
  s.cells[{8, 3}] = Cell{};
  EXPECT_EQ(s.range(), "A1:D9");
}

TEST(Rules, ParseNumber) {
  // Leading zeros make a text, so a code such as "007" does not turn into 7; "0", "0.5" and ".5"
  // stay numbers, but "0e5" does not. Outer spaces are dropped and inner ones refuse. Too large a
  // value is refused, while too small a one becomes zero, and 1e-310 survives although it is below
  // the normal range of a double. Since -0.0 equals 0.0 in this comparison, the sign of that zero
  // is not checked.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"1e3", 1000.0},
      {"+5", 5.0},
      {"--5", std::nullopt},
      {"1,000", std::nullopt},
      {"00", std::nullopt},
      {"01.5", std::nullopt},
      {"0.5", 0.5},
      {"-0.25", -0.25},
      {"0", 0.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"0e5", std::nullopt},
      {"007", std::nullopt},
      {" 12 ", 12.0},
      {"1e999", std::nullopt},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1e-310", 1e-310},
      {"NaN", std::nullopt},
      {"inf", std::nullopt},
      {"1234567890123456789012345678901", std::nullopt},
      {"", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1 2", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_number(text), want) << text;
}

TEST(Rules, PlainNumber) {
  // The output never has an exponent and is rounded to ten decimals: 0.1 + 0.2, which is
  // 0.30000000000000004, prints as 0.3, 1e-10 is still shown and 2.5e-11 is not. A negative value
  // that rounds to nothing loses its minus sign.
  const std::vector<std::pair<double, std::string>> cases = {{3, "3"},
                                                             {-7, "-7"},
                                                             {-0.5, "-0.5"},
                                                             {0.1 + 0.2, "0.3"},
                                                             {1234.5678, "1234.5678"},
                                                             {2.5e-11, "0"},
                                                             {1e-10, "0.0000000001"},
                                                             {1e15, "1000000000000000"},
                                                             {1e21, "1000000000000000000000"},
                                                             {-1e-11, "0"},
                                                             {0, "0"}};
  for (const auto& [x, want] : cases) EXPECT_EQ(plain_number(x), want) << x;
}

TEST(Rules, Display) {
  const auto shown = [](double x, Fmt fmt) {
    return Cell{std::nullopt, CellValue::number(x), fmt}.display();
  };
  EXPECT_EQ(shown(-1234.5, Fmt::thousands(2)), "-1,234.50");
  // Rounding comes before the grouping: 999.999 first becomes 1000.00 and only then gets its
  // comma.
  EXPECT_EQ(shown(999.999, Fmt::thousands(2)), "1,000.00");
  EXPECT_EQ(shown(1234567, Fmt::thousands(0)), "1,234,567");
  // Grouped numbers drop the minus sign when the digits round to zero; fixed decimals keep it, as
  // the -0.00 further down shows.
  EXPECT_EQ(shown(-0.001, Fmt::thousands(2)), "0.00");
  // The fraction of a serial is the time of day, so .5 is noon. A whole serial shows no time, and
  // 0.5 lies before the first date and falls back to the plain number.
  EXPECT_EQ(shown(45356.5, Fmt::date_time()), "2024-03-05 12:00");
  EXPECT_EQ(shown(45356.0, Fmt::date_time()), "2024-03-05");
  EXPECT_EQ(shown(0.5, Fmt::date_time()), "0.5");
  EXPECT_EQ(shown(45356.7, Fmt::date()), "2024-03-05");
  EXPECT_EQ(shown(0.125, Fmt::percent(1)), "12.5%");
  EXPECT_EQ(shown(-0.001, Fmt::fixed(2)), "-0.00");
  // An exact half rounds to the even digit, so 2.5 gives 2 and not 3.
  EXPECT_EQ(shown(2.5, Fmt::fixed(0)), "2");
  EXPECT_EQ(shown(0.1 + 0.2, Fmt::general()), "0.3");
  // The extra brackets are needed because the macro would take the commas inside the braces as
  // separators between its arguments.
  EXPECT_EQ((Cell{std::nullopt, CellValue::boolean(true), {}}.display()), "TRUE");
  EXPECT_EQ((Cell{std::nullopt, CellValue::error("#N/A"), {}}.display()), "#N/A");
  EXPECT_EQ(Cell{}.display(), "");
}

TEST(Rules, DateSerials) {
  // Serials count days from 1899-12-30. Serial 60 is therefore 1900-02-28 and 61 is March 1, with
  // no February 29 in 1900.
  EXPECT_EQ(serial_to_date(1), "1899-12-31");
  EXPECT_EQ(serial_to_date(61), "1900-03-01");
  // The fraction is cut off, not rounded, so the last day is still valid at .9; the next whole
  // serial is refused, as is anything below 1.
  EXPECT_EQ(serial_to_date(2958465.9), "9999-12-31");
  EXPECT_EQ(serial_to_date(2958466), std::nullopt);
  EXPECT_EQ(serial_to_date(0.99), std::nullopt);
  EXPECT_EQ(date_to_serial("2024-03-05"), 45356.0);
  EXPECT_EQ(date_to_serial(" 2024/3/5 "), 45356.0);
  EXPECT_EQ(date_to_serial("2024-3/5"), 45356.0);
  // A day up to 31 is taken in any month and runs over into the next: 2024 is a leap year, so
  // February 31 is two days after the 29th, March 2. Day 32 is refused outright.
  EXPECT_EQ(date_to_serial("2024-02-31"), date_to_serial("2024-03-02"));
  // This is the distance between the two day counts: serial 25569 is day 0 of days_from_civil,
  // which counts from 1970.
  EXPECT_EQ(date_to_serial("1970-01-01"), 25569.0);
  for (const char* bad : {"24-03-05", "2024-13-01", "2024-00-10", "2024-03-05 10:00", "2024-03",
                          "2024-03-05-01", "2024-03-32"})
    EXPECT_EQ(date_to_serial(bad), std::nullopt) << bad;
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  // January 1, 2000 is day 10957; 31 days of January and 29 of February bring March 1 to 11017, so
  // the leap day of a century year is covered.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
}

}  // namespace
}  // namespace vok_files::model
