// The menu models (menu.hpp).
#include "vok_desktop/tray/menu.hpp"

#include <fmt/format.h>

namespace vok_desktop::tray {

namespace {

// Builds the tray menu as a plain list of items, without touching any window. tray_menu puts the
// subscription section first, then the chat, open, computer and quit items, and makes each entry
// through the small helpers here. An item without an id is pure text, and the separator flag marks
// a dividing line. loading_entry supplies a placeholder in the same shape as a real subscription.
MenuItem make(std::optional<std::string> id, std::string text, bool enabled) {
  return MenuItem{
      .id = std::move(id), .text = std::move(text), .enabled = enabled, .separator = false};
}

MenuItem separator_item() {
  return MenuItem{.id = std::nullopt, .text = {}, .enabled = true, .separator = true};
}

}  // namespace

SubscriptionEntry loading_entry() {
  return SubscriptionEntry{.id = "loading", .title = "Subscriptions", .lines = {"Checking\u2026"}};
}

std::vector<MenuItem> tray_menu(
    std::string_view product, bool compact, bool computer,
    const std::optional<std::vector<SubscriptionEntry>>& subscriptions) {
  std::vector<MenuItem> out;
  auto item = [&](std::string_view id, std::string text) {
    out.push_back(make(std::string(id), std::move(text), true));
  };
  auto separator = [&] { out.push_back(separator_item()); };
  // No value leaves the whole section out, account item included; an empty list still shows it,
  // with a line saying that nothing is connected.
  if (subscriptions) {
    for (const auto& entry : *subscriptions) {
      // Titles and usage lines are disabled, as they only inform. The prefix keeps an account id
      // apart from the ids of the command items.
      out.push_back(make(std::string(kSubscriptionPrefix) + entry.id, entry.title, false));
      for (const auto& line : entry.lines) out.push_back(make(std::nullopt, "    " + line, false));
    }
    if (subscriptions->empty())
      out.push_back(make(std::nullopt, "No subscriptions connected", false));
    separator();
    item(kSettingsItem, "Manage accounts\u2026");
    separator();
  }
  if (compact) item(kCompactItem, "Compact chat");
  item(kOpenItem, fmt::format("Open {}", product));
  if (computer) {
    item(kComputerStopItem, "Stop Computer");
    item(kComputerCheckItem, "Check message again");
  }
  item(kQuitItem, fmt::format("Quit {}", product));
  return out;
}

}  // namespace vok_desktop::tray
