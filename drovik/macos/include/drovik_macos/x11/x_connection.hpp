// The X11 side of the desktop: the window manager's client list and window properties
// (EWMH), the active window, and the monitors (RandR) with the desktop's work area, read
// over one Xlib connection to $DISPLAY.
//
//   client_windows  _NET_CLIENT_LIST_STACKING, bottom to top (else _NET_CLIENT_LIST): the
//                   managed top-level windows; INTERNAL-free: a window manager without EWMH
//                   gives APP_UNRESPONSIVE "The window manager publishes no EWMH client list"
//   window          one window's facts: _NET_WM_PID, _NET_WM_NAME (else WM_NAME, read as
//                   Latin-1; either made UTF-8, an ill-formed sequence replaced),
//                   _NET_WM_STATE (hidden: minimised), _NET_WM_WINDOW_TYPE, the client area
//                   in root coordinates, _NET_FRAME_EXTENTS, the map state; none when the
//                   window is gone
//   active_window   _NET_ACTIVE_WINDOW (none when 0 or unset)
//   monitors        RandR 1.5 monitors (name, primary flag, geometry); the root window as one
//                   monitor when RandR has none
//   work_area       _NET_WORKAREA of the current desktop
//
// Xlib calls are round trips to the local X server; the connection is used from one thread
// at a time, and X errors about windows that vanished are collected per call instead of
// ending the process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drovik_core/response/adapter_error.hpp"
#include "drovik_core/tree/geometry.hpp"

namespace drovik_macos::x11 {

enum class WindowType : std::uint8_t { normal, dialog, utility, toolbar, splash, other };

struct WindowFacts {
  std::uint64_t id = 0;
  std::optional<std::int32_t> pid;
  std::optional<std::string> title;
  drovik_core::Rect client;                // the client area, root coordinates
  std::optional<drovik_core::Rect> frame;  // with the window manager's decorations
  bool viewable = false;                   // mapped and viewable
  bool hidden = false;                     // _NET_WM_STATE_HIDDEN (minimised)
  bool modal = false;                      // _NET_WM_STATE_MODAL
  WindowType type = WindowType::normal;
  std::optional<std::uint64_t> transient_for;
};

struct Monitor {
  std::uint64_t id = 0;  // the RandR output of the monitor (its first), else 0
  std::string name;
  drovik_core::Rect bounds;
  bool primary = false;
};

class XConnection {
 public:
  // Opens $DISPLAY: PERM_DENIED "X display is unavailable" (kind "x_display_unavailable")
  // when it cannot be opened.
  static drovik_core::Result<std::unique_ptr<XConnection>> open();
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  drovik_core::Result<std::vector<std::uint64_t>> client_windows();
  // _NET_CLIENT_LIST_STACKING alone, bottom to top; none when the window manager does not
  // publish it (or the display is gone).
  std::optional<std::vector<std::uint64_t>> stacking_order();
  std::optional<WindowFacts> window(std::uint64_t id);
  std::optional<std::uint64_t> active_window();
  std::vector<Monitor> monitors();
  std::optional<drovik_core::Rect> work_area();
  drovik_core::Rect root_bounds();
  // The X server went away: every read answers nothing (client_windows: PERM_DENIED "X
  // display is unavailable"), and the owner opens a new connection.
  bool lost() const;
  // Whether a window manager announces itself (_NET_SUPPORTING_WM_CHECK).
  bool has_window_manager();
  // Whether the window manager lists the hint (an atom name such as "_NET_ACTIVE_WINDOW") in
  // _NET_SUPPORTED.
  bool supports(const char* hint);

  // Requests to the window manager (EWMH client messages to the root window, source
  // indication 2: a tool acting for the person), flushed at once; the window manager
  // decides, so every caller reads the result back.
  void request_activate(std::uint64_t window);  // _NET_ACTIVE_WINDOW
  void request_close(std::uint64_t window);     // _NET_CLOSE_WINDOW
  void request_move_resize(std::uint64_t window, std::optional<drovik_core::Rect> frame_origin,
                           std::optional<std::pair<double, double>> client_size);
  void iconify(std::uint64_t window);  // XIconifyWindow
  // The raw X connection (the screenshot reads pixels over it).
  void* display();

 private:
  XConnection() = default;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace drovik_macos::x11
