#include "drovik_macos/x11/x_connection.hpp"

#include <algorithm>

// Before Xlib, whose macros (None, Bool, Status) would clash with later headers.
#include "drovik_macos/x11/x_lost.hpp"
#include "util/latin1.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/utf8.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace drovik_macos::x11 {
namespace {

using drovik_core::AdapterError;
using drovik_core::ErrorCode;
using drovik_core::Rect;

// X errors (a window that vanished between two calls) are counted instead of ending the
// process; Xlib's handler is process-wide, the count is per thread.
thread_local int x_errors = 0;
int count_error(Display*, XErrorEvent*) {
  ++x_errors;
  return 0;
}

std::once_flag threads_once;

}  // namespace

struct XConnection::State {
  Display* display = nullptr;
  std::atomic<bool> lost{false};  // the server went away (see x_lost.hpp)
  Window root = 0;
  Atom client_list_stacking = 0, client_list = 0, wm_pid = 0, wm_name = 0, utf8 = 0, wm_state = 0,
       state_hidden = 0, state_modal = 0, wm_type = 0, type_normal = 0, type_dialog = 0,
       type_utility = 0, type_toolbar = 0, type_splash = 0, frame_extents = 0, active = 0,
       workarea = 0, current_desktop = 0, supporting = 0;

  Atom atom(const char* name) { return XInternAtom(display, name, False); }

  // A property's raw items when it has the wanted format, or none.
  struct Property {
    unsigned char* data = nullptr;
    unsigned long count = 0;
    ~Property() {
      if (data) XFree(data);
    }
  };
  bool read(Window w, Atom property, Atom type, int wanted_format, long length, Property& out) {
    Atom actual = 0;
    int format = 0;
    unsigned long after = 0;
    const int status = XGetWindowProperty(display, w, property, 0, length, False, type, &actual,
                                          &format, &out.count, &after, &out.data);
    // A property of another type answers no items (Xlib still gives a buffer): it is not read.
    return status == Success && out.data && format == wanted_format &&
           (type == AnyPropertyType || actual == type);
  }

  // Format 32 items (as unsigned long), or none.
  std::optional<std::vector<unsigned long>> cardinals(Window w, Atom property, Atom type) {
    Property p;
    if (!read(w, property, type, 32, 1 << 20, p)) return std::nullopt;
    const auto* items = reinterpret_cast<unsigned long*>(p.data);
    return std::vector<unsigned long>(items, items + p.count);
  }

  // Text another client wrote, made UTF-8: a STRING is Latin-1, each byte one character; any
  // other type is taken as UTF-8, an ill-formed sequence replaced.
  std::optional<std::string> text(Window w, Atom property, Atom type) {
    Property p;
    if (!read(w, property, type, 8, 1 << 16, p)) return std::nullopt;
    const std::string_view bytes(reinterpret_cast<char*>(p.data), p.count);
    if (type == XA_STRING) return util::latin1_to_utf8(bytes);
    return vok_core::text::lossy_utf8(bytes);
  }
};

drovik_core::Result<std::unique_ptr<XConnection>> XConnection::open() {
  std::call_once(threads_once, [] { XInitThreads(); });
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    const char* name = std::getenv("DISPLAY");
    return std::unexpected(
        AdapterError(ErrorCode::perm_denied, "X display is unavailable")
            .with_suggestion("Run inside an X11 session (DISPLAY set), then retry")
            .with_details(vok_core::json::Value{{"kind", "x_display_unavailable"},
                                                {"display", name ? name : ""},
                                                {"complete", false},
                                                {"retryable", false}}));
  }
  XSetErrorHandler(&count_error);
  std::unique_ptr<XConnection> c(new XConnection());
  c->state_ = std::make_unique<State>();
  State& s = *c->state_;
  s.display = d;
  watch_lost(d, &s.lost);
  s.root = DefaultRootWindow(d);
  s.client_list_stacking = s.atom("_NET_CLIENT_LIST_STACKING");
  s.client_list = s.atom("_NET_CLIENT_LIST");
  s.wm_pid = s.atom("_NET_WM_PID");
  s.wm_name = s.atom("_NET_WM_NAME");
  s.utf8 = s.atom("UTF8_STRING");
  s.wm_state = s.atom("_NET_WM_STATE");
  s.state_hidden = s.atom("_NET_WM_STATE_HIDDEN");
  s.state_modal = s.atom("_NET_WM_STATE_MODAL");
  s.wm_type = s.atom("_NET_WM_WINDOW_TYPE");
  s.type_normal = s.atom("_NET_WM_WINDOW_TYPE_NORMAL");
  s.type_dialog = s.atom("_NET_WM_WINDOW_TYPE_DIALOG");
  s.type_utility = s.atom("_NET_WM_WINDOW_TYPE_UTILITY");
  s.type_toolbar = s.atom("_NET_WM_WINDOW_TYPE_TOOLBAR");
  s.type_splash = s.atom("_NET_WM_WINDOW_TYPE_SPLASH");
  s.frame_extents = s.atom("_NET_FRAME_EXTENTS");
  s.active = s.atom("_NET_ACTIVE_WINDOW");
  s.workarea = s.atom("_NET_WORKAREA");
  s.current_desktop = s.atom("_NET_CURRENT_DESKTOP");
  s.supporting = s.atom("_NET_SUPPORTING_WM_CHECK");
  return c;
}

XConnection::~XConnection() {
  if (!state_ || !state_->display) return;
  XCloseDisplay(state_->display);
  forget_lost(state_->display);
}

bool XConnection::lost() const {
  return state_->lost.load();
}

drovik_core::Result<std::vector<std::uint64_t>> XConnection::client_windows() {
  State& s = *state_;
  if (s.lost)
    return std::unexpected(
        AdapterError(ErrorCode::perm_denied, "X display is unavailable")
            .with_details(vok_core::json::Value{{"kind", "x_display_lost"}, {"retryable", true}}));
  auto list = s.cardinals(s.root, s.client_list_stacking, XA_WINDOW);
  if (!list) list = s.cardinals(s.root, s.client_list, XA_WINDOW);
  if (!list) {
    return std::unexpected(
        AdapterError(ErrorCode::app_unresponsive,
                     "The window manager publishes no EWMH client list")
            .with_suggestion("Run an EWMH window manager (for example openbox), then retry")
            .with_details(vok_core::json::Value{{"kind", "inventory_source"},
                                                {"source", "ewmh_client_list"},
                                                {"retryable", true}}));
  }
  return std::vector<std::uint64_t>(list->begin(), list->end());
}

std::optional<std::vector<std::uint64_t>> XConnection::stacking_order() {
  State& s = *state_;
  if (s.lost) return std::nullopt;
  auto list = s.cardinals(s.root, s.client_list_stacking, XA_WINDOW);
  if (!list) return std::nullopt;
  return std::vector<std::uint64_t>(list->begin(), list->end());
}

std::optional<WindowFacts> XConnection::window(std::uint64_t id) {
  if (state_->lost) return std::nullopt;
  State& s = *state_;
  const Window w = static_cast<Window>(id);
  x_errors = 0;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(s.display, w, &attrs) || x_errors != 0) return std::nullopt;
  WindowFacts f;
  f.id = id;
  int x = 0, y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(s.display, w, s.root, 0, 0, &x, &y, &child) || x_errors != 0)
    return std::nullopt;
  f.client = Rect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(attrs.width),
                  static_cast<double>(attrs.height)};
  f.viewable = attrs.map_state == IsViewable;
  if (auto pid = s.cardinals(w, s.wm_pid, XA_CARDINAL); pid && !pid->empty())
    f.pid = static_cast<std::int32_t>((*pid)[0]);
  f.title = s.text(w, s.wm_name, s.utf8);
  if (!f.title) f.title = s.text(w, XA_WM_NAME, XA_STRING);
  if (f.title && f.title->empty()) f.title.reset();
  if (auto states = s.cardinals(w, s.wm_state, XA_ATOM)) {
    for (const auto a : *states) {
      if (a == s.state_hidden) f.hidden = true;
      if (a == s.state_modal) f.modal = true;
    }
  }
  if (auto types = s.cardinals(w, s.wm_type, XA_ATOM); types && !types->empty()) {
    const auto t = (*types)[0];
    f.type = t == s.type_normal    ? WindowType::normal
             : t == s.type_dialog  ? WindowType::dialog
             : t == s.type_utility ? WindowType::utility
             : t == s.type_toolbar ? WindowType::toolbar
             : t == s.type_splash  ? WindowType::splash
                                   : WindowType::other;
  }
  if (auto ext = s.cardinals(w, s.frame_extents, XA_CARDINAL); ext && ext->size() == 4) {
    const double l = static_cast<double>((*ext)[0]), r = static_cast<double>((*ext)[1]),
                 t = static_cast<double>((*ext)[2]), b = static_cast<double>((*ext)[3]);
    f.frame = Rect{f.client.x - l, f.client.y - t, f.client.width + l + r, f.client.height + t + b};
  }
  Window transient = 0;
  if (XGetTransientForHint(s.display, w, &transient) && transient != 0) f.transient_for = transient;
  if (x_errors != 0) return std::nullopt;
  return f;
}

std::optional<std::uint64_t> XConnection::active_window() {
  if (state_->lost) return std::nullopt;
  State& s = *state_;
  auto a = s.cardinals(s.root, s.active, XA_WINDOW);
  if (!a || a->empty() || (*a)[0] == 0) return std::nullopt;
  return (*a)[0];
}

std::vector<Monitor> XConnection::monitors() {
  if (state_->lost) return {};
  State& s = *state_;
  std::vector<Monitor> out;
  int event_base = 0, error_base = 0;
  if (XRRQueryExtension(s.display, &event_base, &error_base)) {
    int count = 0;
    XRRMonitorInfo* infos = XRRGetMonitors(s.display, s.root, True, &count);
    for (int i = 0; infos && i < count; ++i) {
      Monitor m;
      m.id = infos[i].noutput > 0 ? static_cast<std::uint64_t>(infos[i].outputs[0]) : 0;
      if (char* name = XGetAtomName(s.display, infos[i].name)) {
        m.name = name;
        XFree(name);
      }
      m.bounds = Rect{static_cast<double>(infos[i].x), static_cast<double>(infos[i].y),
                      static_cast<double>(infos[i].width), static_cast<double>(infos[i].height)};
      m.primary = infos[i].primary != 0;
      out.push_back(std::move(m));
    }
    if (infos) XRRFreeMonitors(infos);
  }
  if (out.empty()) {
    Monitor m;
    m.name = "screen";
    m.bounds = root_bounds();
    m.primary = true;
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<Rect> XConnection::work_area() {
  if (state_->lost) return std::nullopt;
  State& s = *state_;
  auto area = s.cardinals(s.root, s.workarea, XA_CARDINAL);
  if (!area || area->size() < 4) return std::nullopt;
  std::size_t desktop = 0;
  if (auto current = s.cardinals(s.root, s.current_desktop, XA_CARDINAL);
      current && !current->empty())
    desktop = (*current)[0];
  if ((desktop + 1) * 4 > area->size()) desktop = 0;
  const auto* v = area->data() + desktop * 4;
  return Rect{static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2]),
              static_cast<double>(v[3])};
}

Rect XConnection::root_bounds() {
  State& s = *state_;
  const int screen = DefaultScreen(s.display);
  return Rect{0, 0, static_cast<double>(DisplayWidth(s.display, screen)),
              static_cast<double>(DisplayHeight(s.display, screen))};
}

bool XConnection::has_window_manager() {
  if (state_->lost) return false;
  State& s = *state_;
  auto check = s.cardinals(s.root, s.supporting, XA_WINDOW);
  return check && !check->empty() && (*check)[0] != 0;
}

bool XConnection::supports(const char* hint) {
  if (state_->lost) return false;
  State& s = *state_;
  auto list = s.cardinals(s.root, s.atom("_NET_SUPPORTED"), XA_ATOM);
  if (!list) return false;
  const Atom wanted = s.atom(hint);
  return std::find(list->begin(), list->end(), wanted) != list->end();
}

namespace {

void send_root_message(Display* d, Window root, Window w, Atom type, long a0, long a1, long a2,
                       long a3, long a4) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  e.xclient.data.l[0] = a0;
  e.xclient.data.l[1] = a1;
  e.xclient.data.l[2] = a2;
  e.xclient.data.l[3] = a3;
  e.xclient.data.l[4] = a4;
  XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
}

}  // namespace

void XConnection::request_activate(std::uint64_t window) {
  if (state_->lost) return;
  State& s = *state_;
  send_root_message(s.display, s.root, static_cast<Window>(window), s.active, 2, CurrentTime, 0, 0,
                    0);
}

void XConnection::request_close(std::uint64_t window) {
  if (state_->lost) return;
  State& s = *state_;
  send_root_message(s.display, s.root, static_cast<Window>(window), s.atom("_NET_CLOSE_WINDOW"),
                    CurrentTime, 2, 0, 0, 0);
}

void XConnection::request_move_resize(std::uint64_t window,
                                      std::optional<drovik_core::Rect> frame_origin,
                                      std::optional<std::pair<double, double>> client_size) {
  if (state_->lost) return;
  State& s = *state_;
  // Gravity NorthWest with the "static" origin of the frame (gravity 1), which bits carry
  // x, y, width, height (8..11), source 2 (bits 12..15).
  long flags = 1 | (2L << 12);
  long x = 0, y = 0, w = 0, h = 0;
  if (frame_origin) {
    flags |= (1L << 8) | (1L << 9);
    x = static_cast<long>(frame_origin->x);
    y = static_cast<long>(frame_origin->y);
  }
  if (client_size) {
    flags |= (1L << 10) | (1L << 11);
    w = static_cast<long>(client_size->first);
    h = static_cast<long>(client_size->second);
  }
  send_root_message(s.display, s.root, static_cast<Window>(window),
                    s.atom("_NET_MOVERESIZE_WINDOW"), flags, x, y, w, h);
}

void XConnection::iconify(std::uint64_t window) {
  if (state_->lost) return;
  State& s = *state_;
  XIconifyWindow(s.display, static_cast<Window>(window), DefaultScreen(s.display));
  XFlush(s.display);
}

void* XConnection::display() {
  return state_->display;
}

}  // namespace drovik_macos::x11
