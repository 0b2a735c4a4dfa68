// Cron expressions: the sets each field text gives, the messages of bad fields, day matching
// and the wording of expressions.
#include <gtest/gtest.h>

#include "vok_core/schedule/cron.hpp"

namespace vok_core::schedule {
namespace {

// Builds a field's set as a mask in which bit v stands for value v: bits({0, 5}) is 0b100001.
// Values must stay below 64, which covers minutes up to 59.
std::uint64_t bits(std::initializer_list<unsigned> values) {
  std::uint64_t b = 0;
  // The shifted one has to be 64 bits wide; a plain int could not hold the bits of the higher
  // minutes.
  for (const unsigned v : values) b |= std::uint64_t{1} << v;
  return b;
}

// For texts that are expected to parse. A failure is recorded with its message and the test goes
// on with a default Cron, so the remaining rows still run.
Cron parsed(std::string_view text) {
  auto c = Cron::parse(text);
  EXPECT_TRUE(c.has_value()) << text << ": " << (c ? "" : c.error());
  return c.value_or(Cron{});
}

// The marker for success matches none of the expected messages, so a text that parses by mistake
// fails its row.
std::string parse_error(std::string_view text) {
  const auto c = Cron::parse(text);
  return c ? std::string("(parsed)") : c.error();
}

TEST(CronParse, BuildsTheSetOfEachField) {
  struct Case {
    std::string_view text;
    std::uint64_t minutes;
    std::uint8_t weekdays;
  };
  // In the weekday masks bit 0 is Sunday, and 7 lands there too: 5-7 sets bits 5, 6 and 0, giving
  // 0b1100001. Weekday ranges may wrap, so fri-mon covers Friday to Monday. A single start with a
  // step above 1 runs to the end of the field, as 5/15 gives 5, 20, 35 and 50, but 5/1 is minute 5
  // alone.
  const Case cases[] = {
      {"5/1 * * * 7", bits({5}), 0b0000001},
      {"5/2 * * * 0", bits({5,  7,  9,  11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31,
                            33, 35, 37, 39, 41, 43, 45, 47, 49, 51, 53, 55, 57, 59}),
       0b0000001},
      {"5/15 * * * sat-sun", bits({5, 20, 35, 50}), 0b1000001},
      {"0-10/5,30 * * * 5-7", bits({0, 5, 10, 30}), 0b1100001},
      {"+7 * * * fri-mon", bits({7}), 0b1100011},
      {"0 * * * Monday,TUE", bits({0}), 0b0000110},
      // A text that begins with a day's three letters names that day.
      {"0 * * * tues,Thurs,sunburn", bits({0}), 0b0010101},
      {"*/20 * * * */3", bits({0, 20, 40}), 0b1001001},
  };
  for (const Case& c : cases) {
    const Cron cron = parsed(c.text);
    EXPECT_EQ(cron.minutes, c.minutes) << c.text;
    EXPECT_EQ(cron.weekdays, c.weekdays) << c.text;
  }
  const Cron months = parsed("0 9 1,15 january,JUL,dec-dec *");
  EXPECT_EQ(months.months, bits({1, 7, 12}));
  // Months follow the same three-letter rule as days, so "Janitor" counts as January.
  EXPECT_EQ(parsed("0 9 1 sept,Janitor,marc *").months, bits({1, 3, 9}));
  EXPECT_EQ(months.days_of_month, bits({1, 15}));
  EXPECT_EQ(months.hours, bits({9}));
  EXPECT_FALSE(months.days_of_month_star);
  EXPECT_TRUE(months.weekdays_star);
  // A step on a star still counts as starred although it selects only odd days. The flag is kept
  // apart from the set because day matching depends on it.
  EXPECT_TRUE(parsed("0 9 */2 * 1").days_of_month_star);
  EXPECT_EQ(parsed("0 9 */2 * 1").days_of_month,
            bits({1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31}));
  // Fields are separated by any run of white space.
  EXPECT_EQ(parsed(" 0\t9  * *\n* "), parsed("0 9 * * *"));
}

TEST(CronParse, NamesTheFirstFieldThatFails) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Messages quote the whole field, not just the faulty part: `1,,2` rather than the empty item.
  // 4294967296 does not fit in 32 bits and is reported as not a number, while 70 is a number out
  // of range. Hours do not wrap as weekdays do, so 22-2 is refused.
  const Case cases[] = {
      {"0 9 * *",
       "`0 9 * *` needs 5 fields: minute hour day-of-month month day-of-week, e.g. `0 9 1 * *`"},
      {"0 9 * * * *",
       "`0 9 * * * *` needs 5 fields: minute hour day-of-month month day-of-week, e.g. `0 9 1 * "
       "*`"},
      {"70 9 * * *", "`70`: must be 0-59"},
      {"0 24 * * *", "`24`: must be 0-23"},
      {"0 9 0 * *", "`0`: must be 1-31"},
      {"0 9 32 * *", "`32`: must be 1-31"},
      {"0 9 * 13 *", "`13`: must be 1-12"},
      {"0 9 * * 8", "`8`: must be 0-7"},
      {"0 9 * ja *", "`ja`: not a number"},
      {"0 9 * * xyz", "`xyz`: not a number"},
      {"0 9 * * su", "`su`: not a number"},
      {"0 9 * * xmon", "`xmon`: not a number"},
      {"1,,2 9 * * *", "`1,,2`: not a number"},
      {"1, 9 * * *", "`1,`: not a number"},
      {"*/0 9 * * *", "`*/0`: the step must be at least 1"},
      {"*/x 9 * * *", "`*/x`: the step is not a number"},
      {"*/ 9 * * *", "`*/`: the step is not a number"},
      {"*/-1 9 * * *", "`*/-1`: the step is not a number"},
      {"0 22-2 * * *", "`22-2`: a range must go from low to high"},
      {"-5 9 * * *", "`-5`: not a number"},
      {"4294967296 9 * * *", "`4294967296`: not a number"},
      // The first field that fails, in field order.
      {"0 24 32 * *", "`24`: must be 0-23"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

// With two plain day fields either one is enough; once one of them begins with a star, both must
// hold. The weekday is passed in by the caller, along with month and day.
TEST(CronMatch, StarredDayFieldsMustBothHold) {
  // month, day, weekday (Sunday 0)
  const Cron both = parsed("0 9 1 * 1");  // the 1st, or a Monday
  EXPECT_TRUE(both.matches(3, 1, 0));
  EXPECT_TRUE(both.matches(3, 2, 1));
  EXPECT_FALSE(both.matches(3, 2, 2));
  // A starred step counts from the field's lowest value, which is 1 for days, hence the odd days.
  // The 3rd as a Monday fits, the 4th fails on the day and the 5th on the weekday.
  const Cron odd_mondays = parsed("0 9 */2 * 1");  // odd days that are Mondays
  EXPECT_TRUE(odd_mondays.matches(3, 3, 1));
  EXPECT_FALSE(odd_mondays.matches(3, 4, 1));
  EXPECT_FALSE(odd_mondays.matches(3, 5, 2));
  const Cron thirteenth_or_friday = parsed("0 9 13 * 5");
  EXPECT_TRUE(thirteenth_or_friday.matches(1, 13, 2));
  EXPECT_TRUE(thirteenth_or_friday.matches(1, 16, 5));
  EXPECT_FALSE(thirteenth_or_friday.matches(1, 14, 3));
  // The month is required on its own: here the 13th and Friday both hold, yet January is refused.
  EXPECT_FALSE(parsed("0 9 13 2 5").matches(1, 13, 5));  // not in February
}

TEST(CronDescribe, WordsRegularExpressions) {
  struct Case {
    std::string_view text;
    std::string_view words;  // empty: no description
  };
  const Case cases[] = {
      {"0 9 * * *", "every day at 09:00"},
      {"30 8 * * 1-5", "on weekdays at 08:30"},
      {"0 9 * * sat,sun", "on weekends at 09:00"},
      {"0 9 * * 1,3,5", "on Monday, Wednesday and Friday at 09:00"},
      {"0 9 1,15 * *", "on the 1st and 15th of each month at 09:00"},
      {"0 9 1 * 1", "on the 1st or on Monday of each month at 09:00"},
      {"0 9 * 1,7 *", "every day in January and July at 09:00"},
      {"0 8,12,18 * * *", "every day at 08:00, 12:00 and 18:00"},
      {"*/15 * * * *", "every 15 minutes"},
      {"0 * * * *", "every hour"},
      {"0 */2 * * *", "every 2 hours at :00 from 00:00 to 22:00"},
      {"0 9-17 * * 1-5", "on weekdays every hour at :00 from 09:00 to 17:00"},
      {"*/30 9-17 * * *", "every 30 minutes from 09:00 to 17:30"},
      {"*/15 * * 1 *", "every day in January every 15 minutes"},
      {"0,30 9,12 * * *", "every day at 09:00, 09:30, 12:00 and 12:30"},
      {"0 9 2,3,22,23 * *", "on the 2nd, 3rd, 22nd and 23rd of each month at 09:00"},
      {"0 9 11,12,13,21 * *", "on the 11th, 12th, 13th and 21st of each month at 09:00"},
      {"0 9 * * 0,1", "on Sunday and Monday at 09:00"},
      {"15 * * * *", ""},
      {"5/15 * * * *", ""},
      {"0,10,30 * * * *", ""},
      {"*/10 9 * * *", ""},
      {"*/10 9,11 * * *", ""},
      {"*/1 9-17 * * *", ""},
      {"0 1,2,4,8,16 * * *", ""},
  };
  for (const Case& c : cases) {
    // An absent description is compared as empty text, which is how the table marks it.
    const auto words = parsed(c.text).describe();
    EXPECT_EQ(words.value_or(""), c.words) << c.text;
  }
}

TEST(CronWords, JoinsAndCountsInEnglish) {
  const std::vector<std::string> none;
  const std::vector<std::string> three = {"a", "b", "c"};
  EXPECT_EQ(cron::join_and(none), "");
  EXPECT_EQ(cron::join_and(std::vector<std::string>{"a"}), "a");
  EXPECT_EQ(cron::join_and(std::vector<std::string>{"a", "b"}), "a and b");
  EXPECT_EQ(cron::join_and(three), "a, b and c");
  // The last two digits decide for 11, 12, 13 and 111, which take "th", while 21, 22, 23 and 31
  // follow their last digit.
  const std::pair<unsigned, std::string_view> ordinals[] = {
      {1, "1st"},   {2, "2nd"},   {3, "3rd"},   {4, "4th"},   {11, "11th"}, {12, "12th"},
      {13, "13th"}, {21, "21st"}, {22, "22nd"}, {23, "23rd"}, {31, "31st"}, {111, "111th"}};
  for (const auto& [n, text] : ordinals) EXPECT_EQ(cron::ordinal(n), text) << n;
}

}  // namespace
}  // namespace vok_core::schedule
