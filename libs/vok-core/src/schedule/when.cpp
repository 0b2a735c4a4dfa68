// The rule's JSON form, its normalisation and the readings of its text fields (see
// when.hpp). Normalisation is the one place where the syntax of `at`, `days`, `date`, `cron`
// and `tz` and the combination of fields are judged; its messages, in the order they are
// tested, are the texts the person (or the model) reads.
#include "vok_core/schedule/when.hpp"

#include <array>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "vok_core/json/record.hpp"
#include "vok_core/schedule/cron.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/time/date_time.hpp"

namespace vok_core::schedule {

namespace json = vok_core::json;

namespace {

// The index is the weekday number used throughout: day_set() returns it and normalized() turns it
// back into a name. Sunday must stay 0, and the order must match kFullDays.
constexpr std::array<std::string_view, 7> kDayNames = {"sun", "mon", "tue", "wed",
                                                       "thu", "fri", "sat"};
constexpr std::array<std::string_view, 7> kFullDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

constexpr auto kIfMissed =
    json::vocabulary<IfMissed>({{"once", IfMissed::once}, {"skip", IfMissed::skip}});

// Every field is optional here, so a senseless combination of fields is not caught by this table;
// normalized() is what refuses it.
constexpr auto kWhen = json::record<When>(
    "struct When", json::field("every_minutes", &When::every_minutes).optional(),
    json::field("at", &When::at).optional(), json::field("days", &When::days).optional(),
    json::field("date", &When::date).optional(), json::field("cron", &When::cron).optional(),
    json::field("tz", &When::tz).optional(), json::field("once", &When::once).optional());

// An optional "+" and decimal digits, trimmed, that fit in 32 bits.
std::optional<std::uint32_t> unsigned_part(std::string_view part) {
  part = text::trim_white_space(part);
  // One sign at most: in `++5` the second plus fails the digit test below, and a lone `+` is
  // refused as empty.
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so v is at most 4294967295 before the next multiplication and the
    // 64-bit sum cannot wrap, however long the text is. 4294967296 is refused at its last digit.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// The cron check of a repeating rule: no two of its next 50 occurrences closer than five
// minutes, and at least one occurrence to come.
Expected<void, std::string> check_cron_frequency(const When& w, const Calendar& calendar) {
  std::optional<std::int64_t> previous = w.next_after(calendar.now_ms, calendar);
  if (!previous) return std::unexpected(fmt::format("`{}` never runs", *w.cron));
  // A rule that runs once has no second occurrence, so spacing does not matter; it only had to
  // have a first one.
  if (w.once) return {};
  // With the occurrence found above, 49 more make 50, which gives 49 gaps to measure.
  for (int i = 0; i < 49; ++i) {
    const auto next = w.next_after(*previous, calendar);
    // A schedule that runs out before 50 occurrences is accepted as long as the gaps seen so far
    // were wide enough.
    if (!next) break;
    if (*next - *previous < std::int64_t{kMinimumMinutes} * 60'000)
      return std::unexpected(
          fmt::format("`{}` runs more often than every {} minutes", *w.cron, kMinimumMinutes));
    previous = next;
  }
  return {};
}

}  // namespace

VOK_JSON_CODEC_FROM(IfMissed, kIfMissed)
VOK_JSON_CODEC_FROM(When, kWhen)

Calendar Calendar::system() {
  // A clock set before 1970 counts as 0, so now_ms is never negative here.
  return {.now_ms = std::max<std::int64_t>(0, time::now_unix_ms()), .local = time::Zone::current()};
}

When When::in_zone(std::string zone) const& {
  When w = *this;
  w.tz = std::move(zone);
  return w;
}

// Called on a temporary: changes that object and moves it out, which spares the copy of its
// strings and days that the const& overload makes.
When When::in_zone(std::string zone) && {
  tz = std::move(zone);
  return std::move(*this);
}

// A name that cannot be located falls back to the calendar's zone without an error. Rules that
// went through normalized() had their name located there, where an unknown one is refused with a
// message.
time::Zone When::zone(const Calendar& calendar) const {
  if (tz) {
    if (const auto z = time::Zone::locate(*tz)) return *z;
  }
  return calendar.local_zone();
}

// Works on a copy, so a refused rule leaves this object as it was. Blank text fields are dropped
// first, because the checks on combinations below count a field as given by its mere presence.
Expected<When, std::string> When::normalized(const Calendar& calendar) const {
  When w = *this;
  if (w.tz) {
    const std::string_view name = text::trim_white_space(*w.tz);
    if (name.empty()) {
      w.tz.reset();
    } else {
      const auto zone = time::Zone::locate(name);
      if (!zone)
        return std::unexpected(
            fmt::format("`{}` is not a time zone; use an IANA name, e.g. Europe/Madrid", name));
      // `name` is a view into the text of w.tz, so the new string is built in full before w.tz is
      // overwritten. A zone that reports no name keeps the trimmed text as typed.
      w.tz = std::string(zone->name().value_or(name));
    }
  }
  if (w.cron) {
    std::string collapsed;
    // Runs of white space become one blank and the ends are trimmed: `  0  9 * * 1 ` is stored as
    // `0 9 * * 1`. A text of white space alone counts as no cron at all.
    for (const std::string_view part : text::split_white_space(*w.cron)) {
      if (!collapsed.empty()) collapsed += ' ';
      collapsed += part;
    }
    if (collapsed.empty())
      w.cron.reset();
    else
      w.cron = std::move(collapsed);
  }
  if (w.date) {
    const std::string_view d = text::trim_white_space(*w.date);
    if (d.empty())
      w.date.reset();
    else
      w.date = std::string(d);
  }

  // Counts presence, not value: every_minutes of 0 is given and fails the minimum below, and a
  // blank `at` is given and fails in parse_at(). From here on exactly one of the three is set.
  const int kinds =
      int(w.every_minutes.has_value()) + int(w.at.has_value()) + int(w.cron.has_value());
  if (kinds == 0)
    return std::unexpected(std::string("say when: at (HH:MM), every_minutes, or cron"));
  if (kinds > 1)
    return std::unexpected(std::string("give one of at, every_minutes or cron, not several"));
  if (w.date && !w.at) return std::unexpected(std::string("a date goes with at (HH:MM)"));
  if (!w.days.empty() && !w.at)
    return std::unexpected(std::string("days go with at, not with every_minutes or cron"));
  if (w.every_minutes && *w.every_minutes < kMinimumMinutes)
    return std::unexpected(fmt::format("every_minutes must be at least {}", kMinimumMinutes));

  if (w.at) {
    const auto [hour, minute] = VOK_TRY(parse_at(*w.at));
    // Rewritten with two digits each, so `9:5` is stored as `09:05`.
    w.at = fmt::format("{:02}:{:02}", hour, minute);
    if (w.date) {
      const auto date = time::parse_iso_date(*w.date);
      if (!date)
        return std::unexpected(
            fmt::format("`{}` is not a date; use YYYY-MM-DD, e.g. 2026-10-15", *w.date));
      if (!w.days.empty()) return std::unexpected(std::string("give a date or days, not both"));
      w.date = time::iso_date(*date);
      // A date names a single day, so the rule runs once whatever the caller put in `once`.
      w.once = true;
    }
    // The set removes duplicates and sorts by weekday number, so equal choices are stored alike:
    // `weekends` with `sun` gives 0 and 6, written as sun, sat.
    std::set<unsigned> union_of_days;
    for (const std::string& entry : w.days) {
      const auto days = VOK_TRY(day_set(entry));
      union_of_days.insert(days.begin(), days.end());
    }
    w.days.clear();
    // All seven days are stored as an empty list, the same form as a rule that names no days;
    // `weekdays` with `weekends` ends up so. day_phrase() words the empty list as every day.
    if (union_of_days.size() < 7)
      for (const unsigned d : union_of_days) w.days.emplace_back(kDayNames[d]);
  }

  // Last, because the frequency check computes occurrences from w and needs its cron parsed and
  // its zone already settled.
  if (w.cron) {
    if (const auto parsed = Cron::parse(*w.cron); !parsed) return std::unexpected(parsed.error());
    VOK_TRY(check_cron_frequency(w, calendar));
  }
  return w;
}

// Gives nothing when the calendar has no local zone or that zone has no name.
std::optional<std::string> system_zone(const Calendar& calendar) {
  if (!calendar.local) return std::nullopt;
  const auto name = calendar.local->name();
  if (!name) return std::nullopt;
  // The computer's UTC is usually the file Etc/UTC; people and the rules call it UTC.
  static constexpr std::array<std::string_view, 8> kUtc = {
      "Etc/UTC", "Etc/UCT", "Etc/Universal", "Etc/Zulu", "UCT", "Universal", "Zulu", "UTC"};
  for (const std::string_view u : kUtc)
    if (*name == u) return std::string("UTC");
  return std::string(*name);
}

Expected<std::pair<unsigned, unsigned>, std::string> parse_at(std::string_view text) {
  // The message quotes the text as it was given, before trimming.
  const auto fail = [&] {
    return std::unexpected(fmt::format("`{}` is not a time of day; use HH:MM, e.g. 09:00", text));
  };
  const std::string_view t = text::trim_white_space(text);
  // Splits at the first colon, so `09:30:00` leaves `30:00` as the minute, which is not a number
  // and is refused. Each part is trimmed by itself, so `9 : 05` is accepted.
  const auto colon = t.find(':');
  if (colon == std::string_view::npos) return fail();
  const auto hour = unsigned_part(t.substr(0, colon));
  const auto minute = unsigned_part(t.substr(colon + 1));
  if (!hour || !minute || *hour > 23 || *minute > 59) return fail();
  return std::pair(unsigned(*hour), unsigned(*minute));
}

Expected<std::vector<unsigned>, std::string> day_set(std::string_view entry) {
  const std::string e = text::to_lower(text::trim_white_space(entry));
  if (e == "daily" || e == "everyday" || e == "every day")
    return std::vector<unsigned>{0, 1, 2, 3, 4, 5, 6};
  if (e == "weekdays" || e == "weekday") return std::vector<unsigned>{1, 2, 3, 4, 5};
  // Not in ascending order; normalized() sorts through its set, other callers get 6 before 0.
  if (e == "weekends" || e == "weekend") return std::vector<unsigned>{6, 0};
  // Compares just the first three letters, so `tue`, `tues` and `Tuesday` all give 2.
  for (unsigned d = 0; d < 7; ++d)
    if (std::string_view(e).starts_with(kDayNames[d])) return std::vector<unsigned>{d};
  return std::unexpected(fmt::format("`{}` is not a day; use mon .. sun, weekdays or weekends", e));
}

std::string_view full_day(std::string_view abbreviation) {
  // Starts at 1 because Sunday is the fallback: `sun` and a text that is not in the table both end
  // there. Expects the short lower-case names that normalized() writes.
  for (std::size_t d = 1; d < 7; ++d)
    if (abbreviation == kDayNames[d]) return kFullDays[d];
  return kFullDays[0];
}

}  // namespace vok_core::schedule
