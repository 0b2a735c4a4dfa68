// Windows: the X11 window records joined with what accessibility knows of them, the focused
// window, and strict resolution of a window record handed out earlier.
//
// The bridge between an accessible frame and the X window it draws: X11 gives accessibility
// no window id, so a frame is matched to the windows of its own process by geometry (its
// extents equal to the window's frame, or to its client area, to the pixel) and, among
// windows of the same geometry or for a frame without extents, by title (toolkits may name
// the frame otherwise than the window: GTK leaves an untitled frame nameless while the
// window carries the program's name). Exactly one window matching gives the frame's window
// number; several leave it unknown and answer
// ACTION_NOT_SUPPORTED "The accessible window could not be matched to one X11 window" (kind
// "resolution_window_bridge_unavailable", retryable false), which the callers treat as the
// bridge being unavailable for that frame.
//
//   list_windows            the stabilised records of every (or one application's) window,
//                           the active window (_NET_ACTIVE_WINDOW) marked focused, the
//                           accessible flag set for windows whose frame bridges to them (each
//                           process read once, within 50 ms of the deadline when every
//                           application's windows are listed, its instance checked before and
//                           after); focused_only keeps the focused window alone.
//                           Each attempt reads the application inventory (the owners) before
//                           and after the windows: the windows must belong to those instances
//                           and the owners (the matching ones, for one application) must not
//                           have changed, else the attempt is retried every 5 ms at most
//                           until the deadline (global_timeout). An application query that
//                           matches no running application is APP_NOT_FOUND "No running
//                           application matches '{}'" (hint "Run 'list-apps' to see running
//                           applications, or launch the app first."), not retried
//   focused_window          the active window, or none: the stabilised records of its
//                           owner joined as list_windows joins them (focused only), then the
//                           active window's owner read again; APP_UNRESPONSIVE "Foreground
//                           application changed during focus verification" when the focus
//                           went to another application (or to none) meanwhile
//   exact_window_for_pid    the one real window of a process (the only one, or the only
//                           focused one), its stabilised records joined as list_windows joins
//                           them: AMBIGUOUS_TARGET "Process {pid} has multiple visible
//                           windows and no exact focused window", WINDOW_NOT_FOUND "Process
//                           {pid} has no visible window"
//   resolve_window_strict   the live record of a claim: its id names a live window of the
//                           same process instance (and application name and title where the
//                           claim has them), else INVALID_ARGS "Invalid window id: '{id}'",
//                           WINDOW_NOT_FOUND "Window '{id}' not found" or "Window '{id}'
//                           identity mismatch"; the owner's accessible windows are read
//                           between two checks of the record, and a read that fails is the
//                           answer (an application that does not answer, a refused bus)
//   window_element_for_info the accessible frame of a claim: by its verified window number
//                           through the bridge, then by the verified title; ACTION_NOT_SUPPORTED
//                           "Window '{id}' exists but is not exposed through accessibility"
//                           (kind "window_without_accessibility_element"); a claim without an
//                           id is found by its exact title among the process's frames; an
//                           application too busy to answer is asked again every 25 ms until
//                           the deadline
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "drovik_core/adapter/requests.hpp"
#include "drovik_core/system/records.hpp"
#include "drovik_macos/atspi/applications.hpp"
#include "drovik_macos/x11/window_records.hpp"

namespace drovik_macos {

// The two connections the Linux side reads the desktop through.
struct Desktop {
  atspi::Bus* bus = nullptr;
  x11::XConnection* x = nullptr;
};

namespace windows {

using drovik_core::AdapterError;
using drovik_core::Result;

AdapterError bridge_unavailable_error();
bool is_bridge_unavailable(const AdapterError& error);

// The window number of a frame among the records of its own process.
Result<std::optional<std::int64_t>> frame_window_number(
    const atspi::Frame& frame, const std::vector<x11::WindowRecord>& records);

// The window numbers the process's frames bridge to (a frame the bridge cannot place is left
// out).
Result<std::set<std::int64_t>> accessible_numbers(Desktop& desktop, pid_t pid,
                                                  const std::vector<x11::WindowRecord>& records,
                                                  const drovik_core::Deadline& deadline);

Result<std::vector<drovik_core::WindowInfo>> list_windows(Desktop& desktop,
                                                          const drovik_core::WindowQuery& query,
                                                          const drovik_core::Deadline& deadline);

// APP_UNRESPONSIVE "Window owner identity changed during global inventory" (kind
// "global_window_owner_churn", pid or null, phase, complete false, retryable).
AdapterError owner_churn_error(std::optional<pid_t> pid, std::string phase);
// APP_UNRESPONSIVE "Window owner changed while exact window identity was being assembled"
// (kind "window_identity_race", pid, phase, complete false, retryable).
AdapterError identity_race_error(pid_t pid, std::string phase);
// TIMEOUT "Global application window inventory did not stabilize before deadline" with the
// attempts made and what the last retryable failure's details said (kind
// "global_window_inventory_unstable", attempts, last_code, last_kind, skipped,
// last_operation, last_status, last_failure_field, last_failure_index, last_failure_pid,
// complete false, retryable).
AdapterError global_timeout(std::uint64_t attempts, const std::optional<AdapterError>& last);
// Every record carries its owner's token, one per pid, naming the run the owner snapshot
// holds: owner_churn_error with phase "process_instance_missing", "process_instance_conflict",
// "owner_not_eligible" or "process_generation_changed" otherwise.
Result<void> validate_record_generations(const std::vector<x11::WindowRecord>& records,
                                         const std::vector<drovik_core::AppInfo>& owners);
// Whether the owners that match an application query are the same in two owner snapshots:
// the same pids, each with the same instance token (the exact run). Names and bundle ids may
// change between the two.
bool same_selection(const std::vector<drovik_core::AppInfo>& first,
                    const std::vector<drovik_core::AppInfo>& second, std::string_view query);
Result<std::optional<drovik_core::WindowInfo>> focused_window(
    Desktop& desktop, const drovik_core::Deadline& deadline);
Result<drovik_core::WindowInfo> exact_window_for_pid(Desktop& desktop, pid_t pid,
                                                     const drovik_core::Deadline& deadline);

AdapterError invalid_window_id(const std::string& id);
AdapterError window_not_found(const std::string& id);
AdapterError window_identity_mismatch(const std::string& id);
AdapterError not_exposed(const std::string& id);

Result<void> verify_window_record(const drovik_core::WindowInfo& claim,
                                  const x11::WindowRecord& record);
Result<x11::WindowRecord> locate_verified_record(Desktop& desktop,
                                                 const drovik_core::WindowInfo& claim,
                                                 const drovik_core::Deadline& deadline);
Result<drovik_core::WindowInfo> resolve_window_strict(Desktop& desktop,
                                                      const drovik_core::WindowInfo& claim,
                                                      const drovik_core::Deadline& deadline);
// The frame drawing window `number` of the process: by the bridge, then (when the record
// has a title) by that exact title; none when neither finds it.
Result<std::optional<atspi::ObjectRef>> frame_for_number(Desktop& desktop, pid_t pid,
                                                         std::int64_t number,
                                                         const std::optional<std::string>& title,
                                                         const drovik_core::Deadline& deadline);
Result<atspi::ObjectRef> window_element_for_info(Desktop& desktop,
                                                 const drovik_core::WindowInfo& claim,
                                                 const drovik_core::Deadline& deadline);

}  // namespace windows
}  // namespace drovik_macos
