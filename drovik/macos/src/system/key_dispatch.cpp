// The menu-bar shortcut lookup of key_dispatch.hpp.
#include "drovik_macos/system/key_dispatch.hpp"

#include <glib.h>

#include <deque>

#include "atspi/signal.hpp"
#include "drovik_macos/atspi/roles.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/ascii.hpp"

namespace drovik_macos::key_dispatch {

namespace json = vok_core::json;
using atspi::CallStatus;
using atspi::ObjectRef;
using atspi::Role;
using drovik_core::AdapterError;
using drovik_core::DeliveryDisposition;
using drovik_core::ErrorCode;
using drovik_core::Modifier;

namespace {

constexpr std::size_t kShortcutNodeLimit = 2048;
constexpr std::size_t kShortcutChildLimit = 128;
constexpr unsigned kShortcutDepthLimit = 8;
constexpr std::size_t kMenuBarSearchLimit = 512;

// The eleven punctuation names of the key map, with the X key symbol names of their keys.
struct Punctuation {
  std::string_view name;
  std::string_view keysym;
  char character;
};
constexpr Punctuation kPunctuation[] = {{"comma", "comma", ','},
                                        {"period", "period", '.'},
                                        {"slash", "slash", '/'},
                                        {"semicolon", "semicolon", ';'},
                                        {"quote", "apostrophe", '\''},
                                        {"leftbracket", "bracketleft", '['},
                                        {"rightbracket", "bracketright", ']'},
                                        {"backslash", "backslash", '\\'},
                                        {"minus", "minus", '-'},
                                        {"equal", "equal", '='},
                                        {"grave", "grave", '`'}};

// One character, upper-cased by Unicode's mapping; none for anything longer.
std::optional<std::string> single_upper(std::string_view text) {
  if (text.empty() || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return std::nullopt;
  if (g_utf8_strlen(text.data(), static_cast<gssize>(text.size())) != 1) return std::nullopt;
  gchar* upper = g_utf8_strup(text.data(), static_cast<gssize>(text.size()));
  std::string out(upper);
  g_free(upper);
  return out;
}

// Roles whose children are content, never a menu bar.
bool no_menu_bar_below(std::uint32_t role) {
  switch (static_cast<Role>(role)) {
    case Role::list:
    case Role::list_box:
    case Role::table:
    case Role::tree:
    case Role::tree_table:
    case Role::text:
    case Role::entry:
    case Role::terminal:
    case Role::password_text:
    case Role::menu_bar:
      return true;
    default:
      return false;
  }
}

AdapterError shortcut_read_error(std::string_view what, CallStatus status) {
  const ErrorCode code = status == CallStatus::disabled          ? ErrorCode::perm_denied
                         : status == CallStatus::invalid_element ? ErrorCode::stale_ref
                         : status == CallStatus::cannot_complete ? ErrorCode::timeout
                                                                 : ErrorCode::action_failed;
  return AdapterError(code,
                      "Accessibility read failed for " + std::string(what) + " during key dispatch")
      .with_details(json::Value{{"attribute", std::string(what)},
                                {"status", std::string(atspi::call_status_name(status))}});
}

}  // namespace

std::optional<Shortcut> wanted(const drovik_core::KeyCombo& combo) {
  Shortcut s;
  bool found = false;
  for (const Punctuation& p : kPunctuation) {
    if (combo.key == p.name) {
      s.character = std::string(1, p.character);
      found = true;
    }
  }
  if (!found) {
    auto upper = single_upper(combo.key);
    if (!upper) return std::nullopt;
    s.character = *upper;
  }
  bool cmd = false;
  s.mask = 0;
  for (Modifier m : combo.modifiers) {
    if (m == Modifier::shift) s.mask |= 1;
    if (m == Modifier::alt) s.mask |= 2;
    if (m == Modifier::ctrl) s.mask |= 4;
    if (m == Modifier::cmd) cmd = true;
  }
  if (!cmd) s.mask |= 8;
  return s;
}

std::optional<Shortcut> accelerator_of(std::string_view binding) {
  // The part after the second ';' (a binding without one is an accelerator alone).
  std::string_view accel = binding;
  if (const auto first = binding.find(';'); first != std::string_view::npos) {
    const auto second = binding.find(';', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    accel = binding.substr(second + 1);
  }
  if (accel.empty()) return std::nullopt;
  Shortcut s;
  s.mask = 0;
  bool cmd = false;
  while (!accel.empty() && accel.front() == '<') {
    const auto close = accel.find('>');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string name = vok_core::text::ascii_lower(accel.substr(1, close - 1));
    if (name == "shift")
      s.mask |= 1;
    else if (name == "alt" || name == "mod1")
      s.mask |= 2;
    else if (name == "control" || name == "ctrl" || name == "primary" || name == "ctl")
      s.mask |= 4;
    else if (name == "super" || name == "meta" || name == "mod4")
      cmd = true;
    else
      return std::nullopt;
    accel.remove_prefix(close + 1);
  }
  if (!cmd) s.mask |= 8;
  for (const Punctuation& p : kPunctuation) {
    if (accel == p.keysym) {
      s.character = std::string(1, p.character);
      return s;
    }
  }
  auto upper = single_upper(accel);
  if (!upper) return std::nullopt;
  s.character = *upper;
  return s;
}

AdapterError incomplete_menu_error(std::string_view kind, std::int64_t total, std::int64_t loaded) {
  json::Value details{{"kind", std::string(kind)}, {"complete", false}};
  if (kind == "child_limit") {
    details["total_count"] = total;
    details["loaded_count"] = loaded;
  }
  return AdapterError(ErrorCode::app_unresponsive,
                      "Menu shortcut lookup exceeded its bounded accessibility search")
      .with_details(std::move(details))
      .with_retry(drovik_core::RetryDisposition::unsafe);
}

bool is_bounded_menu_incomplete(const AdapterError& error) {
  if (error.code() != ErrorCode::app_unresponsive) return false;
  const json::Value* d = error.details();
  if (d == nullptr || !d->is_object()) return false;
  const std::string kind = d->value("kind", "");
  return kind == "node_limit" || kind == "child_limit" || kind == "depth_limit";
}

drovik_core::Result<std::vector<ObjectRef>> menu_bars(atspi::Bus& bus,
                                                      const std::vector<ObjectRef>& frames,
                                                      const drovik_core::Deadline& deadline) {
  std::vector<ObjectRef> bars;
  std::deque<ObjectRef> queue(frames.begin(), frames.end());
  std::size_t seen = 0;
  while (!queue.empty() && seen < kMenuBarSearchLimit) {
    VOK_TRY(deadline.ensure_remaining());
    ++seen;
    const ObjectRef object = std::move(queue.front());
    queue.pop_front();
    auto role = bus.role(object, deadline);
    if (role.deadline_exhausted) return std::unexpected(deadline.timeout_error());
    if (!role.ok()) continue;
    if (static_cast<Role>(role.value) == Role::menu_bar) {
      bars.push_back(object);
      continue;
    }
    if (no_menu_bar_below(role.value)) continue;
    auto kids = bus.tree().children(object, deadline);
    if (kids.deadline_exhausted) return std::unexpected(deadline.timeout_error());
    if (!kids.ok()) continue;
    for (auto& k : kids.value) queue.push_back(std::move(k));
  }
  return bars;
}

drovik_core::Result<bool> try_menu_bar_shortcut(atspi::Bus& bus,
                                                const std::vector<ObjectRef>& frames,
                                                const drovik_core::KeyCombo& combo,
                                                const drovik_core::Deadline& deadline) {
  const auto want = wanted(combo);
  if (!want) return false;

  const std::vector<ObjectRef> bars = VOK_TRY(menu_bars(bus, frames, deadline));
  if (bars.empty()) return false;

  std::deque<std::pair<ObjectRef, unsigned>> queue;
  for (const auto& bar : bars) queue.emplace_back(bar, 0);
  std::size_t examined = 0;
  while (!queue.empty()) {
    VOK_TRY(deadline.ensure_remaining());
    if (examined == kShortcutNodeLimit) return std::unexpected(incomplete_menu_error("node_limit"));
    auto [element, depth] = std::move(queue.front());
    queue.pop_front();
    auto actions = bus.action().action_bindings(element, deadline);
    if (actions.deadline_exhausted) return std::unexpected(deadline.timeout_error());
    if (!actions.ok() && actions.status != CallStatus::unsupported &&
        actions.status != CallStatus::no_value)
      return std::unexpected(shortcut_read_error("key binding", actions.status));
    if (actions.ok() && !actions.value.empty()) {
      if (accelerator_of(actions.value.front().second) == want) {
        // The item's press, classified as every element action's: an item that does not
        // implement it is no press (the key goes out instead), one with no effect to tell
        // is uncertain, and the deadline gone by meanwhile is its timeout.
        auto pressed = bus.action().do_action(element, 0, deadline);
        const auto signal =
            VOK_TRY(atspi::signal_or_error("AXPress", "DoAction", pressed, deadline));
        if (signal == atspi::Signal::uninformative)
          return std::unexpected(atspi::no_verifiable_effect("AXPress", pressed.status));
        const bool applied = signal == atspi::Signal::applied;
        if (deadline.is_expired())
          return std::unexpected(deadline.timeout_error().with_delivery(
              applied ? DeliveryDisposition::delivered_unverified
                      : DeliveryDisposition::not_delivered));
        return applied;
      }
    }
    auto kids = bus.tree().children(element, deadline);
    if (kids.deadline_exhausted) return std::unexpected(deadline.timeout_error());
    if (!kids.ok()) {
      if (kids.status == CallStatus::unsupported || kids.status == CallStatus::no_value) {
        ++examined;
        continue;
      }
      return std::unexpected(shortcut_read_error("children", kids.status));
    }
    if (!kids.value.empty() && depth >= kShortcutDepthLimit)
      return std::unexpected(incomplete_menu_error("depth_limit"));
    if (kids.value.size() > kShortcutChildLimit)
      return std::unexpected(incomplete_menu_error("child_limit",
                                                   static_cast<std::int64_t>(kids.value.size()),
                                                   static_cast<std::int64_t>(kShortcutChildLimit)));
    for (auto& k : kids.value) queue.emplace_back(std::move(k), depth + 1);
    ++examined;
  }
  return false;
}

}  // namespace drovik_macos::key_dispatch
