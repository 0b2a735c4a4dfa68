// The application inventory on Linux: the processes that show an accessibility tree (the
// registry's applications) or own a managed X11 window, merged by pid, each with its process
// instance token, verified against the live process, and captured until two consecutive
// captures agree.
//
// An application's name is its executable's file name (the same name the window records
// carry as their owner); it has no bundle id.
//
//   sources          both are required: either failing is APP_UNRESPONSIVE "A required macOS
//                    app inventory source failed" (kind "inventory_sources", retryable,
//                    complete false, failures: source "x11_clients" or "atspi_registry", code,
//                    message, details); a listed X window that cannot be read fails the X
//                    source ("X11 window vanished during inventory")
//   merge            a token disagreeing between the two sources for one pid, or a process
//                    gone before the capture ends, is APP_UNRESPONSIVE "Application inventory
//                    changed while exact identity was being assembled" (kind
//                    "inventory_identity_race", phase, retryable)
//   stabilisation    5 ms between captures at most; TIMEOUT "macOS app inventory timed out"
//                    for a capture past the deadline, "macOS application inventory did not
//                    stabilize before the deadline" (kind "application_inventory_unstable",
//                    attempts, churn_events, retryable, last_failure, last_failure_details)
//   scoped           the captures narrowed to the names (by app_name_matches) or pids given
//                    before any identity is read (another application exiting meanwhile is
//                    no race), until two consecutive narrowed captures agree; both empty keep
//                    everything
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "drovik_core/system/records.hpp"
#include "drovik_macos/system/windows.hpp"

namespace drovik_macos::apps {

using drovik_core::Result;

// One capture, not stabilised; with `keep`, narrowed to the applications it keeps (by pid
// and executable name) before any identity is read. The deadline is tested before the
// sources and again before the identities are verified.
Result<std::vector<drovik_core::AppInfo>> capture(
    Desktop& desktop, const drovik_core::Deadline& deadline,
    const std::function<bool(const drovik_core::AppInfo&)>& keep = nullptr);
Result<std::vector<drovik_core::AppInfo>> list_apps(Desktop& desktop,
                                                    const drovik_core::Deadline& deadline);
// The captures narrowed to the applications `keep` keeps (all when empty), until two
// consecutive narrowed captures agree: churn among the others does not delay the answer.
Result<std::vector<drovik_core::AppInfo>> stabilize(
    Desktop& desktop, const drovik_core::Deadline& deadline,
    const std::function<bool(const drovik_core::AppInfo&)>& keep);
// The applications with a window on screen, front to back: the owners of the managed
// windows that are mapped, viewable and not minimised, of a kept type (normal, dialog,
// utility, toolbar, splash: no dock or desktop), in the window manager's stacking order
// (_NET_CLIENT_LIST_STACKING) from the top; one entry per pid, named as its frontmost window's
// owner (the executable's file name, `clean`ed); `front` on the first only. APP_UNRESPONSIVE
// "the window list is not available" when the window manager publishes no stacking order.
struct OnScreenApp {
  std::string name;
  pid_t pid = 0;
  bool front = false;
};
Result<std::vector<OnScreenApp>> on_screen(Desktop& desktop);

// Called with each application's pid just before its identity is verified (none: nothing).
void set_before_verify_for_testing(std::function<void(pid_t)> before);

Result<std::vector<drovik_core::AppInfo>> list_apps_scoped(
    Desktop& desktop, const std::vector<std::string>& names,
    const std::vector<drovik_core::ProcessId>& pids, const drovik_core::Deadline& deadline);

}  // namespace drovik_macos::apps
