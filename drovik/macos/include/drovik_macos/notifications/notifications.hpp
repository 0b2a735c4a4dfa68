// Other programs' notifications on Linux: the notification server of the session (the owner
// of org.freedesktop.Notifications on the session bus) shows each notification as a window of
// its own; a server whose windows are GTK (xfce4-notifyd, GNOME's notification-daemon) is
// read through the accessibility bus like any other application. This layer lists those
// windows as notifications, presses their action buttons and dismisses them.
//
// A notification is one showing window of the server: its first non-empty label is the
// title, the labels after it are the body (joined by line feeds), its named push buttons are
// the actions (in walk order), a push button whose name or description says "close", "clear"
// or "dismiss" is its close control. The servers show no sending program's name, so
// `app_name` is empty. Indexes count the showing notification windows from 1 in the
// registry's order, filtered-out ones included.
//
//   list            no server, or a server with no notification showing: nothing; a server
//                   that is not on the accessibility bus: PLATFORM_NOT_SUPPORTED for
//                   "notifications of other programs"; an application filter:
//                   PLATFORM_NOT_SUPPORTED for "notification application filter" (no name
//                   to match); a text filter matches, both Unicode lower-cased, "title body app";
//                   the windows after the one that brought the listing to its limit are not
//                   read
//   read failures   "Accessibility read failed for {}" (APP_UNRESPONSIVE retryable for no
//                   answer, PERM_DENIED for a refused bus, STALE_REF for a gone object,
//                   ACTION_FAILED otherwise), delivery not_delivered; APP_UNRESPONSIVE
//                   "Notification traversal reached its bounded child limit" for a list of
//                   256 or more children
//   foreground      every dismissal and action press needs the policy's physical
//                   interaction: POLICY_DENIED "Notification Center interaction requires
//                   foreground access" without it (its hint by the cursor flag), nothing read
//   dismiss         the close control pressed through accessibility (verified whatever the
//                   presses answered), else (physical input
//                   and pointer moves allowed) a click on the notification's title, which
//                   closes it; each verified by the count of identical notifications (same
//                   app, title and body) dropping within 250 ms; INTERNAL "Cannot read
//                   notification bounds for hover" for a title without extents; POLICY_DENIED
//                   "Notification dismissal requires revealing its close control with the
//                   pointer" when only the click is left and the policy forbids it;
//                   ACTION_FAILED "All dismiss strategies failed (AXDismiss,
//                   AXRemoveFromParent, close button, hover+close)"
//   dismiss_all     from the last listed to the first, each found again in a fresh listing
//                   ("#{}: notification disappeared before dismissal was attempted", "#{}:
//                   {}" for one that failed: logged, never failing the whole)
//   press_action    the button whose label equals the action, both Unicode lower-cased, pressed
//   through
//                   accessibility: ACTION_FAILED "Action '{}' not found on notification {}",
//                   "Failed to press '{}' button on notification {}" for a press not
//                   performed; a press the bus refused or could not make is the element
//                   actions' error for its answer (a gone button STALE_REF, ...)
//   stale targets   NOTIFICATION_NOT_FOUND for an index not listed or one whose title (or
//                   app name) no longer matches what the caller saw
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drovik_core/actions/action_result.hpp"
#include "drovik_core/adapter/requests.hpp"
#include "drovik_core/system/records.hpp"
#include "drovik_core/wait/deadline.hpp"
#include "drovik_macos/atspi/object_ref.hpp"
#include "drovik_macos/system/windows.hpp"

namespace drovik_macos::input {
class XInput;
}

namespace drovik_macos::notifications {

using drovik_core::Result;

struct Button {
  atspi::ObjectRef ref;
  std::string label;  // the name, else the description
  bool named = false;
};

// One listed notification with the live objects it was read from.
struct Entry {
  drovik_core::NotificationInfo info;
  atspi::ObjectRef window;
  std::optional<drovik_core::Rect> title_extents;
  std::vector<Button> buttons;
};

// The pid of the session's notification server; none when no program owns the name.
Result<std::optional<pid_t>> server_pid(const drovik_core::Deadline& deadline);

// At most `limit` entries that pass the filter.
Result<std::vector<Entry>> list_entries(Desktop& desktop,
                                        const drovik_core::NotificationFilter& filter,
                                        std::uint64_t limit, const drovik_core::Deadline& deadline);

// Where the pointer goes to close a notification: the middle of its title. INTERNAL "Cannot
// read notification bounds for hover" when the title's extents were not read or have no area.
Result<drovik_core::Point> hover_point(const Entry& entry);

// The filter rule on one notification (both texts already lower-cased, full Unicode).
bool matches_filters(const drovik_core::NotificationInfo& info,
                     const std::optional<std::string>& app_lower,
                     const std::optional<std::string>& text_lower);

// `input` may be null (no synthetic input on this display): the click is then not offered.
Result<drovik_core::NotificationInfo> dismiss(Desktop& desktop, input::XInput* input,
                                              const drovik_core::NotificationTarget& target,
                                              const drovik_core::Deadline& deadline);
// The dismissed notifications and the failure texts, in walk order (last listed first).
Result<std::pair<std::vector<drovik_core::NotificationInfo>, std::vector<std::string>>> dismiss_all(
    Desktop& desktop, input::XInput* input, const drovik_core::NotificationFilter& filter,
    const drovik_core::KeyPressOptions& policy, const drovik_core::Deadline& deadline);
Result<drovik_core::ActionResult> press_action(Desktop& desktop,
                                               const drovik_core::NotificationTarget& target,
                                               const std::string& action,
                                               const drovik_core::Deadline& deadline);
// Test seam: run when `press_action` found its button, just before pressing it; an empty
// function removes it.
void set_before_press_for_testing(std::function<void()> before);

}  // namespace drovik_macos::notifications
