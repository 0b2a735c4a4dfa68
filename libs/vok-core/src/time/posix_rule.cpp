// POSIX TZ rules of zone files (see posix_rule.hpp): reading the text, the changes of a year,
// and the answers the zone layer needs past the last listed change.
#include "time/posix_rule.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "vok_core/time/zone.hpp"

namespace vok_core::time::detail {

namespace {

constexpr std::int64_t kDay = 86'400;

// The system's zone folder, the one the date library reads.
constexpr std::string_view kZoneFolder = "/usr/share/zoneinfo/";
// Zone files are a few kilobytes; a larger one is not read for its rule.
constexpr std::size_t kMostZoneFileBytes = 1 << 20;

class RuleText {
 public:
  explicit RuleText(std::string_view text) : text_(text) {}
  bool done() const { return at_ == text_.size(); }
  char peek() const { return done() ? '\0' : text_[at_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }

  // "EST" or "<+0330>".
  std::optional<std::string> name() {
    if (take('<')) {
      const auto close = text_.find('>', at_);
      if (close == std::string_view::npos) return std::nullopt;
      std::string n(text_.substr(at_, close - at_));
      at_ = close + 1;
      return n;
    }
    const std::size_t from = at_;
    while (!done() && ((peek() >= 'a' && peek() <= 'z') || (peek() >= 'A' && peek() <= 'Z'))) ++at_;
    if (at_ - from < 3) return std::nullopt;
    return std::string(text_.substr(from, at_ - from));
  }

  // Digits as a number, at most `most`.
  std::optional<unsigned> number(unsigned most) {
    const std::size_t from = at_;
    unsigned v = 0;
    while (!done() && peek() >= '0' && peek() <= '9') {
      v = v * 10 + unsigned(peek() - '0');
      if (v > most) return std::nullopt;
      ++at_;
    }
    if (at_ == from) return std::nullopt;
    return v;
  }

  // [+-]hh[:mm[:ss]] in seconds, hours at most `most_hours`.
  std::optional<std::int64_t> clock(unsigned most_hours) {
    const bool negative = take('-');
    if (!negative) take('+');
    const auto h = number(most_hours);
    if (!h) return std::nullopt;
    std::int64_t s = std::int64_t{*h} * 3600;
    if (take(':')) {
      const auto m = number(59);
      if (!m) return std::nullopt;
      s += std::int64_t{*m} * 60;
      if (take(':')) {
        const auto sec = number(59);
        if (!sec) return std::nullopt;
        s += *sec;
      }
    }
    return negative ? -s : s;
  }

  std::optional<PosixRule::Day> day() {
    PosixRule::Day d;
    if (take('M')) {
      const auto m = number(12);
      if (!m || *m < 1 || !take('.')) return std::nullopt;
      const auto w = number(5);
      if (!w || *w < 1 || !take('.')) return std::nullopt;
      const auto wd = number(6);
      if (!wd) return std::nullopt;
      d = {.form = 'M', .month = *m, .week = *w, .weekday = *wd};
    } else if (take('J')) {
      const auto n = number(365);
      if (!n || *n < 1) return std::nullopt;
      d = {.form = 'J', .number = *n};
    } else {
      const auto n = number(365);
      if (!n) return std::nullopt;
      d = {.form = 'n', .number = *n};
    }
    return d;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

bool leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The day (since the epoch) of a change in a year.
std::int64_t day_of(const PosixRule::Day& d, int year) {
  const std::int64_t first_of_year = days_from_civil({year, 1, 1});
  switch (d.form) {
    case 'J':
      return first_of_year + d.number - 1 + (leap(year) && d.number >= 60 ? 1 : 0);
    case 'n':
      return first_of_year + d.number;
    default:
      break;
  }
  const std::int64_t first = days_from_civil({year, d.month, 1});
  const unsigned first_weekday = weekday({year, d.month, 1});
  std::int64_t day = first + (d.weekday + 7 - first_weekday) % 7 + std::int64_t{d.week - 1} * 7;
  static constexpr std::array<unsigned, 12> kLengths = {31, 28, 31, 30, 31, 30,
                                                        31, 31, 30, 31, 30, 31};
  const unsigned length = kLengths[d.month - 1] + (d.month == 2 && leap(year) ? 1 : 0);
  while (day >= first + length) day -= 7;  // week 5: the last such weekday of the month
  return day;
}

struct Change {
  std::int64_t instant;
  bool daylight;  // in force from the instant on
};

// The changes of the years `from` to `to`, in order of their instants.
std::vector<Change> changes_of(const PosixRule& r, int from, int to) {
  std::vector<Change> out;
  for (int y = from; y <= to; ++y) {
    out.push_back({day_of(r.start, y) * kDay + r.start_time - r.standard_offset, true});
    out.push_back({day_of(r.end, y) * kDay + r.end_time - r.daylight_offset, false});
  }
  std::sort(out.begin(), out.end(),
            [](const Change& a, const Change& b) { return a.instant < b.instant; });
  return out;
}

int year_of(std::int64_t instant) {
  const std::int64_t days = instant >= 0 ? instant / kDay : -((-instant + kDay - 1) / kDay);
  return civil_from_days(days).year;
}

// The text of the last line of a TZif file of version 2 or later, "" when there is none.
std::string footer_of(std::string_view name) {
  const std::string path = std::string(kZoneFolder) + std::string(name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string bytes;
  char buffer[8192];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && bytes.size() < kMostZoneFileBytes)
    bytes.append(buffer, std::size_t(n));
  ::close(fd);
  if (n != 0 || bytes.size() < 6 || !bytes.starts_with("TZif") || bytes[4] < '2' ||
      bytes.back() != '\n')
    return {};
  const auto start = bytes.rfind('\n', bytes.size() - 2);
  if (start == std::string::npos) return {};
  return bytes.substr(start + 1, bytes.size() - start - 2);
}

}  // namespace

std::optional<PosixRule> parse_posix_rule(std::string_view text) {
  RuleText in(text);
  PosixRule r;
  auto standard_name = in.name();
  auto standard = in.clock(24);
  if (!standard_name || !standard || in.done()) return std::nullopt;  // no daylight time
  r.standard_abbreviation = std::move(*standard_name);
  r.standard_offset = -*standard;  // POSIX counts hours west of UTC
  auto daylight_name = in.name();
  if (!daylight_name) return std::nullopt;
  r.daylight_abbreviation = std::move(*daylight_name);
  r.daylight_offset = r.standard_offset + 3600;
  if (in.peek() != ',') {
    const auto daylight = in.clock(24);
    if (!daylight) return std::nullopt;
    r.daylight_offset = -*daylight;
  }
  if (!in.take(',')) return std::nullopt;  // no rule given: not what zone files write
  const auto start = in.day();
  if (!start) return std::nullopt;
  r.start = *start;
  if (in.take('/')) {
    const auto t = in.clock(167);
    if (!t) return std::nullopt;
    r.start_time = *t;
  }
  if (!in.take(',')) return std::nullopt;
  const auto end = in.day();
  if (!end) return std::nullopt;
  r.end = *end;
  if (in.take('/')) {
    const auto t = in.clock(167);
    if (!t) return std::nullopt;
    r.end_time = *t;
  }
  if (!in.done()) return std::nullopt;
  return r;
}

bool daylight_at(const PosixRule& rule, std::int64_t instant) {
  const int year = year_of(instant);
  bool daylight = false;
  for (const Change& c : changes_of(rule, year - 1, year + 1))
    if (c.instant <= instant) daylight = c.daylight;
  return daylight;
}

LocalReading read_local(const PosixRule& rule, std::int64_t local_time) {
  const std::int64_t as_standard = local_time - rule.standard_offset;
  const std::int64_t as_daylight = local_time - rule.daylight_offset;
  const bool standard_holds = !daylight_at(rule, as_standard);
  const bool daylight_holds = daylight_at(rule, as_daylight);
  if (standard_holds && daylight_holds)  // doubled: the first, earlier instant
    return {std::min(as_standard, as_daylight), false};
  if (standard_holds) return {as_standard, true};
  if (daylight_holds) return {as_daylight, true};
  // Skipped: the offset before the change, which is the smaller one.
  return {std::max(as_standard, as_daylight), false};
}

bool changes_within(const PosixRule& rule, std::int64_t from, std::int64_t to) {
  for (const Change& c : changes_of(rule, year_of(from) - 1, year_of(to) + 1))
    if (c.instant > from && c.instant <= to) return true;
  return false;
}

const PosixRule* footer_rule_of(std::string_view zone_name) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<const PosixRule>, std::less<>> rules;
  const std::lock_guard lock(mutex);
  if (const auto found = rules.find(zone_name); found != rules.end()) return found->second.get();
  auto rule = parse_posix_rule(footer_of(zone_name));
  auto& slot = rules[std::string(zone_name)];
  if (rule) slot = std::make_unique<const PosixRule>(std::move(*rule));
  return slot.get();
}

}  // namespace vok_core::time::detail
