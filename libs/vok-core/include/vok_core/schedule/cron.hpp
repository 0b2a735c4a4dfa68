// Five-field cron expressions ("0 9 1 * *": minute, hour, day of month, month, day of week)
// as schedule rules use them: parsed with a message for the person at the first field that
// fails, matched against calendar days, and worded in plain English for schedule lists.
//
// `Cron` is a plain value, never stored: rules keep their text and parse it again on every
// use. Parsing is `cron::field` per field, each building a bit set by stepping through at
// most 64 values.
//
// Day matching follows the classic rule: a day matches when its month is in `months` and,
// if neither day field begins with "*", when its day of month OR its weekday is in its set;
// if either begins with "*" (so also "*/2"), only when both are. A day-of-week of 7 is
// Sunday, like 0.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/result.hpp"

namespace vok_core::schedule {

struct Cron {
  std::uint64_t minutes = 0;        // bit n: minute n, 0 to 59
  std::uint32_t hours = 0;          // bit n: hour n, 0 to 23
  std::uint32_t days_of_month = 0;  // bit n: day n, 1 to 31
  std::uint16_t months = 0;         // bit n: month n, 1 to 12
  std::uint8_t weekdays = 0;        // bit n: weekday n, Sunday 0 to Saturday 6
  bool days_of_month_star = false;  // the day-of-month text begins with "*"
  bool weekdays_star = false;       // the day-of-week text begins with "*"

  friend bool operator==(const Cron&, const Cron&) = default;

  // The expression of `text` (fields separated by runs of white space), or the message of
  // the first field that fails: "`{text}` needs 5 fields: …" or "`{field}`: {detail}".
  static Expected<Cron, std::string> parse(std::string_view text);

  // The (hour, minute) pairs the expression fires at on a matching day, by hour then minute.
  std::vector<std::pair<unsigned, unsigned>> times() const;
  // Whether a calendar day matches (month 1 to 12, day 1 to 31, weekday Sunday 0).
  bool matches(unsigned month, unsigned day, unsigned weekday) const;
  // The expression in words ("on weekdays at 08:30"); none when it is too irregular to word.
  std::optional<std::string> describe() const;
};

namespace cron {

// The bit set of one field's text between `lowest` and `highest`, with the field's names
// (months or weekdays, each worth its index plus `lowest`; empty: none), or the message
// "`{text}`: {detail}". The field of 0 to 7 is the day of the week: a range may wrap past its
// end (fri-mon), and 7 and above stand for the days from Sunday on.
Expected<std::uint64_t, std::string> field(std::string_view text, unsigned lowest, unsigned highest,
                                           std::span<const std::string_view> names);
// "a", "a and b", "a, b and c".
std::string join_and(std::span<const std::string> parts);
// 1st, 2nd, 3rd, 4th, 11th, 12th, 13th, 21st …
std::string ordinal(unsigned n);

}  // namespace cron
}  // namespace vok_core::schedule
