// The marketplace choices: their records (with the nine-number time form), loading
// `marketplace.json`, and adding and removing choices.
#include "vok_runtime/plugins/marketplace.hpp"

#include <array>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "plugins/state_file.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/plugins/plugin_records.hpp"
#include "vok_runtime/plugins/plugins.hpp"

namespace vok_runtime::plugins {

namespace json = vok_core::json;
using vok_core::time::DateTime;

namespace {

constexpr std::string_view kMarketplaceFileName = "marketplace.json";

// C++ division truncates toward zero; this rounds toward negative infinity by taking off one when
// there is a remainder and the signs differ. With a = -1 and b = 86400 the quotient is 0 and
// becomes -1, so the second before the epoch falls on day -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

std::chrono::sys_days first_of_year(std::int64_t year) {
  return std::chrono::sys_days{std::chrono::year{static_cast<int>(year)} / std::chrono::January /
                               1};
}

constexpr auto kMarketplaceFile = json::record<MarketplaceFile>(
    "struct MarketplaceFile", json::field("schema_version", &MarketplaceFile::schema_version),
    json::field("plugins", &MarketplaceFile::plugins));

// 1 to 120 bytes of a-z, 0-9, "." and "-".
bool marketplace_id(std::string_view id) {
  // The test is on bytes, so upper-case letters and non-ASCII text are refused along with blanks
  // and slashes.
  if (id.empty() || id.size() > 120) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  return true;
}

AgentError refused_change(const std::string& problem) {
  return AgentError::plugin(fmt::format("cannot change marketplace choices: {}", problem));
}

}  // namespace

// The first five numbers are the local date and clock, so the offset is added before splitting.
// Unix second 0 with an offset of 3600 gives [1970, 1, 1, 0, 0, 0, 1, 0, 0]; the second number is
// the day of the year, counted from 1.
json::Status records::NineNumberTime::write(json::Writer& w, const DateTime& t) {
  const std::int64_t local = t.unix_seconds + t.offset_seconds;
  const std::int64_t day = floor_div(local, 86400);
  // Stays within 0 to 86399 even before the epoch because the day was floored; the hour, minute
  // and second below rely on that.
  const std::int64_t second_of_day = local - day * 86400;
  const std::chrono::sys_days date{std::chrono::days{day}};
  const std::chrono::year_month_day ymd{date};
  const std::int64_t year = static_cast<int>(ymd.year());
  // The offset parts use plain truncating division, so they share one sign, as the reader demands:
  // -5400 becomes -1, -30, 0.
  const std::int64_t parts[9] = {year,
                                 (date - first_of_year(year)).count() + 1,
                                 second_of_day / 3600,
                                 second_of_day % 3600 / 60,
                                 second_of_day % 60,
                                 t.nanos,
                                 t.offset_seconds / 3600,
                                 t.offset_seconds % 3600 / 60,
                                 t.offset_seconds % 60};
  if (auto s = w.begin_array(); !s) return s;
  for (std::int64_t p : parts)
    if (auto s = w.i64(p); !s) return s;
  return w.end_array();
}

json::Status records::NineNumberTime::read(const json::In& in, DateTime& out) {
  if (in.kind() != json::Kind::array)
    return std::unexpected(json::invalid_type(in, "an array of nine integers"));
  // Checked before the walk, so the index into the nine parts cannot run past the end.
  if (in.count() != 9) return std::unexpected(json::invalid_length(in.count(), "9 elements"));
  std::array<std::int64_t, 9> p{};
  std::size_t i = 0;
  struct Range {
    std::int64_t low, high;
    const char* what;
  };
  json::Status status = in.each([&](const json::In& e) -> json::Status {
    if (auto s = json::Codec<std::int64_t>::read(e, p[i]); !s) return s;
    std::int64_t days_in_year = 365;
    // The year was read and range-checked one step earlier, so it can bound the day: 366 passes
    // for 2024 and is refused for 2023.
    if (i == 1) {
      const std::chrono::year y{static_cast<int>(p[0])};
      days_in_year = y.is_leap() ? 366 : 365;
    }
    const Range ranges[9] = {{-9999, 9999, "a year from -9999 to 9999"},
                             {1, days_in_year, "a day of that year"},
                             {0, 23, "an hour from 0 to 23"},
                             {0, 59, "a minute from 0 to 59"},
                             {0, 59, "a second from 0 to 59"},
                             {0, 999'999'999, "a nanosecond from 0 to 999999999"},
                             {-25, 25, "offset hours from -25 to 25"},
                             {-59, 59, "offset minutes from -59 to 59"},
                             {-59, 59, "offset seconds from -59 to 59"}};
    if (p[i] < ranges[i].low || p[i] > ranges[i].high)
      return std::unexpected(json::invalid_value(json::describe(e), ranges[i].what));
    ++i;
    return {};
  });
  if (!status) return status;
  // Zero goes with either sign: -1, -30, 0 is accepted, while 1, -30, 0 is refused.
  const bool negative = p[6] < 0 || p[7] < 0 || p[8] < 0;
  const bool positive = p[6] > 0 || p[7] > 0 || p[8] > 0;
  if (negative && positive)
    return std::unexpected(
        json::invalid_value("a UTC offset of mixed signs", "offset parts that share one sign"));
  const std::int64_t offset = p[6] * 3600 + p[7] * 60 + p[8];
  const std::int64_t day = (first_of_year(p[0]).time_since_epoch().count()) + p[1] - 1;
  const std::int64_t local = day * 86400 + p[2] * 3600 + p[3] * 60 + p[4];
  // The inverse of the writer: the offset is taken off the local seconds. `out` is assigned only
  // here, so a refused array leaves it untouched.
  out =
      DateTime{local - offset, static_cast<std::uint32_t>(p[5]), static_cast<std::int32_t>(offset)};
  return {};
}

VOK_JSON_CODEC_FROM(MarketplacePlugin, records::kMarketplacePlugin)
VOK_JSON_CODEC_FROM(MarketplaceFile, kMarketplaceFile)

void Plugins::load_marketplace() {
  // Leaves `marketplace_` holding either the list or the text of what went wrong. No lock is taken
  // here; `Plugins::load` calls this before it hands the object to anyone.
  std::string problem;
  if (auto text = detail::read_state_file(root_, kMarketplaceFileName); !text) {
    // A missing file counts as an empty list, so the first added choice can create it.
    if (text.error().kind() == vok_os::IoErrorKind::not_found) {
      marketplace_ = std::vector<MarketplacePlugin>{};
      return;
    }
    problem = text.error().message();
  } else if (auto file = json::from_text<MarketplaceFile>(*text); !file) {
    problem = fmt::format("not valid JSON: {}", file.error().message());
  } else if (file->schema_version != marketplace_schema_version) {
    problem = fmt::format("unsupported schema version {}", file->schema_version);
  } else {
    marketplace_ = std::move(file->plugins);
    return;
  }
  vok_os::log::warn("vok_runtime::plugins", fmt::format("{}: {}", kMarketplaceFileName, problem));
  // Keeping the problem in place of a list makes later adds and removes refuse, so a file that
  // could not be read is not overwritten.
  marketplace_ = std::move(problem);
}

// Returns a copy made under the shared lock. After a failed load the answer is an empty list, just
// as when there are no choices.
std::vector<MarketplacePlugin> Plugins::marketplace() const {
  std::shared_lock lock(marketplace_mutex_);
  if (const auto* list = std::get_if<std::vector<MarketplacePlugin>>(&marketplace_)) return *list;
  return {};
}

Result<MarketplacePlugin> Plugins::add_marketplace(std::string_view id) {
  const std::string_view trimmed = vok_core::text::trim_white_space(id);
  if (!marketplace_id(trimmed))
    return std::unexpected(AgentError::plugin("a marketplace id has invalid characters"));
  // Held until the return, file write included, so two changes cannot start from the same list or
  // share the temporary file.
  std::unique_lock lock(marketplace_mutex_);
  if (const auto* problem = std::get_if<std::string>(&marketplace_))
    return std::unexpected(refused_change(*problem));
  auto& list = std::get<std::vector<MarketplacePlugin>>(marketplace_);
  // Adding an id that is already there succeeds with the stored choice and its original time, and
  // writes nothing.
  for (const auto& choice : list)
    if (choice.id == trimmed) return choice;
  MarketplacePlugin choice{std::string(trimmed), DateTime::now()};
  // The change is made on a copy and written first; when the write fails, the list in memory still
  // matches what was there before.
  MarketplaceFile file{marketplace_schema_version, list};
  file.plugins.push_back(choice);
  if (auto written = write_marketplace(root_, file); !written)
    return std::unexpected(written.error());
  list = std::move(file.plugins);
  return choice;
}

Status Plugins::remove_marketplace(std::string_view id) {
  std::unique_lock lock(marketplace_mutex_);
  if (const auto* problem = std::get_if<std::string>(&marketplace_))
    return std::unexpected(refused_change(*problem));
  auto& list = std::get<std::vector<MarketplacePlugin>>(marketplace_);
  MarketplaceFile file{marketplace_schema_version, {}};
  // The id is compared exactly as passed, without the trimming done on adding. Every entry with
  // that id is dropped, should the file hold duplicates.
  for (const auto& choice : list)
    if (choice.id != id) file.plugins.push_back(choice);
  // Equal sizes mean nothing matched, so the file is left alone.
  if (file.plugins.size() == list.size())
    return std::unexpected(AgentError::plugin(fmt::format("no marketplace plugin named `{}`", id)));
  if (auto written = write_marketplace(root_, file); !written) return written;
  list = std::move(file.plugins);
  return {};
}

// Both callers hold the exclusive marketplace lock here.
Status Plugins::write_marketplace(const std::filesystem::path& root, const MarketplaceFile& file) {
  return detail::write_state_file(root, kMarketplaceFileName, file);
}

}  // namespace vok_runtime::plugins
