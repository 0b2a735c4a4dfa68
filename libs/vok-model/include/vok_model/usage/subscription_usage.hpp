// Subscription usage: the rate-limit windows of a subscription account as its command-line
// agent last reported them, kept in a process-wide map by account key (a model account's id,
// or "claude" / "codex" for the agent signed in on this computer). The capacity snapshot of
// an account shows its latest report.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vok_core/json/declare.hpp"

namespace vok_model::usage {

// One rate-limit window. JSON: "bucket" (only when named), "minutes" (only when known),
// "used_percent", "resets_at" (only when reported, seconds since the Unix epoch).
struct UsageWindow {
  std::optional<std::string> bucket{};
  std::optional<std::uint32_t> minutes{};
  std::uint32_t used_percent = 0;
  std::optional<std::uint64_t> resets_at{};
};
VOK_JSON_CODEC(UsageWindow);

// JSON: "account", "plan" (only when named), "windows", "limited", "reported_ms".
struct SubscriptionUsage {
  std::string account;
  std::optional<std::string> plan{};
  std::vector<UsageWindow> windows{};
  bool limited = false;
  std::uint64_t reported_ms = 0;
};
VOK_JSON_CODEC(SubscriptionUsage);

// The readers of the vendors' reports (JSON values as the programs print them); none when
// the report holds no usage. "account" is "claude" or "codex", "reported_ms" now.
//   from_claude: a claude rate-limit event's "unifiedWindows" ("five_hour" 300 minutes,
//     "seven_day" 10080, others named by their key with blanks for "_"), sorted by length;
//     limited when "status" is a text other than "allowed".
//   from_codex: a codex snapshot's "primary" and "secondary" windows, "planType", limited by
//     "rateLimitReachedType" (or "spendControlReached").
//   from_codex_response: "rateLimitsByLimitId" (each snapshot's windows named by its
//     "limitName" or id) when it is a non-empty object, else "rateLimits".
std::optional<SubscriptionUsage> from_claude(const nlohmann::ordered_json& event);
std::optional<SubscriptionUsage> from_codex(const nlohmann::ordered_json& snapshot);
std::optional<SubscriptionUsage> from_codex_response(const nlohmann::ordered_json& report);

// Records `usage` as the latest report of its account key, bound to no model account,
// replacing the earlier one.
void record(SubscriptionUsage usage);
// Records `usage` as the latest report of its account key, shown only while `valid` answers
// true (asked outside the map's lock), replacing the earlier one. A model account's reading
// is recorded so by `accounts::record_usage`.
void record_while(SubscriptionUsage usage, std::function<bool()> valid);
// The latest report under the key, while it is still valid; none otherwise. Cannot fail.
std::optional<SubscriptionUsage> usage_of(std::string_view account);
// Drops the report of the key.
void forget_account(std::string_view account);
// Every valid report, in key order.
std::vector<SubscriptionUsage> subscription_usage();

}  // namespace vok_model::usage
