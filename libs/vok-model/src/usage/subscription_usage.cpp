// Subscription usage records: their JSON forms and the process-wide map of the latest
// report per account key.
#include "vok_model/usage/subscription_usage.hpp"

#include <map>

#include "vok_core/json/record.hpp"
#include "vok_os/sync/mutex.hpp"

namespace vok_model::usage {

namespace json = vok_core::json;
using vok_os::sync::CancelToken;

namespace {

constexpr auto kWindow = json::record<UsageWindow>(
    "struct UsageWindow", json::field("bucket", &UsageWindow::bucket).optional(),
    json::field("minutes", &UsageWindow::minutes).optional(),
    json::field("used_percent", &UsageWindow::used_percent),
    json::field("resets_at", &UsageWindow::resets_at).optional());

constexpr auto kUsage = json::record<SubscriptionUsage>(
    "struct SubscriptionUsage", json::field("account", &SubscriptionUsage::account),
    json::field("plan", &SubscriptionUsage::plan).optional(),
    json::field("windows", &SubscriptionUsage::windows),
    json::field("limited", &SubscriptionUsage::limited),
    json::field("reported_ms", &SubscriptionUsage::reported_ms));

using Latest = vok_os::sync::Mutex<std::map<std::string, SubscriptionUsage, std::less<>>>;

Latest& latest() {
  static Latest map;
  return map;
}

}  // namespace

VOK_JSON_CODEC_FROM(UsageWindow, kWindow)
VOK_JSON_CODEC_FROM(SubscriptionUsage, kUsage)

void record(SubscriptionUsage usage) {
  auto guard = VOK_MUST(latest().lock(CancelToken::never()));
  std::string key = usage.account;
  guard->insert_or_assign(std::move(key), std::move(usage));
}

std::optional<SubscriptionUsage> usage_of(std::string_view account) {
  auto guard = VOK_MUST(latest().lock(CancelToken::never()));
  const auto it = guard->find(account);
  if (it == guard->end()) return std::nullopt;
  return it->second;
}

}  // namespace vok_model::usage
