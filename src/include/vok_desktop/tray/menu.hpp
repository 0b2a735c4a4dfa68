// The tray's menu as data: the subscriptions' lines, then the quick actions, and the ids the
// handlers act on. The window builds its menus from these models and nothing else, so
// what the person sees is tested without a tray host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vok_desktop::tray {

// One section of the tray menu: a subscription account and its usage lines.
struct SubscriptionEntry {
  std::string id;     // the item's id is "subscription-" + id
  std::string title;  // at most 64 characters
  std::vector<std::string> lines;
  friend bool operator==(const SubscriptionEntry&, const SubscriptionEntry&) = default;
};

// One item of a menu: a separator, or a text with an id when it can be chosen.
struct MenuItem {
  std::optional<std::string> id;
  std::string text;
  bool enabled = true;
  bool separator = false;
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

inline constexpr std::string_view kTrayId = "vok";
inline constexpr std::string_view kSubscriptionPrefix = "subscription-";
inline constexpr std::string_view kSettingsItem = "subscription-settings";
inline constexpr std::string_view kCompactItem = "compact";
inline constexpr std::string_view kOpenItem = "open";
inline constexpr std::string_view kComputerStopItem = "computer-stop";
inline constexpr std::string_view kComputerCheckItem = "computer-check";
inline constexpr std::string_view kQuitItem = "quit";

// What the tray shows before the subscriptions are read.
SubscriptionEntry loading_entry();

// The tray menu: with `subscriptions`, each entry's title (disabled) and its lines (disabled,
// four blanks before each), or "No subscriptions connected" for none, then a separator,
// "Manage accounts…" and a separator; then "Compact chat" when offered, "Open {product}",
// "Stop Computer" and "Check message again" with a computer, and "Quit {product}".
std::vector<MenuItem> tray_menu(std::string_view product, bool compact, bool computer,
                                const std::optional<std::vector<SubscriptionEntry>>& subscriptions);

}  // namespace vok_desktop::tray
