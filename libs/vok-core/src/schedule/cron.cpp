// Cron parsing, matching and wording (see cron.hpp).
#include "vok_core/schedule/cron.hpp"

#include <array>
#include <bit>
#include <limits>

#include <fmt/format.h>

#include "vok_core/text/unicode.hpp"

namespace vok_core::schedule {

namespace {

// Lower case because value_of lowers its input before comparing. The index plus the field's lowest
// value gives the number: "jan" is 0 + 1 = 1, and in the next table "sun" is 0 + 0 = 0.
constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"sun", "mon", "tue", "wed",
                                                           "thu", "fri", "sat"};
// Used for wording only. Months count from 1 and are looked up with m - 1, whereas weekdays index
// their table directly.
constexpr std::array<std::string_view, 12> kFullMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kFullWeekdays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// An optional "+" and decimal digits that fit in 32 bits.
std::optional<std::uint32_t> plain_number(std::string_view s) {
  // One plus sign is dropped, so "+5" is 5; a lone "+" then fails as empty and "++5" fails at the
  // second sign.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps v within 32 bits before the next multiplication, so even a
    // very long run of digits cannot overflow the 64-bit value.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// One value of a field: a name (not range-tested) or a number within the field's range. A
// text of three letters or more names the first month or weekday whose three letters it begins
// with, in any case ("jan", "January", "sept", "tues").
Expected<unsigned, std::string> value_of(std::string_view raw, unsigned lowest, unsigned highest,
                                         std::span<const std::string_view> names) {
  const std::string v = text::to_lower(text::trim_white_space(raw));
  // Fields without names pass an empty span, so "jan" in the minute field falls through to the
  // number parser and is refused.
  if (!names.empty() && v.size() >= 3) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (v.starts_with(names[i])) return unsigned(i) + lowest;
  }
  const auto n = plain_number(v);
  if (!n) return std::unexpected(std::string("not a number"));
  if (*n < lowest || *n > highest)
    return std::unexpected(fmt::format("must be {}-{}", lowest, highest));
  return unsigned(*n);
}

// The bits of one comma-separated item, or the detail of its failure.
Expected<std::uint64_t, std::string> item_bits(std::string_view item, unsigned lowest,
                                               unsigned highest,
                                               std::span<const std::string_view> names,
                                               bool weekday) {
  std::uint32_t step = 1;
  std::string_view range = item;
  // The split is at the first slash, so "1/2/3" has the step "2/3", which is refused as not a
  // number.
  if (const auto slash = item.find('/'); slash != std::string_view::npos) {
    const auto s = plain_number(item.substr(slash + 1));
    if (!s) return std::unexpected(std::string("the step is not a number"));
    if (*s == 0) return std::unexpected(std::string("the step must be at least 1"));
    step = *s;
    range = item.substr(0, slash);
  }
  unsigned low = 0, high = 0;
  if (range == "*") {
    low = lowest;
    high = highest;
  } else if (const auto dash = range.find('-'); dash != std::string_view::npos) {
    low = VOK_TRY(value_of(range.substr(0, dash), lowest, highest, names));
    high = VOK_TRY(value_of(range.substr(dash + 1), lowest, highest, names));
  } else {
    low = VOK_TRY(value_of(range, lowest, highest, names));
    // A single value with a step runs to the top of the field: "5/15" in the minutes means 5, 20,
    // 35 and 50. With a step of 1, or none, it stays a single value.
    high = step > 1 ? highest : low;
  }
  // fri-mon is 5 to 1, which becomes 5 to 8 here; the loop below maps 8 back to 1 and leaves 7 as
  // Sunday's second number, which parse folds into 0.
  if (weekday && high < low) high += 7;  // fri-mon runs over the end of the week
  if (low > high) return std::unexpected(std::string("a range must go from low to high"));
  std::uint64_t bits = 0;
  // The 64-bit counter matters: a step may be as large as 4294967295, and a 32-bit sum would wrap
  // round instead of passing high and ending the loop.
  for (std::uint64_t v = low; v <= high; v += step) {
    const std::uint64_t bit = weekday && v > 7 ? v - 7 : v;
    bits |= std::uint64_t{1} << bit;
  }
  return bits;
}

std::string two(unsigned n) {
  return fmt::format("{:02}", n);
}

// Set bits in ascending order.
std::vector<unsigned> members(std::uint64_t bits) {
  std::vector<unsigned> out;
  while (bits != 0) {
    out.push_back(unsigned(std::countr_zero(bits)));
    // Clears the lowest set bit, so the loop runs once per member and not once per bit position.
    bits &= bits - 1;
  }
  return out;
}

// The common spacing of ascending values; a single value counts as spaced by 60, none as
// unevenly spaced.
std::optional<unsigned> spacing(const std::vector<unsigned>& v) {
  if (v.empty()) return std::nullopt;
  // The 60 lets a single minute pass the spacing test in time_phrase, which then words it
  // separately; a single hour is turned away there by its count.
  if (v.size() == 1) return 60;
  const unsigned d = v[1] - v[0];
  for (std::size_t i = 2; i < v.size(); ++i)
    if (v[i] - v[i - 1] != d) return std::nullopt;
  return d;
}

// Tries a list of clock times first, then an "every ..." phrase. None means that no wording here
// fits, and describe then gives none as well.
std::optional<std::string> time_phrase(const Cron& c) {
  const auto t = c.times();
  // The limit applies to hours times minutes: `0,30 9,17 * * *` makes four times and is listed in
  // full, while a third hour would make six and go on to the interval wording.
  if (!t.empty() && t.size() <= 4) {
    std::vector<std::string> at;
    for (const auto& [h, m] : t) at.push_back(two(h) + ":" + two(m));
    return "at " + cron::join_and(at);
  }
  const auto minutes = members(c.minutes);
  const auto hours = members(c.hours);
  const auto m_spacing = spacing(minutes);
  if (!m_spacing) return std::nullopt;
  if (hours.size() == 24) {
    if (minutes.size() == 1) {
      if (minutes[0] == 0) return std::string("every hour");
      return std::nullopt;
    }
    // A step of 1 gets no phrase, nor do minutes that start after 0, since "every 15 minutes"
    // would hide the shift.
    if (*m_spacing >= 2 && minutes[0] == 0) return fmt::format("every {} minutes", *m_spacing);
    return std::nullopt;
  }
  const auto h_spacing = spacing(hours);
  if (!h_spacing || hours.size() < 2) return std::nullopt;
  std::string base;
  if (minutes.size() == 1) {
    base = *h_spacing == 1 ? fmt::format("every hour at :{}", two(minutes[0]))
                           : fmt::format("every {} hours at :{}", *h_spacing, two(minutes[0]));
  } else {
    if (*m_spacing < 2 || *h_spacing != 1 || minutes[0] != 0) return std::nullopt;
    base = fmt::format("every {} minutes", *m_spacing);
  }
  return fmt::format("{} from {}:{} to {}:{}", base, two(hours.front()), two(minutes.front()),
                     two(hours.back()), two(minutes.back()));
}

}  // namespace

namespace cron {

// Joins the bits of the comma-separated items, so duplicates and overlaps merge. An empty item, as
// in "1,,2" or after a trailing comma, fails as not a number, and the error quotes the whole
// field.
Expected<std::uint64_t, std::string> field(std::string_view text, unsigned lowest, unsigned highest,
                                           std::span<const std::string_view> names) {
  const bool weekday = lowest == 0 && highest == 7;  // the day-of-week field wraps
  std::uint64_t bits = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const auto item_set = item_bits(item, lowest, highest, names, weekday);
    if (!item_set) return std::unexpected(fmt::format("`{}`: {}", text, item_set.error()));
    bits |= *item_set;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return bits;
}

// Two parts give "a and b", three give "a, b and c".
std::string join_and(std::span<const std::string> parts) {
  if (parts.empty()) return {};
  std::string out = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) {
    out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

std::string ordinal(unsigned n) {
  const unsigned last_two = n % 100;
  const char* suffix = "th";
  // 11, 12 and 13 keep "th" whatever their last digit, while 21 gives "21st".
  if (last_two < 11 || last_two > 13) {
    switch (n % 10) {
      case 1:
        suffix = "st";
        break;
      case 2:
        suffix = "nd";
        break;
      case 3:
        suffix = "rd";
        break;
      default:
        break;
    }
  }
  return fmt::format("{}{}", n, suffix);
}

}  // namespace cron

// Fields are read from left to right and the first failure is returned. The narrowing casts lose
// nothing, because the field bounds keep the highest bit at 23 for hours, 31 for days and 12 for
// months.
Expected<Cron, std::string> Cron::parse(std::string_view text) {
  const auto parts = text::split_white_space(text);
  if (parts.size() != 5)
    return std::unexpected(fmt::format(
        "`{}` needs 5 fields: minute hour day-of-month month day-of-week, e.g. `0 9 1 * *`", text));
  Cron c;
  c.minutes = VOK_TRY(cron::field(parts[0], 0, 59, {}));
  c.hours = static_cast<std::uint32_t>(VOK_TRY(cron::field(parts[1], 0, 23, {})));
  c.days_of_month = static_cast<std::uint32_t>(VOK_TRY(cron::field(parts[2], 1, 31, {})));
  c.months = static_cast<std::uint16_t>(VOK_TRY(cron::field(parts[3], 1, 12, kMonthNames)));
  std::uint64_t weekdays = VOK_TRY(cron::field(parts[4], 0, 7, kWeekdayNames));
  // Sunday may be written 0 or 7; bit 7 moves to bit 0 so that matches and describe see one Sunday
  // and the set fits in eight bits.
  if (weekdays & (std::uint64_t{1} << 7)) weekdays = (weekdays & ~(std::uint64_t{1} << 7)) | 1;
  c.weekdays = static_cast<std::uint8_t>(weekdays);
  // Taken from the text and not from the bits: "1-31" sets the same bits as "*" but does not count
  // as a star, which changes how matches combines the two day fields.
  c.days_of_month_star = parts[2].starts_with('*');
  c.weekdays_star = parts[4].starts_with('*');
  return c;
}

// Hours in the outer loop and ascending members make the times rise through the day;
// When::next_after depends on that when it returns the first one past its instant.
std::vector<std::pair<unsigned, unsigned>> Cron::times() const {
  std::vector<std::pair<unsigned, unsigned>> out;
  const auto minute_list = members(minutes);
  for (const unsigned h : members(hours))
    for (const unsigned m : minute_list) out.emplace_back(h, m);
  return out;
}

// Tests the date alone, with months from 1 and Sunday as 0; the time of day comes from times.
bool Cron::matches(unsigned month, unsigned day, unsigned weekday) const {
  if (!(months >> month & 1u)) return false;
  const bool by_day = days_of_month >> day & 1u;
  const bool by_weekday = weekdays >> weekday & 1u;
  // With a star in either field both must hold, so a plain "*" leaves the decision to the other
  // one. Without a star either is enough: `0 9 1 * mon` fires on the 1st and also on every Monday.
  if (days_of_month_star || weekdays_star) return by_day && by_weekday;
  return by_day || by_weekday;
}

std::optional<std::string> Cron::describe() const {
  const auto time = time_phrase(*this);
  if (!time) return std::nullopt;

  std::vector<std::string> day_phrases;
  if (!days_of_month_star) {
    std::vector<std::string> days;
    for (const unsigned d : members(days_of_month)) days.push_back(cron::ordinal(d));
    day_phrases.push_back("on the " + cron::join_and(days));
  }
  if (!weekdays_star) {
    const auto days = members(weekdays);
    std::string that;
    // Comparing the ascending members makes the spelling irrelevant: "sat,sun", "0,6" and "6-7"
    // all read as weekends.
    if (days == std::vector<unsigned>{0, 6}) {
      that = "weekends";
    } else if (days == std::vector<unsigned>{1, 2, 3, 4, 5}) {
      that = "weekdays";
    } else {
      std::vector<std::string> names;
      for (const unsigned d : days) names.emplace_back(kFullWeekdays[d]);
      that = cron::join_and(names);
    }
    day_phrases.push_back("on " + that);
  }

  std::string in_months;
  std::string each_month;
  // 0x1FFE is bits 1 to 12, every month. Only then is " of each month" added, and only if days of
  // the month are given.
  if ((months & 0x1FFEu) == 0x1FFEu) {
    if (!days_of_month_star) each_month = " of each month";
  } else {
    std::vector<std::string> names;
    for (const unsigned m : members(months)) names.emplace_back(kFullMonths[m - 1]);
    in_months = " in " + cron::join_and(names);
  }

  std::string day;
  if (!day_phrases.empty()) {
    for (std::size_t i = 0; i < day_phrases.size(); ++i) {
      // The "or" mirrors matches, where two restricted day fields are alternatives.
      if (i) day += " or ";
      day += day_phrases[i];
    }
    day += each_month;
  } else {
    // "every 15 minutes" stands alone when neither day nor month narrows it; "at 09:00" still
    // needs "every day" in front.
    if (time->starts_with("every") && in_months.empty()) return *time;
    day = "every day";
  }
  return day + in_months + " " + *time;
}

}  // namespace vok_core::schedule
