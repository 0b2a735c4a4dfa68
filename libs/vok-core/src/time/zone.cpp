// Zones and the civil calendar over Howard Hinnant's date/tz (see zone.hpp). The library knows
// a zone's listed changes only (in Debian's files, up to 2037) and keeps the last offset for
// ever after; past the last listed change the zone file's own rule answers (posix_rule.hpp),
// so summer time goes on in 2038 and later as it does today.
// The library
// throws for names it does not know, for a computer zone it cannot find, and for a zone whose
// file it cannot read (it reads each zone's file on the zone's first use). All three become
// "none" here: a zone is handed out only once its file has been read, after which the
// library's answers about it cannot fail, so no exception leaves this file.
#include "vok_core/time/zone.hpp"

#include <chrono>
#include <exception>
#include <mutex>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "time/posix_rule.hpp"

namespace vok_core::time {

namespace {

using std::chrono::seconds;

const date::time_zone* as_tz(const void* p) {
  return static_cast<const date::time_zone*>(p);
}

// The zone with its file read, or the library's exception: a file that is missing, cut short
// or not a zone file (replaced under a running program, say) fails here rather than in a
// later question about an instant.
const date::time_zone* loaded(const date::time_zone* tz) {
  (void)tz->get_info(date::sys_seconds{});  // only the reading of the file matters
  return tz;
}

date::sys_seconds sys(std::int64_t instant) {
  return date::sys_seconds{seconds{instant}};
}

date::local_seconds local(std::int64_t local_time) {
  return date::local_seconds{seconds{local_time}};
}

const detail::PosixRule* as_rule(const void* p) {
  return static_cast<const detail::PosixRule*>(p);
}

// Whether a period the library gives is its last, open-ended one (its end lies beyond the
// calendar's years).
bool open_ended(const date::sys_info& info) {
  return info.end.time_since_epoch().count() >= 253'402'300'800;  // 10000-01-01
}

// The zone file's rule where it answers for an instant: past the last listed change.
const detail::PosixRule* rule_for(const void* rule, const date::sys_info& info,
                                  std::int64_t instant) {
  if (rule == nullptr || !open_ended(info) || instant < info.begin.time_since_epoch().count())
    return nullptr;
  return as_rule(rule);
}

// The same for a local time the library reads as unique.
const detail::PosixRule* rule_for_local(const void* rule, const date::local_info& info,
                                        std::int64_t local_time) {
  if (info.result != date::local_info::unique) return nullptr;
  return rule_for(rule, info.first, local_time - info.first.offset.count());
}

}  // namespace

std::int64_t days_from_civil(const CivilDate& d) {
  const date::sys_days days{date::year{d.year} / date::month{d.month} / date::day{d.day}};
  return days.time_since_epoch().count();
}

CivilDate civil_from_days(std::int64_t days) {
  const date::year_month_day ymd{date::sys_days{date::days{days}}};
  return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day())};
}

unsigned weekday(const CivilDate& d) {
  return date::weekday{date::sys_days{date::days{days_from_civil(d)}}}.c_encoding();
}

bool valid_date(const CivilDate& d) {
  return date::year_month_day{date::year{d.year}, date::month{d.month}, date::day{d.day}}.ok();
}

std::optional<CivilDate> parse_iso_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int year = 0;
  unsigned month = 0, day = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 4 || i == 7) continue;
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (i < 4)
      year = year * 10 + digit;
    else if (i < 7)
      month = month * 10 + unsigned(digit);
    else
      day = day * 10 + unsigned(digit);
  }
  const CivilDate date{year, month, day};
  if (!valid_date(date)) return std::nullopt;
  return date;
}

std::string iso_date(const CivilDate& d) {
  if (d.year >= 0 && d.year <= 9999)
    return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
  return fmt::format("{:+05}-{:02}-{:02}", d.year, d.month, d.day);
}

std::optional<Zone> Zone::locate(std::string_view name) {
  // Debian's zone folder also holds "localtime", a link to the computer's /etc/localtime: not
  // a zone of the database, and a rule stored with it would follow whatever the computer is
  // set to.
  if (name == "localtime") return std::nullopt;
  try {
    const date::time_zone* tz = loaded(date::locate_zone(name));
    return Zone(tz, detail::footer_rule_of(tz->name()));
  } catch (const std::exception&) {
    return std::nullopt;  // a name the database does not know, or a zone file it cannot read
  }
}

std::optional<Zone> Zone::current() {
  // The computer's setting is read again at most once a second: finding it is a few file
  // system calls (the link /etc/localtime), and one turn's tool descriptions ask for it many
  // times. A change of the computer's zone shows within that second.
  static std::mutex mutex;
  static std::optional<std::chrono::steady_clock::time_point> read_at;
  static std::optional<Zone> kept;
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard lock(mutex);
  if (read_at && now - *read_at < std::chrono::seconds(1)) return kept;
  try {
    const date::time_zone* tz = loaded(date::current_zone());
    kept = Zone(tz, detail::footer_rule_of(tz->name()));
  } catch (const std::exception&) {
    kept.reset();  // no zone file, one the database cannot name, or one it cannot read
  }
  read_at = now;
  return kept;
}

std::optional<std::string_view> Zone::name() const {
  if (tz_ == nullptr) return std::nullopt;
  return as_tz(tz_)->name();
}

std::int64_t Zone::offset_at(std::int64_t instant) const {
  if (tz_ == nullptr) return 0;
  const date::sys_info info = as_tz(tz_)->get_info(sys(instant));
  if (const auto* rule = rule_for(rule_, info, instant)) return detail::offset_at(*rule, instant);
  return info.offset.count();
}

std::string Zone::abbreviation_at(std::int64_t instant) const {
  if (tz_ == nullptr) return "UTC";
  const date::sys_info info = as_tz(tz_)->get_info(sys(instant));
  if (const auto* rule = rule_for(rule_, info, instant))
    return detail::daylight_at(*rule, instant) ? rule->daylight_abbreviation
                                               : rule->standard_abbreviation;
  return info.abbrev;
}

std::int64_t Zone::instant_of(std::int64_t local_time) const {
  if (tz_ == nullptr) return local_time;
  // For a unique time `first` is its offset; for a gap or a fold `first` is the offset in
  // force before the transition, which is the one both cases take.
  const date::local_info info = as_tz(tz_)->get_info(local(local_time));
  if (const auto* rule = rule_for_local(rule_, info, local_time))
    return detail::read_local(*rule, local_time).instant;
  return local_time - info.first.offset.count();
}

std::optional<std::int64_t> Zone::steady_offset(std::int64_t day_start) const {
  if (tz_ == nullptr) return 0;
  const date::local_info info = as_tz(tz_)->get_info(local(day_start));
  if (const auto* rule = rule_for_local(rule_, info, day_start)) {
    const detail::LocalReading start = detail::read_local(*rule, day_start);
    if (!start.unique || detail::changes_within(*rule, start.instant, start.instant + 86'399))
      return std::nullopt;
    return day_start - start.instant;
  }
  if (info.result != date::local_info::unique) return std::nullopt;
  const std::int64_t offset = info.first.offset.count();
  const std::int64_t begin = info.first.begin.time_since_epoch().count();
  const std::int64_t end = info.first.end.time_since_epoch().count();
  if (day_start - offset < begin || day_start + 86'399 - offset >= end) return std::nullopt;
  return offset;
}

}  // namespace vok_core::time
