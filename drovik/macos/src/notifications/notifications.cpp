// Other programs' notifications through the notification server's accessible windows.
//
// Every operation lists afresh: a notification window lives a few seconds, and an object
// read a moment ago may be gone. A dismissal counts only when a later listing shows one
// notification fewer of the same app, title and body, so two identical notifications are
// never mistaken for one that went away.
#include "drovik_macos/notifications/notifications.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "actions/act.hpp"
#include "drovik_core/wait/clock.hpp"
#include "drovik_macos/atspi/applications.hpp"
#include "drovik_macos/atspi/bus.hpp"
#include "drovik_macos/atspi/roles.hpp"
#include "drovik_macos/input/synthesis.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"

namespace drovik_macos::notifications {

namespace json = vok_core::json;
using atspi::CallStatus;
using atspi::ObjectRef;
using atspi::Role;
using atspi::State;
using drovik_core::AdapterError;
using drovik_core::Deadline;
using drovik_core::DeliveryDisposition;
using drovik_core::ErrorCode;
using drovik_core::NotificationInfo;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kChildLimit = 256;
constexpr int kMaxDepth = 10;

AdapterError read_error(std::string_view what, CallStatus status) {
  const ErrorCode code = status == CallStatus::cannot_complete   ? ErrorCode::app_unresponsive
                         : status == CallStatus::disabled        ? ErrorCode::perm_denied
                         : status == CallStatus::invalid_element ? ErrorCode::stale_ref
                                                                 : ErrorCode::action_failed;
  const bool retryable = status == CallStatus::cannot_complete;
  return AdapterError(code, "Accessibility read failed for " + std::string(what))
      .with_details(json::Value{{"attribute", std::string(what)},
                                {"status", std::string(atspi::call_status_name(status))},
                                {"retryable", retryable}})
      .with_delivery(DeliveryDisposition::not_delivered);
}

template <class T>
Result<T> value_of(const atspi::Read<T>& r, std::string_view what, const Deadline& deadline) {
  if (r.deadline_exhausted || deadline.is_expired())
    return std::unexpected(deadline.timeout_error());
  if (!r.ok()) return std::unexpected(read_error(what, r.status));
  return r.value;
}

// A strategy may go on past these: the object went away, the application was too busy, or
// the step did not apply. Past the deadline nothing goes on.
Result<void> tolerate(const AdapterError& e, const Deadline& deadline) {
  if (deadline.is_expired()) return std::unexpected(deadline.timeout_error());
  switch (e.code()) {
    case ErrorCode::action_failed:
    case ErrorCode::action_not_supported:
    case ErrorCode::stale_ref:
    case ErrorCode::app_unresponsive:
      return {};
    default:
      return std::unexpected(e);
  }
}

Result<std::vector<ObjectRef>> children_of(atspi::Bus& bus, const ObjectRef& o,
                                           const Deadline& deadline) {
  auto kids = VOK_TRY(value_of(bus.tree().children(o, deadline), "children", deadline));
  if (kids.size() >= kChildLimit)
    return std::unexpected(AdapterError(ErrorCode::app_unresponsive,
                                        "Notification traversal reached its bounded child limit")
                               .with_details(json::Value{{"complete", false}}));
  return kids;
}

bool says_close(std::string_view label) {
  const std::string lower = vok_core::text::to_lower(label);
  return lower.find("close") != std::string::npos || lower.find("clear") != std::string::npos ||
         lower.find("dismiss") != std::string::npos;
}

// The texts and buttons below one notification window, depth first.
struct Reading {
  std::vector<std::string> texts;
  std::optional<drovik_core::Rect> title_extents;
  std::vector<Button> buttons;
};

Result<void> read_below(atspi::Bus& bus, const ObjectRef& o, int depth, Reading& out,
                        const Deadline& deadline) {
  if (depth > kMaxDepth) return {};
  for (const ObjectRef& c : VOK_TRY(children_of(bus, o, deadline))) {
    const std::uint32_t role = VOK_TRY(value_of(bus.role(c, deadline), "role", deadline));
    if (role == static_cast<std::uint32_t>(Role::label)) {
      const atspi::StateSet states = VOK_TRY(value_of(bus.states(c, deadline), "states", deadline));
      if (!states.has(State::showing)) continue;
      const std::string name = VOK_TRY(value_of(bus.name(c, deadline), "name", deadline));
      if (name.empty()) continue;
      if (out.texts.empty()) {
        auto at = bus.component().extents(c, deadline);
        if (at.ok()) out.title_extents = at.value;
      }
      out.texts.push_back(name);
    } else if (role == static_cast<std::uint32_t>(Role::push_button)) {
      const atspi::AccessibleProps p =
          VOK_TRY(value_of(bus.properties(c, deadline), "properties", deadline));
      Button b{c, p.name.empty() ? p.description : p.name, !p.name.empty()};
      if (!b.label.empty()) out.buttons.push_back(std::move(b));
    } else {
      VOK_TRY(read_below(bus, c, depth + 1, out, deadline));
    }
  }
  return {};
}

// The showing notification windows in the registry's order, each numbered whether or not
// the text filter keeps it; the windows after the one that brought the kept entries to
// `limit` are not read.
Result<std::vector<Entry>> list_all(Desktop& d, const std::optional<std::string>& text_lower,
                                    std::uint64_t limit, const Deadline& deadline) {
  const auto pid = VOK_TRY(server_pid(deadline));
  if (!pid) return std::vector<Entry>{};
  auto roots = atspi::roots_of_pid(*d.bus, *pid, deadline);
  if (!roots) return std::unexpected(roots.error());
  if (roots->empty())
    return std::unexpected(drovik_core::errors::not_supported("notifications of other programs")
                               .with_platform_detail("the notification server (pid " +
                                                     std::to_string(*pid) +
                                                     ") shows no accessible windows"));
  auto frames = atspi::frames_of(*d.bus, *pid, deadline);
  if (!frames) return std::unexpected(frames.error());
  std::vector<Entry> out;
  std::uint64_t index = 0;
  for (const atspi::Frame& f : *frames) {
    if (!f.states.has(State::showing)) continue;
    Reading r;
    auto read = read_below(*d.bus, f.ref, 0, r, deadline);
    if (!read) {
      // A window that closed while it was read is no notification any more.
      VOK_TRY(tolerate(read.error(), deadline));
      continue;
    }
    if (r.texts.empty()) continue;
    Entry e;
    e.window = f.ref;
    e.title_extents = r.title_extents;
    e.info.title = r.texts.front();
    if (r.texts.size() > 1) {
      std::string body;
      for (std::size_t i = 1; i < r.texts.size(); ++i) {
        if (i > 1) body += '\n';
        body += r.texts[i];
      }
      e.info.body = std::move(body);
    }
    for (const Button& b : r.buttons)
      if (b.named) e.info.actions.push_back(b.label);
    e.buttons = std::move(r.buttons);
    e.info.index = ++index;
    if (out.size() < limit && matches_filters(e.info, std::nullopt, text_lower))
      out.push_back(std::move(e));
    if (out.size() >= limit) break;
  }
  return out;
}

Result<std::vector<Entry>> list_all(Desktop& d, const Deadline& deadline) {
  return list_all(d, std::nullopt, UINT64_MAX, deadline);
}

bool identical(const NotificationInfo& a, const NotificationInfo& b) {
  return a.app_name == b.app_name && a.title == b.title && a.body == b.body;
}

std::size_t identity_count(const std::vector<Entry>& list, const NotificationInfo& target) {
  return static_cast<std::size_t>(
      std::ranges::count_if(list, [&](const Entry& e) { return identical(e.info, target); }));
}

Result<Entry> listed_target(Desktop& d, const drovik_core::NotificationTarget& target,
                            const Deadline& deadline) {
  auto all = VOK_TRY(list_all(d, deadline));
  for (Entry& e : all) {
    if (e.info.index != target.index) continue;
    VOK_TRY(drovik_core::verify_notification_identity(target.index, target.expected, e.info));
    return std::move(e);
  }
  return std::unexpected(drovik_core::errors::notification_not_found(target.index));
}

// True once a listing within 250 ms shows fewer notifications identical to the target than
// `before`; false when none does while the operation still has time.
Result<bool> verified_gone(Desktop& d, const NotificationInfo& target, std::size_t before,
                           const Deadline& deadline) {
  const Deadline check = deadline.capped(250ms);
  for (;;) {
    auto list = list_all(d, check);
    if (list) {
      if (identity_count(*list, target) < before) return true;
    } else if (list.error().code() != ErrorCode::timeout) {
      VOK_TRY(tolerate(list.error(), deadline));
    }
    if (check.is_expired()) {
      if (deadline.is_expired()) return std::unexpected(deadline.timeout_error());
      return false;
    }
    drovik_core::clock::sleep_for(std::min<drovik_core::clock::Duration>(25ms, check.remaining()));
  }
}

// Every act on a notification (its dismissal, one or all, and its actions) belongs to a
// person's foreground session: without the policy's physical interaction nothing is done.
Result<void> foreground_access(const drovik_core::KeyPressOptions& policy) {
  if (policy.allow_focus_change) return {};
  return std::unexpected(drovik_core::errors::policy_denied_for_policy(
      "Notification Center interaction requires foreground access", false,
      policy.allow_cursor_move));
}

Result<void> dismiss_entry(Desktop& d, input::XInput* in, const Entry& entry,
                           const drovik_core::KeyPressOptions& policy, std::size_t before,
                           const Deadline& deadline) {
  // The close control, pressed through accessibility: the first press performed ends the
  // search, a press that failed in a way a strategy may go past goes on to the next one.
  // Whatever the presses answered, the listing decides (one may have closed it anyway).
  for (const Button& b : entry.buttons) {
    if (!says_close(b.label)) continue;
    auto pressed = d.bus->action().do_action(b.ref, 0, deadline);
    if (!pressed.ok()) {
      VOK_TRY(tolerate(read_error("close button", pressed.status), deadline));
      continue;
    }
    if (pressed.value) break;
  }
  if (VOK_TRY(verified_gone(d, entry.info, before, deadline))) return {};
  // The pointer: a click on the notification's title closes it.
  if (!policy.allow_cursor_move || !policy.allow_focus_change)
    return std::unexpected(drovik_core::errors::policy_denied_for_policy(
        "Notification dismissal requires revealing its close control with the pointer",
        policy.allow_focus_change, false));
  const drovik_core::Point point = VOK_TRY(hover_point(entry));
  if (in) {
    drovik_core::MouseEvent click;
    click.kind.type = drovik_core::MouseEventKind::Type::click;
    click.point = point;
    auto clicked = input::synthesize_mouse(*in, click, deadline);
    if (!clicked) {
      VOK_TRY(tolerate(clicked.error(), deadline));
    } else if (VOK_TRY(verified_gone(d, entry.info, before, deadline))) {
      return {};
    }
  }
  return std::unexpected(AdapterError(
      ErrorCode::action_failed,
      "All dismiss strategies failed (AXDismiss, AXRemoveFromParent, close button, hover+close)"));
}

}  // namespace

Result<std::optional<pid_t>> server_pid(const Deadline& deadline) {
  GError* error = nullptr;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!session) {
    std::string detail = error ? error->message : "no session bus";
    g_clear_error(&error);
    return std::unexpected(
        AdapterError(ErrorCode::app_unresponsive, "The session bus is not available")
            .with_platform_detail(detail));
  }
  const int ms = VOK_TRY(atspi::read_timeout_ms(deadline));
  GVariant* reply = g_dbus_connection_call_sync(
      session, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.Notifications"),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, ms, nullptr, &error);
  g_object_unref(session);
  if (!reply) {
    bool no_owner = false;
    if (error && g_dbus_error_is_remote_error(error)) {
      gchar* name = g_dbus_error_get_remote_error(error);  // a copy, ours to free
      no_owner = name && std::string_view(name) == "org.freedesktop.DBus.Error.NameHasNoOwner";
      g_free(name);
    }
    std::string detail = error ? error->message : "no reply";
    g_clear_error(&error);
    if (no_owner) return std::nullopt;
    return std::unexpected(AdapterError(ErrorCode::app_unresponsive,
                                        "The notification server's process could not be read")
                               .with_platform_detail(detail));
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return std::optional<pid_t>(static_cast<pid_t>(pid));
}

Result<drovik_core::Point> hover_point(const Entry& entry) {
  const auto& at = entry.title_extents;
  if (!at || !(at->width > 0) || !(at->height > 0))
    return std::unexpected(
        AdapterError(ErrorCode::internal, "Cannot read notification bounds for hover"));
  return drovik_core::Point{at->x + at->width * 0.5, at->y + at->height * 0.5};
}

bool matches_filters(const NotificationInfo& info, const std::optional<std::string>& app_lower,
                     const std::optional<std::string>& text_lower) {
  if (app_lower && vok_core::text::to_lower(info.app_name).find(*app_lower) == std::string::npos)
    return false;
  if (text_lower) {
    const std::string text =
        vok_core::text::to_lower(info.title + " " + info.body.value_or("") + " " + info.app_name);
    if (text.find(*text_lower) == std::string::npos) return false;
  }
  return true;
}

Result<std::vector<Entry>> list_entries(Desktop& d, const drovik_core::NotificationFilter& filter,
                                        std::uint64_t limit, const Deadline& deadline) {
  if (filter.app)
    return std::unexpected(drovik_core::errors::not_supported("notification application filter"));
  std::optional<std::string> text;
  if (filter.text) text = vok_core::text::to_lower(*filter.text);
  return list_all(d, text, limit, deadline);
}

Result<NotificationInfo> dismiss(Desktop& d, input::XInput* in,
                                 const drovik_core::NotificationTarget& target,
                                 const Deadline& deadline) {
  VOK_TRY(foreground_access(target.policy));
  const Entry entry = VOK_TRY(listed_target(d, target, deadline));
  const auto all = VOK_TRY(list_all(d, deadline));
  const std::size_t before = std::max<std::size_t>(1, identity_count(all, entry.info));
  VOK_TRY(dismiss_entry(d, in, entry, target.policy, before, deadline));
  return entry.info;
}

Result<std::pair<std::vector<NotificationInfo>, std::vector<std::string>>> dismiss_all(
    Desktop& d, input::XInput* in, const drovik_core::NotificationFilter& filter,
    const drovik_core::KeyPressOptions& policy, const Deadline& deadline) {
  VOK_TRY(foreground_access(policy));
  const auto initial = VOK_TRY(list_entries(d, filter, UINT64_MAX, deadline));
  std::vector<NotificationInfo> dismissed;
  std::vector<std::string> failures;
  for (auto it = initial.rbegin(); it != initial.rend(); ++it) {
    const auto fresh = VOK_TRY(list_entries(d, filter, UINT64_MAX, deadline));
    const auto same =
        std::ranges::find_if(fresh, [&](const Entry& e) { return identical(e.info, it->info); });
    if (same == fresh.end()) {
      failures.push_back("#" + std::to_string(it->info.index) +
                         ": notification disappeared before dismissal was attempted");
      continue;
    }
    auto done = dismiss_entry(d, in, *same, policy, identity_count(fresh, it->info), deadline);
    if (done) {
      dismissed.push_back(it->info);
    } else {
      failures.push_back("#" + std::to_string(it->info.index) + ": " + done.error().message());
    }
  }
  return std::pair{std::move(dismissed), std::move(failures)};
}

namespace {

std::mutex before_press_mutex;
std::function<void()> before_press_hook;

std::function<void()> before_press() {
  const std::lock_guard held(before_press_mutex);
  return before_press_hook;
}

}  // namespace

void set_before_press_for_testing(std::function<void()> before) {
  const std::lock_guard held(before_press_mutex);
  before_press_hook = std::move(before);
}

Result<drovik_core::ActionResult> press_action(Desktop& d,
                                               const drovik_core::NotificationTarget& target,
                                               const std::string& action,
                                               const Deadline& deadline) {
  VOK_TRY(foreground_access(target.policy));
  const Entry entry = VOK_TRY(listed_target(d, target, deadline));
  const std::string wanted = vok_core::text::to_lower(action);
  for (const Button& b : entry.buttons) {
    if (!b.named || vok_core::text::to_lower(b.label) != wanted) continue;
    if (const auto before = before_press()) before();
    auto pressed = d.bus->action().do_action(b.ref, 0, deadline);
    if (pressed.deadline_exhausted) return std::unexpected(deadline.timeout_error());
    // A press the bus refused or could not make is the element actions' error for that
    // answer; one it answered without performing is the press that failed.
    if (!pressed.ok())
      VOK_TRY(actions::detail::signal_or_error("AXPress", "DoAction", pressed, deadline));
    if (!pressed.ok() || !pressed.value)
      return std::unexpected(AdapterError(
          ErrorCode::action_failed, "Failed to press '" + action + "' button on notification " +
                                        std::to_string(target.index)));
    return drovik_core::ActionResult::named(action);
  }
  return std::unexpected(AdapterError(
      ErrorCode::action_failed,
      "Action '" + action + "' not found on notification " + std::to_string(target.index)));
}

}  // namespace drovik_macos::notifications
