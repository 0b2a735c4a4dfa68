// When a rule fires next (see when.hpp). Intervals add their minutes to the instant; the
// other rules try local civil dates in the rule's zone, from the local date of the instant
// on: nine dates for a time of day (a week and a little, so a weekly rule always finds its
// day), 1830 for a cron rule (five years, so 29 February is found). A local time that the
// zone skips or doubles is read with the offset before the change (Zone::instant_of).
#include <limits>
#include <set>

#include "vok_core/schedule/cron.hpp"
#include "vok_core/schedule/when.hpp"

namespace vok_core::schedule {

namespace {

constexpr std::int64_t kDaySeconds = 86'400;
constexpr int kTimeOfDayDates = 9;
constexpr int kCronDates = 1830;

bool supported(std::int64_t ms) {
  return ms >= kFirstInstantMs && ms <= kLastInstantMs;
}

// Floor division of milliseconds into seconds.
std::int64_t floor_seconds(std::int64_t ms) {
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

// Sunday 0 of a day counted from 1970-01-01, a Thursday.
unsigned weekday_of(std::int64_t day) {
  return unsigned((day % 7 + 11) % 7);
}

std::int64_t floor_days(std::int64_t seconds) {
  return seconds >= 0 ? seconds / kDaySeconds : -((-seconds + kDaySeconds - 1) / kDaySeconds);
}

// The instant, in milliseconds, of a time of day on a local day; none outside the
// supported instants.
std::optional<std::int64_t> candidate(const time::Zone& zone, std::int64_t day,
                                      unsigned minute_of_day) {
  const std::int64_t local = day * kDaySeconds + std::int64_t{minute_of_day} * 60;
  const std::int64_t ms = zone.instant_of(local) * 1000;
  if (!supported(ms)) return std::nullopt;
  return ms;
}

}  // namespace

std::optional<std::int64_t> When::next_after(std::int64_t after, const Calendar& calendar) const {
  if (every_minutes) {
    const std::int64_t step = std::int64_t{*every_minutes} * 60'000;
    if (after > std::numeric_limits<std::int64_t>::max() - step) return std::nullopt;
    return after + step;
  }
  if (!supported(after)) return std::nullopt;
  const time::Zone z = zone(calendar);
  const std::int64_t today = floor_days(z.local_of(floor_seconds(after)));

  if (cron) {
    const auto parsed = Cron::parse(*cron);
    if (!parsed) return std::nullopt;
    std::vector<unsigned> minutes_of_day;
    for (const auto& [h, m] : parsed->times()) minutes_of_day.push_back(h * 60 + m);
    if (minutes_of_day.empty()) return std::nullopt;
    for (int i = 0; i < kCronDates; ++i) {
      const std::int64_t day = today + i;
      const time::CivilDate date = time::civil_from_days(day);
      if (date.year > 9999) return std::nullopt;
      if (!parsed->matches(date.month, date.day, weekday_of(day))) continue;
      if (const auto offset = z.steady_offset(day * kDaySeconds)) {
        // One offset all day: instants rise with the local time, so the first time of day
        // past `after` can be found without asking the zone again.
        const std::int64_t base = (day * kDaySeconds - *offset) * 1000;
        for (const unsigned m : minutes_of_day) {
          const std::int64_t ms = base + std::int64_t{m} * 60'000;
          if (ms > after) return supported(ms) ? std::optional(ms) : std::nullopt;
        }
        continue;
      }
      for (const unsigned m : minutes_of_day) {
        const auto ms = candidate(z, day, m);
        if (ms && *ms > after) return ms;
      }
    }
    return std::nullopt;
  }

  if (!at) return std::nullopt;
  const auto time_of_day = parse_at(*at);
  if (!time_of_day) return std::nullopt;
  const unsigned minute_of_day = time_of_day->first * 60 + time_of_day->second;

  if (date) {
    const auto d = time::parse_iso_date(*date);
    if (!d) return std::nullopt;
    const auto ms = candidate(z, time::days_from_civil(*d), minute_of_day);
    if (ms && *ms > after) return ms;
    return std::nullopt;
  }

  std::set<unsigned> weekdays;
  if (days.empty()) {
    weekdays = {0, 1, 2, 3, 4, 5, 6};
  } else {
    for (const std::string& entry : days)
      if (const auto set = day_set(entry)) weekdays.insert(set->begin(), set->end());
  }
  for (int i = 0; i < kTimeOfDayDates; ++i) {
    const std::int64_t day = today + i;
    if (!weekdays.contains(weekday_of(day))) continue;
    const auto ms = candidate(z, day, minute_of_day);
    if (ms && *ms > after) return ms;
  }
  return std::nullopt;
}

}  // namespace vok_core::schedule
