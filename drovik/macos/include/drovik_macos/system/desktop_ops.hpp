// What the platform does to applications and windows rather than to elements: focusing a
// window, moving, resizing, minimising, maximising and restoring it, closing an exact
// application instance, launching an application, and taking pictures of windows and
// screens. Every operation is a request to the window manager (EWMH) or the X server read
// back until it took effect or the deadline ends.
//
//   focus_window   the window resolved strictly; its process made frontmost (the owner of
//                  the active window) by activating the window, unless it already is, then
//                  the window made the active one, each polled every 5 ms for at most 500 ms:
//                  TIMEOUT "application did not become frontmost" / "window did not become
//                  main" (hint "The target application may be busy or unresponsive", details
//                  kind "focus_verification", physical_delivery_started false), delivered
//                  unverified (the second not delivered when the process was already
//                  frontmost); then the process checked frontmost again
//   verify_app_focused / verify_window_main
//                  just before physical input: ACTION_FAILED "Target application lost focus
//                  before physical input delivery" (details pid, physical_delivery_started
//                  false) / "Target window lost main-window status before physical input
//                  delivery"
//   window_op      _NET_MOVERESIZE_WINDOW (move: the frame's origin; resize: the client area
//                  that gives the frame the asked size), XIconifyWindow (minimise),
//                  _NET_WM_STATE (maximise, and restore of a maximised window),
//                  _NET_ACTIVE_WINDOW (restore of a minimised one); read back within 2 points
//                  every 10 ms until the deadline: TIMEOUT "Window operation did not reach its
//                  requested postcondition", delivered unverified
//   requests       a request the window manager does not list in _NET_SUPPORTED is not sent:
//                  ACTION_NOT_SUPPORTED "Accessibility does not support {operation}" (not
//                  delivered); one sent as the deadline passed is its TIMEOUT with kind
//                  "mutation_completed_after_deadline", delivered unverified; a lost X display
//                  is ACTION_FAILED "Could not verify focus through accessibility"
//   close_exact    the instance verified by its token, _NET_CLOSE_WINDOW to each of its
//                  windows, its exit waited for every 25 ms; with `force`, after half the time
//                  left (at once for an instance without a window), SIGTERM through a pidfd of
//                  the verified instance; true when it exited after the request, false when it
//                  was already gone. Without a window and without `force` nothing is sent:
//                  ACTION_FAILED "The native termination API did not accept the request for
//                  '{name}'" (not delivered); a deadline already passed is its TIMEOUT, not
//                  delivered
//   launch         an application's desktop entry (`<name>.desktop`, or the entry whose Name
//                  or Exec program is the name, in $XDG_DATA_HOME and $XDG_DATA_DIRS) run from
//                  its Exec line without a shell (field codes dropped), else the program of
//                  that name on PATH, in a process group of its own; complete when a window
//                  whose _NET_WM_PID is the new process shows in the window inventory and the
//                  accessibility registry lists the process. A launch whose process ends
//                  while another instance of the same program (by executable) shows a window
//                  handed the launch over to it: the result is that running instance
//                  ("reused"). With `reuse`, a running instance is answered without a launch.
//                  The result's renderer flag is renderer_kind::detect_chromium for the
//                  instance answered
//   screenshot     a window through Composite (the window redirected for the moment of the
//                  read, its own pixels even when covered), else the screen rectangle of its
//                  frame (which shows whatever covers it: `covered` says so), its record
//                  verified before and after the read (INVALID_ARGS "Exact window screenshot
//                  requires a process instance token" without one); a display (the screen:
//                  the first display listed) from the root window, the monitor list read
//                  again after the read: INVALID_ARGS "Display at index {} changed from '{}'
//                  to '{}'" or "Display '{}' is no longer active" (hint "Run 'list-displays'
//                  to refresh display indexes, then retry."); the deadline checked between
//                  steps; PNG through libpng
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drovik_core/actions/operation_report.hpp"
#include "drovik_core/adapter/requests.hpp"
#include "drovik_core/wait/deadline.hpp"
#include "drovik_macos/system/windows.hpp"

namespace drovik_macos::desktop_ops {

using drovik_core::Result;

Result<void> focus_window(Desktop& desktop, const drovik_core::WindowInfo& window,
                          const drovik_core::Deadline& deadline);
Result<void> verify_app_focused(Desktop& desktop, pid_t pid, const drovik_core::Deadline& deadline);
Result<void> verify_window_main(Desktop& desktop, std::uint64_t number,
                                const drovik_core::Deadline& deadline);
Result<drovik_core::OperationReport> window_op(Desktop& desktop,
                                               const drovik_core::WindowInfo& window,
                                               const drovik_core::WindowOp& op,
                                               const drovik_core::Deadline& deadline);
Result<bool> close_exact(Desktop& desktop, const drovik_core::AppInfo& app, bool force,
                         const drovik_core::Deadline& deadline);

// The processes this platform launched, reaped as they end (a launched application outlives
// the launch; its group is not killed when the program ends).
class Launched {
 public:
  Launched();
  ~Launched();
  Result<drovik_core::LaunchResult> launch(Desktop& desktop, const std::string& name,
                                           const drovik_core::LaunchOptions& options,
                                           const drovik_core::Deadline& deadline);
  // Reaps the launched programs that have ended (a closed one leaves no zombie behind).
  void reap();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Test seam: what a launch's wait for its window makes of each read of the launched
// program's window, given its pid (the read's own answer when unset); an empty function
// removes it.
using LaunchWindowRead = std::function<Result<std::optional<drovik_core::WindowInfo>>(
    pid_t pid, Result<std::optional<drovik_core::WindowInfo>> read)>;
void set_launch_window_reads_for_testing(LaunchWindowRead reads);

// The Exec line of a desktop entry as arguments: quoting and escapes per the desktop entry
// rules, field codes (%f %F %u %U %i %c %k and the deprecated ones) dropped, "%%" a percent.
std::vector<std::string> exec_arguments(std::string_view exec);
// The program such arguments run, as the application inventory names it: the first one's file
// name, or past an "env" the file name of the first argument that is none of env's options
// (with the argument of -u and -C) nor a variable it sets; "env" when none follows.
std::string exec_program(const std::vector<std::string>& args);

// The displays: RandR's monitors in the server's order (the capture index: a display's
// place there), each with its id (the monitor's first output, else its place from 1).
struct RawDisplay {
  std::size_t capture_index = 0;
  drovik_core::DisplayInfo info;
};
Result<std::vector<RawDisplay>> raw_displays(Desktop& desktop,
                                             const drovik_core::Deadline& deadline);
// After a display's picture: the display now at its capture index must be the one selected
// (`index` its place in the engine's list): INVALID_ARGS "Display at index {index} changed
// from '{selected}' to '{now}'", or "Display '{capture index}' is no longer active".
Result<void> verify_display_identity(std::size_t index, const std::string& selected,
                                     std::size_t capture_index, const std::vector<RawDisplay>& now);
// The displays as the engine lists them: the main one first, then by id.
Result<std::vector<drovik_core::DisplayInfo>> list_displays(Desktop& desktop,
                                                            const drovik_core::Deadline& deadline);

Result<drovik_core::Screenshot> screenshot(Desktop& desktop,
                                           const drovik_core::ScreenshotTarget& target,
                                           const drovik_core::Deadline& deadline);

// The limits of a picture: at most 67,108,864 pixels (ACTION_FAILED "screencapture returned
// an invalid PNG payload" for more, or for none), and a PNG of 24 bytes to 64 MiB
// (ACTION_FAILED "screenshot PNG size is outside the supported 24-byte to 64-MiB range").
inline constexpr std::uint64_t kMaxPicturePixels = 67'108'864;
inline constexpr std::uint64_t kMaxPictureBytes = 64ull * 1024 * 1024;
Result<void> check_picture_size(std::uint64_t width, std::uint64_t height);
Result<void> check_png_size(std::uint64_t bytes);
// The PNG of 8-bit RGB rows.
std::string encode_png(const std::vector<unsigned char>& rgb, std::uint32_t width,
                       std::uint32_t height);

}  // namespace drovik_macos::desktop_ops
