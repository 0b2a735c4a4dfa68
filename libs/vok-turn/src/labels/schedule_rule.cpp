// The schedule rule's reading, normalising and words (see schedule_rule.hpp).
#include "schedule_rule.hpp"

#include <array>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <date/tz.h>
#include <fmt/format.h>

#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"

namespace vok_turn::labels::schedule_rule {

namespace {

using vok_core::json::Value;

// Turns a call input into an English phrase for a schedule, in three steps. `read` checks the JSON
// types and fills this struct, `normalized` refuses contradictory rules and rewrites the fields in
// one form, and `describe` picks the wording. A failure in either of the first two steps makes
// `words` return an empty string. `describe` reports no errors and relies on `normalized` having
// run first: it expects a padded time, a checked date and three-letter day names in Sunday-first
// order.
struct When {
  std::optional<std::uint32_t> every_minutes;
  std::optional<std::string> at;
  std::vector<std::string> days;
  std::optional<std::string> date;
  std::optional<std::string> cron;
  std::optional<std::string> tz;
  bool once = false;
};

// The index is the weekday number used by `day_set` and `full_day`, so this table and `kFullDays`
// must keep the same order. Entries stay lower-case because `day_set` compares them with lowered
// text.
constexpr std::array<std::string_view, 7> kDayNames = {"sun", "mon", "tue", "wed",
                                                       "thu", "fri", "sat"};
constexpr std::array<std::string_view, 7> kFullDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::uint32_t kMinimumMinutes = 5;

// The rule in the input's keys; none when a key holds a value of the wrong type.
std::optional<When> read(const Value& input) {
  When w;
  // An input that is not an object gives an empty rule here, not a failure; `normalized` then
  // refuses it because no kind of schedule is set.
  if (!input.is_object()) return w;
  // Returns false only for a value of the wrong type. A missing or null key returns true and
  // leaves `out` unset.
  const auto text = [&](const char* key, std::optional<std::string>& out) {
    const auto it = input.find(key);
    if (it == input.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("at", w.at) || !text("date", w.date) || !text("cron", w.cron) || !text("tz", w.tz))
    return std::nullopt;
  if (const auto it = input.find("every_minutes"); it != input.end() && !it->is_null()) {
    // A whole number written without a fraction (a parsed text holds it as unsigned, a value
    // built in code as signed).
    if (!it->is_number_integer()) return std::nullopt;
    // Negative numbers are refused before the unsigned read below, which would wrap them to huge
    // values.
    if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
    // The range is tested in 64 bits before the cast narrows the number; otherwise 4294967296
    // would become 0.
    if (it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    w.every_minutes = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  // An explicit null is refused for `days` and for `once`, while the keys read above treat null as
  // absent.
  if (const auto it = input.find("days"); it != input.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const Value& d : *it) {
      if (!d.is_string()) return std::nullopt;
      w.days.push_back(d.get<std::string>());
    }
  }
  if (const auto it = input.find("once"); it != input.end()) {
    if (!it->is_boolean()) return std::nullopt;
    w.once = it->get<bool>();
  }
  return w;
}

// Accepts outer white space and one leading plus, so " +07 " gives 7. Nothing left after trimming,
// or any other character, gives none.
std::optional<std::uint32_t> unsigned_part(std::string_view part) {
  part = vok_core::text::trim_white_space(part);
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps `value` small enough that the next multiplication cannot
    // overflow 64 bits, however long the text is.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Splits at the first colon, so "7:5" gives 7 and 5, while "07:30:00" fails because its minute
// part still holds a colon. "24:00" is out of range.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_at(std::string_view text) {
  const std::string_view t = vok_core::text::trim_white_space(text);
  const auto colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hour = unsigned_part(t.substr(0, colon));
  const auto minute = unsigned_part(t.substr(colon + 1));
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  return std::pair(*hour, *minute);
}

struct Date {
  int year;
  unsigned month, day;
};

std::optional<Date> parse_date(std::string_view text) {
  // The length test must come first, since it keeps the fixed indexes here and below inside the
  // text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  const auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const date::year_month_day ymd{date::year{num(0, 4)},
                                 date::month{static_cast<unsigned>(num(5, 2))},
                                 date::day{static_cast<unsigned>(num(8, 2))}};
  // Digits in the right places are not enough: 2023-02-29 gets this far and is refused by the
  // calendar check.
  if (!ymd.ok()) return std::nullopt;
  return Date{num(0, 4), static_cast<unsigned>(num(5, 2)), static_cast<unsigned>(num(8, 2))};
}

// The weekday numbers (Sunday 0) an entry of `days` names; none when it names none.
std::optional<std::vector<int>> day_set(std::string_view entry) {
  const std::string e = vok_core::text::to_lower(vok_core::text::trim_white_space(entry));
  if (e == "daily" || e == "everyday" || e == "every day") return std::vector{0, 1, 2, 3, 4, 5, 6};
  if (e == "weekdays" || e == "weekday") return std::vector{1, 2, 3, 4, 5};
  if (e == "weekends" || e == "weekend") return std::vector{6, 0};
  // Only the first three letters decide, so "tues" and "Tuesday" both give 2.
  for (int d = 0; d < 7; ++d)
    if (e.starts_with(kDayNames[static_cast<std::size_t>(d)])) return std::vector{d};
  return std::nullopt;
}

// Works on its own copy of the rule. Blank zone, cron and date texts are dropped first, so that
// the checks after them see those fields as absent.
std::optional<When> normalized(When w) {
  if (w.tz) {
    const std::string_view tz = vok_core::text::trim_white_space(*w.tz);
    if (tz.empty()) {
      w.tz.reset();
    } else {
      // `locate_zone` throws for a name it cannot find; the catch turns that into a refused rule,
      // so the exception does not reach the caller of `words`.
      try {
        w.tz = std::string(date::locate_zone(tz)->name());
      } catch (const std::exception&) {
        return std::nullopt;  // not a time zone the database knows
      }
    }
  }
  if (w.cron) {
    std::string collapsed;
    for (const auto field : vok_core::text::split_white_space(*w.cron)) {
      if (!collapsed.empty()) collapsed += ' ';
      collapsed += field;
    }
    if (collapsed.empty())
      w.cron.reset();
    else
      w.cron = std::move(collapsed);
  }
  if (w.date) {
    const std::string_view d = vok_core::text::trim_white_space(*w.date);
    if (d.empty())
      w.date.reset();
    else
      w.date = std::string(d);
  }
  // Exactly one of interval, time of day and cron must be set. A blank cron no longer counts here,
  // but a blank `at` does and then fails in `parse_at`.
  const int kinds =
      int(w.every_minutes.has_value()) + int(w.at.has_value()) + int(w.cron.has_value());
  if (kinds != 1) return std::nullopt;
  if (w.date && !w.at) return std::nullopt;
  if (!w.days.empty() && !w.at) return std::nullopt;
  if (w.every_minutes && *w.every_minutes < kMinimumMinutes) return std::nullopt;
  if (w.at) {
    const auto at = parse_at(*w.at);
    if (!at) return std::nullopt;
    // Pads both parts, so "7:5" becomes "07:05".
    w.at = ::fmt::format("{:02}:{:02}", at->first, at->second);
    if (w.date) {
      const auto d = parse_date(*w.date);
      if (!d || !w.days.empty()) return std::nullopt;
      w.date = ::fmt::format("{:04}-{:02}-{:02}", d->year, d->month, d->day);
      // A dated rule can fire on one day only, so `once` is set whatever the input said.
      w.once = true;
    }
    // The set removes duplicates and sorts by weekday number: "sat" with "weekends" gives 0 and 6,
    // stored as "sun", "sat".
    std::set<int> set;
    for (const auto& entry : w.days) {
      const auto days = day_set(entry);
      if (!days) return std::nullopt;
      set.insert(days->begin(), days->end());
    }
    w.days.clear();
    // All seven days are stored as an empty list, the same form as a rule without days, so
    // `describe` says "every day" for both.
    if (set.size() < 7)
      for (const int d : set) w.days.emplace_back(kDayNames[static_cast<std::size_t>(d)]);
  }
  if (w.cron && vok_core::text::split_white_space(*w.cron).size() != 5) return std::nullopt;
  return w;
}

// The loop starts at 1 because Sunday is the fallback result.
std::string_view full_day(std::string_view abbreviation) {
  for (std::size_t d = 1; d < 7; ++d)
    if (abbreviation == kDayNames[d]) return kFullDays[d];
  return "Sunday";
}

std::string describe(const When& w) {
  if (w.every_minutes) {
    const std::uint32_t n = *w.every_minutes;
    // Picks the largest unit that divides the interval evenly: 2880 gives 2 days, 120 gives 2
    // hours and 90 stays 90 minutes.
    const auto [count, unit] = n % 1440 == 0 ? std::pair(n / 1440, "day")
                               : n % 60 == 0 ? std::pair(n / 60, "hour")
                                             : std::pair(n, "minute");
    const std::string phrase =
        count == 1 ? ::fmt::format("1 {}", unit) : ::fmt::format("{} {}s", count, unit);
    if (w.once) return ::fmt::format("once, in {}", phrase);
    // A count of one drops its number here, giving "every hour", whereas the `once` form above
    // keeps it: "once, in 1 hour".
    return ::fmt::format("every {}", count == 1 ? std::string(unit) : phrase);
  }
  if (w.cron) {
    const std::string words = ::fmt::format("on the times `{}` gives", *w.cron);
    return w.once ? "once, " + words : words;
  }
  const std::string t = w.at.value_or("");
  if (w.date) {
    if (const auto d = parse_date(*w.date))
      return ::fmt::format("once on {} {} {} at {}", d->day, kMonths[d->month - 1], d->year, t);
  }
  std::string phrase;
  if (w.days.empty()) {
    phrase = "day";
  } else if (w.days.size() == 1) {
    phrase = full_day(w.days[0]);
  } else if (w.days.size() == 2 && ((w.days[0] == "sat" && w.days[1] == "sun") ||
                                    (w.days[0] == "sun" && w.days[1] == "sat"))) {
    // This comparison depends on order, and holds because `normalized` stores the days by
    // ascending weekday number.
    phrase = "weekend day";
  } else if (w.days == std::vector<std::string>{"mon", "tue", "wed", "thu", "fri"}) {
    phrase = "weekday";
  } else {
    for (const auto& d : w.days) {
      if (!phrase.empty()) phrase += ", ";
      phrase += full_day(d);
    }
  }
  if (w.once)
    return w.days.empty() ? ::fmt::format("once at {}", t)
                          : ::fmt::format("once, on the next {} at {}", phrase, t);
  return ::fmt::format("every {} at {}", phrase, t);
}

}  // namespace

std::string words(const Value& input) {
  const auto rule = read(input);
  if (!rule) return {};
  const auto normal = normalized(*rule);
  if (!normal) return {};
  std::string out = describe(*normal);
  if (normal->tz) out += ::fmt::format(" ({})", *normal->tz);
  return out;
}

}  // namespace vok_turn::labels::schedule_rule
