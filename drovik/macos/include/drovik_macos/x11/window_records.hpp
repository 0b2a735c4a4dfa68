// The window records of the X11 desktop: which managed windows exist, who owns them (pid
// and process instance token) and where they are, trusted only when two consecutive
// captures agree. A window's number is its X window id; the engine's window id is "w-" and
// that number in decimal.
//
// A record is kept for every managed window whose type is a normal, dialog, utility, toolbar
// or splash window (docks, desktops, menus and notifications are left out), with a pid
// (_NET_WM_PID) of at least 1; its owner name is the owning executable's file name, its
// bounds the window frame with the window manager's decorations (the client area when the
// window manager reports no frame extents), visible when it is mapped, viewable and not
// minimised.
//
//   window_records_until        two agreeing captures, 5 ms apart at most, until the
//                               deadline: TIMEOUT "CoreGraphics window inventory deadline
//                               elapsed before any capture attempt", or "CoreGraphics window
//                               inventory did not stabilize before the deadline" (kind
//                               "core_graphics_window_inventory_unstable", attempts,
//                               churn_events, retryable, last_failure, last_failure_details)
//   exact_window_record_until   one read of one window: none when it is gone or not a kept
//                               window; a number outside 0 to 4294967295 (an X window id has
//                               32 bits) is exact_window_source_error "Window ID is outside
//                               the CoreGraphics range"; an owner that has ended while its
//                               window is listed is inventory_error "Window owner exited
//                               during inventory"
//   inventory_error             APP_UNRESPONSIVE, kind "inventory_source", source
//                               "x11_windows", retryable: "Window owner exited during
//                               inventory", "X11 window vanished during inventory"
//   exact_window_source_error   APP_UNRESPONSIVE, kind "exact_window_inventory_source", source
//                               "x11_exact_window", window_id, complete false, retryable
//
// The messages keep the texts' names (CoreGraphics, WindowServer) for X11's window list and
// its server.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "drovik_core/system/records.hpp"
#include "drovik_core/wait/deadline.hpp"
#include "drovik_macos/x11/x_connection.hpp"

namespace drovik_macos::x11 {

struct WindowRecord {
  std::string owner_name;
  std::optional<std::string> title;
  std::optional<std::string> instance;
  std::int64_t number = 0;
  drovik_core::Rect bounds;  // the frame
  drovik_core::Rect client;  // the client area
  pid_t pid = 0;
  bool on_screen = false;
  bool minimized = false;
  bool modal = false;
  std::optional<std::uint64_t> transient_for;

  // The title, else the owner name.
  const std::string& display_title() const { return title ? *title : owner_name; }
  friend bool operator==(const WindowRecord&, const WindowRecord&) = default;
};

struct WindowFilter {
  enum class Kind : std::uint8_t { all, pid, pids };
  Kind kind = Kind::all;
  pid_t pid = 0;
  std::set<pid_t> pids;

  static WindowFilter everything() { return {}; }
  static WindowFilter of_pid(pid_t p) { return {Kind::pid, p, {}}; }
  static WindowFilter of_pids(std::set<pid_t> ps) { return {Kind::pids, 0, std::move(ps)}; }
  bool keeps(pid_t pid) const;
};

drovik_core::AdapterError inventory_error(std::string message);
drovik_core::AdapterError exact_window_source_error(std::string message, std::int64_t number);

// One capture, without stabilisation (instances attached).
drovik_core::Result<std::vector<WindowRecord>> capture_records(
    XConnection& x, const WindowFilter& filter, const drovik_core::Deadline& deadline);
drovik_core::Result<std::vector<WindowRecord>> window_records_until(
    XConnection& x, const drovik_core::Deadline& deadline, const WindowFilter& filter);
drovik_core::Result<std::optional<WindowRecord>> exact_window_record_until(
    XConnection& x, std::int64_t number, const drovik_core::Deadline& deadline);

// "w-" and the number.
std::string window_id(std::int64_t number);
// "w-" then a signed decimal that fits 64 bits (one optional sign, digits only), above 0.
std::optional<std::int64_t> parse_window_number(std::string_view id);

// The engine's record of a window.
drovik_core::Result<drovik_core::WindowInfo> into_window_info(const WindowRecord& record,
                                                              bool focused, bool accessible);

}  // namespace drovik_macos::x11
