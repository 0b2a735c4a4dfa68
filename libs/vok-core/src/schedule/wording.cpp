// How a rule and its times read to a person (see when.hpp): the rule in words, and short
// labels of instants in a zone.
#include <array>

#include <fmt/format.h>

#include "vok_core/schedule/cron.hpp"
#include "vok_core/schedule/when.hpp"

namespace vok_core::schedule {

namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kShortMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Instants within six days of now get the weekday and time only.
constexpr std::int64_t kNearMs = 518'400'000;

// Division in C++ rounds toward zero, which would put instants just before 1970 on the wrong day:
// -1 / 86400 is 0, while this gives -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::string interval_words(std::uint32_t n, bool once) {
  // Takes the largest unit that divides evenly: 2880 is 2 days, 120 is 2 hours, 90 stays 90
  // minutes. Days come first, since a multiple of 1440 is also one of 60.
  const auto [count, unit] = n % 1440 == 0 ? std::pair(n / 1440, "day")
                             : n % 60 == 0 ? std::pair(n / 60, "hour")
                                           : std::pair(n, "minute");
  if (once) {
    return count == 1 ? fmt::format("once, in 1 {}", unit)
                      : fmt::format("once, in {} {}s", count, unit);
  }
  return count == 1 ? fmt::format("every {}", unit) : fmt::format("every {} {}s", count, unit);
}

// The result has to fit after both "every" and "on the next", hence the singular forms. An empty
// list means every day.
std::string day_phrase(const std::vector<std::string>& days) {
  if (days.empty()) return "day";
  if (days.size() == 1) return std::string(full_day(days[0]));
  if (days.size() == 2 &&
      ((days[0] == "sat" && days[1] == "sun") || (days[0] == "sun" && days[1] == "sat")))
    return "weekend day";
  // Matches this order alone, which is the one normalized() writes.
  if (days == std::vector<std::string>{"mon", "tue", "wed", "thu", "fri"}) return "weekday";
  std::string out;
  for (const std::string& d : days) {
    if (!out.empty()) out += ", ";
    out += full_day(d);
  }
  return out;
}

// The zone's IANA name as rules and people say it (the computer's UTC is "UTC").
std::optional<std::string> iana_name(const time::Zone& zone) {
  // system_zone() does not read now_ms, so 0 does here.
  return system_zone(Calendar{.now_ms = 0, .local = zone});
}

}  // namespace

// Does not validate: the first field set decides, in the order every_minutes, cron, then at with
// its date or days.
std::string When::describe() const {
  if (every_minutes) return interval_words(*every_minutes, once);
  if (cron) {
    std::string words = fmt::format("on the times `{}` gives", *cron);
    // The generic sentence stays when the cron text does not parse or has no description of its
    // own.
    if (const auto parsed = Cron::parse(*cron))
      if (auto described = parsed->describe()) words = std::move(*described);
    return once ? "once, " + words : words;
  }
  const std::string t = at.value_or("");
  // A date that cannot be parsed falls through to the wording by days.
  if (date) {
    if (const auto d = time::parse_iso_date(*date))
      return fmt::format("once on {} {} {} at {}", d->day, kShortMonths[d->month - 1], d->year, t);
  }
  const std::string phrase = day_phrase(days);
  if (once)
    return days.empty() ? fmt::format("once at {}", t)
                        : fmt::format("once, on the next {} at {}", phrase, t);
  return fmt::format("every {} at {}", phrase, t);
}

std::string label_in(std::int64_t instant_ms, const time::Zone& zone, std::int64_t now_ms) {
  // An empty result means the instant is out of range; label() checks for it before adding a zone.
  if (instant_ms < kFirstInstantMs || instant_ms > kLastInstantMs) return {};
  const std::int64_t now = std::max<std::int64_t>(0, now_ms);
  const std::int64_t local = zone.local_of(floor_div(instant_ms, 1000));
  const std::int64_t day = floor_div(local, 86'400);
  // Always 0 to 86399, also before 1970, because the day was rounded down.
  const std::int64_t seconds_of_day = local - day * 86'400;
  const time::CivilDate date = time::civil_from_days(day);
  // Day 0, 1970-01-01, was a Thursday: (0 + 11) % 7 is 4. day % 7 can be as low as -6, and adding
  // 11 rather than 4 keeps the index positive; day -1 gives 10 % 7 = 3, Wednesday.
  const auto weekday = kShortDays[std::size_t((day % 7 + 11) % 7)];
  const auto hour = seconds_of_day / 3600;
  const auto minute = seconds_of_day / 60 % 60;
  // Past and future instants are treated alike.
  const std::int64_t distance = instant_ms > now ? instant_ms - now : now - instant_ms;
  if (distance <= kNearMs) return fmt::format("{} {:02}:{:02}", weekday, hour, minute);
  return fmt::format("{} {} {} {:02}:{:02}", weekday, date.day, kShortMonths[date.month - 1], hour,
                     minute);
}

std::string When::label(std::int64_t instant_ms, const Calendar& calendar) const {
  const time::Zone z = zone(calendar);
  std::string out = label_in(instant_ms, z, calendar.now_ms);
  if (!tz || out.empty()) return out;
  // The zone is named only if it differs from the computer's. Both names go through iana_name(),
  // so a rule in UTC on a computer set to Etc/UTC gets no suffix.
  if (iana_name(z) == iana_name(calendar.local_zone())) return out;
  // Asked for the instant itself, as the abbreviation can change with daylight saving time.
  return out + " " + z.abbreviation_at(floor_div(instant_ms, 1000));
}

std::string local_label(std::int64_t instant_ms, const Calendar& calendar) {
  return label_in(instant_ms, calendar.local_zone(), calendar.now_ms);
}

}  // namespace vok_core::schedule
