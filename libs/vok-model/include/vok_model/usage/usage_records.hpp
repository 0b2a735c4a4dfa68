// The field tables of the subscription usage records (subscription_usage.hpp), for whoever
// declares their JSON shapes (the host's page records) beside the codec that writes them.
// Include it from sources: it brings in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_model/usage/subscription_usage.hpp"

namespace vok_model::usage::records {

inline constexpr auto kWindow = vok_core::json::record<UsageWindow>(
    "struct UsageWindow", vok_core::json::field("bucket", &UsageWindow::bucket).optional(),
    vok_core::json::field("minutes", &UsageWindow::minutes).optional(),
    vok_core::json::field("used_percent", &UsageWindow::used_percent),
    vok_core::json::field("resets_at", &UsageWindow::resets_at).optional());

inline constexpr auto kUsage = vok_core::json::record<SubscriptionUsage>(
    "struct SubscriptionUsage", vok_core::json::field("account", &SubscriptionUsage::account),
    vok_core::json::field("plan", &SubscriptionUsage::plan).optional(),
    vok_core::json::field("windows", &SubscriptionUsage::windows),
    vok_core::json::field("limited", &SubscriptionUsage::limited),
    vok_core::json::field("reported_ms", &SubscriptionUsage::reported_ms));

}  // namespace vok_model::usage::records
