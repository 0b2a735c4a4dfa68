// Subscription usage records: their JSON forms and the process-wide map of the latest
// report per account key.
#include "vok_model/usage/subscription_usage.hpp"
#include "vok_core/time/now.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "vok_core/json/record.hpp"
#include "vok_model/usage/usage_records.hpp"
#include "vok_os/sync/mutex.hpp"

namespace vok_model::usage {

namespace json = vok_core::json;
using vok_os::sync::CancelToken;

namespace {

// A report paired with its validity test. The test runs at each read, not when the report is
// stored, so a report can lapse while its entry stays in the map.
struct CachedUsage {
  SubscriptionUsage usage;
  std::function<bool()> valid;  // none for a report bound to no model account

  // The record while it is still valid: always without a test, else while it passes.
  std::optional<SubscriptionUsage> current() const {
    if (valid && !valid()) return std::nullopt;
    return usage;
  }
};

using Latest = vok_os::sync::Mutex<std::map<std::string, CachedUsage, std::less<>>>;
using Value = nlohmann::ordered_json;

using vok_core::time::now_ms;

// Rounds first, then clamps, which keeps the cast in range: 41.5 gives 42, 130 gives 100 and -3
// gives 0.
std::uint32_t percent(double v) {
  return static_cast<std::uint32_t>(std::clamp(std::round(v), 0.0, 100.0));
}

// The unsigned case is tested first because is_number_integer() is true for it as well, and a
// value above the signed maximum would read as negative. Negative numbers and floats, even 5.0,
// give nullopt.
std::optional<std::uint64_t> whole(const Value* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// Null for a non-object as well as for a missing key, so callers can probe a value of any type.
// The pointer leads into `v` and must not outlive it; a member that is JSON null still gives a
// non-null pointer.
const Value* member(const Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

Latest& latest() {
  static Latest map;
  return map;
}

}  // namespace

VOK_JSON_CODEC_FROM(UsageWindow, records::kWindow)
VOK_JSON_CODEC_FROM(SubscriptionUsage, records::kUsage)

std::optional<SubscriptionUsage> from_claude(const Value& event) {
  const Value* unified = member(event, "unifiedWindows");
  if (!unified || !unified->is_object()) return std::nullopt;
  SubscriptionUsage u{.account = "claude"};
  for (const auto& [name, value] : unified->items()) {
    const Value* utilization = member(value, "utilization");
    if (!utilization || !utilization->is_number()) continue;
    UsageWindow w;
    if (name == "five_hour") {
      w.minutes = 300;
    } else if (name == "seven_day") {
      // Seven days of 24 × 60 minutes. Windows of known length carry minutes and no bucket; the
      // others carry a bucket and no minutes.
      w.minutes = 10080;
    } else {
      std::string bucket = name;
      std::replace(bucket.begin(), bucket.end(), '_', ' ');
      w.bucket = std::move(bucket);
    }
    // Utilization is a fraction here, so 0.42 becomes 42.
    w.used_percent = percent(utilization->get<double>() * 100.0);
    w.resets_at = whole(member(value, "resetsAt"));
    u.windows.push_back(std::move(w));
  }
  // Shortest window first. Those without minutes sort as the largest value and so come last, and
  // the stable sort keeps them in the order they were read.
  std::stable_sort(u.windows.begin(), u.windows.end(), [](const auto& a, const auto& b) {
    return a.minutes.value_or(std::numeric_limits<std::uint32_t>::max()) <
           b.minutes.value_or(std::numeric_limits<std::uint32_t>::max());
  });
  const Value* status = member(event, "status");
  // A missing or non-string status counts as not limited.
  u.limited = status && status->is_string() && status->get<std::string>() != "allowed";
  u.reported_ms = now_ms();
  return u;
}

std::optional<SubscriptionUsage> from_codex(const Value& snapshot) {
  if (!snapshot.is_object()) return std::nullopt;
  SubscriptionUsage u{.account = "codex"};
  for (const char* which : {"primary", "secondary"}) {
    const Value* w = member(snapshot, which);
    const Value* used = w ? member(*w, "usedPercent") : nullptr;
    // A window without a numeric "usedPercent" is dropped, but the record is still returned, even
    // with no windows at all.
    if (!w || !w->is_object() || !used || !used->is_number()) continue;
    UsageWindow window;
    // A duration too large for 32 bits is left unset rather than cut to its low bits.
    if (auto mins = whole(member(*w, "windowDurationMins"));
        mins && *mins <= std::numeric_limits<std::uint32_t>::max())
      window.minutes = static_cast<std::uint32_t>(*mins);
    window.used_percent = percent(used->get<double>());
    window.resets_at = whole(member(*w, "resetsAt"));
    u.windows.push_back(std::move(window));
  }
  if (const Value* plan = member(snapshot, "planType"); plan && plan->is_string())
    u.plan = plan->get<std::string>();
  // Any non-null value here means limited, and "spendControlReached" is then not consulted, so a
  // false there cannot undo it.
  if (const Value* reached = member(snapshot, "rateLimitReachedType");
      reached && !reached->is_null())
    u.limited = true;
  else if (const Value* spend = member(snapshot, "spendControlReached");
           spend && spend->is_boolean())
    u.limited = spend->get<bool>();
  u.reported_ms = now_ms();
  return u;
}

std::optional<SubscriptionUsage> from_codex_response(const Value& report) {
  const Value* by = member(report, "rateLimitsByLimitId");
  // An empty map is treated like a missing one, so the single "rateLimits" snapshot is used
  // instead.
  if (!by || !by->is_object() || by->empty()) {
    const Value* limits = member(report, "rateLimits");
    if (!limits) return std::nullopt;
    return from_codex(*limits);
  }
  SubscriptionUsage u{.account = "codex", .reported_ms = now_ms()};
  for (const auto& [id, snapshot] : by->items()) {
    auto one = from_codex(snapshot);
    if (!one) continue;
    // The first snapshot that names a plan decides it, while one limited snapshot is enough to
    // mark the whole account limited.
    if (!u.plan) u.plan = one->plan;
    u.limited = u.limited || one->limited;
    const Value* name = member(snapshot, "limitName");
    for (auto& w : one->windows) {
      // The bucket tells apart windows of different limits once they share one list; the map's key
      // stands in when "limitName" is not a string.
      w.bucket = name && name->is_string() ? name->get<std::string>() : id;
      u.windows.push_back(std::move(w));
    }
  }
  return u;
}

void record(SubscriptionUsage usage) {
  auto guard = VOK_MUST(latest().lock(CancelToken::never()));
  // The key is copied out first, because `usage` is moved into the entry in the next statement.
  std::string key = usage.account;
  // The null test makes the report valid until it is replaced or forgotten, and it also displaces
  // an earlier report that had a test.
  guard->insert_or_assign(std::move(key), CachedUsage{std::move(usage), nullptr});
}

void record_while(SubscriptionUsage usage, std::function<bool()> valid) {
  auto guard = VOK_MUST(latest().lock(CancelToken::never()));
  std::string key = usage.account;
  guard->insert_or_assign(std::move(key), CachedUsage{std::move(usage), std::move(valid)});
}

std::optional<SubscriptionUsage> usage_of(std::string_view account) {
  // The entry is copied so that its test can run after the guard's scope ends.
  std::optional<CachedUsage> entry;
  {
    auto guard = VOK_MUST(latest().lock(CancelToken::never()));
    const auto it = guard->find(account);
    if (it == guard->end()) return std::nullopt;
    entry = it->second;
  }
  return entry->current();  // the test runs outside the lock
}

void forget_account(std::string_view account) {
  auto guard = VOK_MUST(latest().lock(CancelToken::never()));
  if (auto it = guard->find(account); it != guard->end()) guard->erase(it);
}

std::vector<SubscriptionUsage> subscription_usage() {
  // All entries are copied under one lock, then tested without it, so a test may itself call
  // usage_of(). Lapsed reports are left out of the result but not erased.
  std::vector<CachedUsage> entries;
  {
    auto guard = VOK_MUST(latest().lock(CancelToken::never()));
    for (const auto& [key, entry] : *guard) entries.push_back(entry);
  }
  std::vector<SubscriptionUsage> out;
  for (const auto& e : entries)
    if (auto u = e.current()) out.push_back(std::move(*u));
  return out;
}

}  // namespace vok_model::usage
