// Subscription usage: the rate-limit windows of a subscription account as its command-line
// agent last reported them, kept in a process-wide map by account key (a model account's id,
// or "claude" / "codex" for the agent signed in on this computer). The capacity snapshot of
// an account shows its latest report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"

namespace vok_model::usage {

// One rate-limit window. JSON: "bucket" (only when named), "minutes" (only when known),
// "used_percent", "resets_at" (only when reported, seconds since the Unix epoch).
struct UsageWindow {
  std::optional<std::string> bucket;
  std::optional<std::uint32_t> minutes;
  std::uint32_t used_percent = 0;
  std::optional<std::uint64_t> resets_at;
};
VOK_JSON_CODEC(UsageWindow);

// JSON: "account", "plan" (only when named), "windows", "limited", "reported_ms".
struct SubscriptionUsage {
  std::string account;
  std::optional<std::string> plan;
  std::vector<UsageWindow> windows;
  bool limited = false;
  std::uint64_t reported_ms = 0;
};
VOK_JSON_CODEC(SubscriptionUsage);

// Records `usage` as the latest report of its account, replacing the earlier one.
void record(SubscriptionUsage usage);
// The latest report recorded under `account`; none when nothing was recorded. Cannot fail.
std::optional<SubscriptionUsage> usage_of(std::string_view account);

}  // namespace vok_model::usage
