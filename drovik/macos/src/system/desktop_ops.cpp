// Focus, window operations, exact close, launch and screenshots.
#include "drovik_macos/system/desktop_ops.hpp"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

#include "drovik_core/wait/clock.hpp"
#include "drovik_macos/atspi/applications.hpp"
#include "drovik_macos/process/process_identity.hpp"
#include "drovik_macos/system/apps.hpp"
#include "drovik_macos/system/renderer_kind.hpp"
#include "drovik_macos/x11/window_records.hpp"
#include "system/window_wait.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/log.hpp"
#include "vok_os/process/command.hpp"

// Xlib and libpng last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <png.h>

namespace drovik_macos::desktop_ops {

namespace json = vok_core::json;
using drovik_core::AdapterError;
using drovik_core::Deadline;
using drovik_core::DeliveryDisposition;
using drovik_core::ErrorCode;
using namespace std::chrono_literals;

namespace {

// The id travels as text, so each use parses it again. Text that does not parse fails here as an
// invalid id, which stays distinct from the window-not-found error given when a well-formed number
// no longer names a window.
Result<std::uint64_t> number_of(const drovik_core::WindowInfo& w) {
  const auto n = x11::parse_window_number(w.id);
  if (!n) return std::unexpected(windows::invalid_window_id(w.id));
  return static_cast<std::uint64_t>(*n);
}

// Tells the report which property can be read back after the operation, and how far it may differ.
// The 2.0 matches the tolerance in the postconditions of move_window and resize_window; change one
// and the report and the wait would disagree.
std::optional<drovik_core::WindowReadback> readback_of(const drovik_core::WindowOp& op) {
  if (std::holds_alternative<drovik_core::WindowOp::Resize>(op.op))
    return drovik_core::WindowReadback{"window_size", 2.0, "points"};
  if (std::holds_alternative<drovik_core::WindowOp::Move>(op.op))
    return drovik_core::WindowReadback{"window_position", 2.0, "points"};
  // Minimised is a yes or no state, so it has no tolerance and no unit.
  if (std::holds_alternative<drovik_core::WindowOp::Minimize>(op.op) ||
      std::holds_alternative<drovik_core::WindowOp::Restore>(op.op))
    return drovik_core::WindowReadback{"window_minimized_state", 0, std::nullopt};
  // Operations without a single property to compare end here. Maximize is one of them: it changes
  // both position and size.
  return std::nullopt;
}

// ---- focus and window postconditions ----

constexpr auto kFocusWindow = 500ms;
// The pause between two looks in wait_until, shortened when less time is left before the deadline.
constexpr auto kFocusPoll = 5ms;
constexpr std::string_view kFocusLog = "drovik_macos::system::focus";
constexpr std::string_view kWindowLog = "drovik_macos::system::window";

// The process owning the active window; none when no window is active.
std::optional<pid_t> frontmost_pid(x11::XConnection& x) {
  const auto active = x.active_window();
  if (!active) return std::nullopt;
  const auto facts = x.window(*active);
  // A window that states no process is answered like no active window. The callers compare the
  // optional with a pid, and an empty optional equals no pid, so both cases read as "not
  // frontmost".
  if (!facts || !facts->pid) return std::nullopt;
  return static_cast<pid_t>(*facts->pid);
}

// The X display is what the window manager's state is read from: once it is gone nothing can
// be verified.
Result<void> readable(x11::XConnection& x, std::string_view operation) {
  // Checked before any state is trusted, because a lost connection would otherwise look like an
  // ordinary "no active window". Since the callers run it ahead of their request, or while only
  // reading, the error can say that nothing was delivered.
  if (!x.lost()) return {};
  return std::unexpected(
      AdapterError(ErrorCode::action_failed,
                   "Could not " + std::string(operation) + " through accessibility")
          .with_suggestion("Refresh the target and retry")
          .with_details(json::Value{{"status", "x_display_lost"}})
          .with_delivery(DeliveryDisposition::not_delivered));
}

// A request the window manager does not announce (_NET_SUPPORTED) is not sent.
Result<void> supported(x11::XConnection& x, const char* hint, std::string_view operation) {
  // Runs before the send, so its error can state not_delivered and the caller may try another way
  // without risking a doubled request.
  if (x.supports(hint)) return {};
  return std::unexpected(AdapterError(ErrorCode::action_not_supported,
                                      "Accessibility does not support " + std::string(operation))
                             .with_delivery(DeliveryDisposition::not_delivered));
}

// A request was sent; one sent after the deadline passed has been delivered, unverified.
Result<void> finish_request(const Deadline& deadline, std::string_view operation) {
  // Must directly follow the send. The same expired deadline means not_delivered when it is
  // noticed before the request and delivered_unverified when noticed here, and that difference
  // tells a caller whether a plain retry could repeat the effect.
  if (!deadline.is_expired()) return {};
  return std::unexpected(
      deadline.timeout_error()
          .with_details(json::Value{{"kind", "mutation_completed_after_deadline"},
                                    {"operation", std::string(operation)}})
          .with_delivery(DeliveryDisposition::delivered_unverified));
}

// Polls every 5 ms for at most 500 ms (and never past the deadline) until `holds`: a stuck
// window manager or application costs half a second, whatever the deadline.
template <class Holds>
Result<void> wait_until(x11::XConnection& x, const Deadline& deadline, std::string message,
                        Holds holds) {
  // The half second is counted from the start of the wait, not from the request, and it runs
  // beside the caller's deadline: whichever ends first ends the wait.
  const auto window_ends = drovik_core::clock::now() + kFocusWindow;
  for (;;) {
    VOK_TRY(readable(x, "verify focus"));
    // The state is read before either clock is looked at. If the window becomes active at 498 ms
    // and the next look falls at 502 ms, the wait still succeeds, because `held` is tested before
    // window_ends. The caller's deadline is stricter: once it has expired the answer is a timeout
    // even when the condition held.
    const bool held = holds();
    if (deadline.is_expired()) return std::unexpected(deadline.timeout_error());
    if (held) return {};
    if (drovik_core::clock::now() >= window_ends)
      return std::unexpected(
          AdapterError(ErrorCode::timeout, std::move(message))
              .with_suggestion("The target application may be busy or unresponsive")
              .with_details(json::Value{{"kind", "focus_verification"},
                                        {"physical_delivery_started", false}}));
    // The sleep is cut to the time left, so with 2 ms remaining it lasts 2 ms and not 5.
    drovik_core::clock::sleep_for(
        std::min<drovik_core::clock::Duration>(kFocusPoll, deadline.remaining()));
  }
}

// Overwrites whatever disposition the error carried. It is for use after a request has been sent,
// when an error from a mere read must not suggest that nothing happened.
AdapterError delivered(AdapterError e) {
  return std::move(e).with_delivery(DeliveryDisposition::delivered_unverified);
}

// Makes the process frontmost by activating the window: true when this call changed the
// frontmost process, false when it already was.
Result<bool> focus_app(Desktop& d, pid_t pid, std::uint64_t number, const Deadline& deadline) {
  // The level is asked first so that the message string is not built when debug logging is off.
  if (vok_os::log::enabled(kFocusLog, vok_os::log::Level::debug))
    vok_os::log::debug(kFocusLog, "system: ensure app focused pid=" + std::to_string(pid));
  x11::XConnection& x = *d.x;
  VOK_TRY(readable(x, "verify focus"));
  // Only the process is compared here. Another window of the same process may be the active one;
  // focus_window leaves that case to raise_window, which compares the window number.
  if (frontmost_pid(x) == pid) return false;
  VOK_TRY(supported(x, "_NET_ACTIVE_WINDOW", "focus application"));
  if (deadline.is_expired())
    return std::unexpected(
        deadline.timeout_error().with_delivery(DeliveryDisposition::not_delivered));
  // Activation is asked for by window, but the wait below is for the process: any active window of
  // that pid satisfies it, for example a dialog that takes the focus in place of its parent.
  x.request_activate(number);
  VOK_TRY(finish_request(deadline, "focus application"));
  if (auto front = wait_until(x, deadline, "application did not become frontmost",
                              [&] { return frontmost_pid(x) == pid; });
      !front)
    return std::unexpected(delivered(front.error()));
  return true;
}

// Makes the window the active one.
Result<void> raise_window(Desktop& d, std::uint64_t number, const Deadline& deadline) {
  x11::XConnection& x = *d.x;
  VOK_TRY(readable(x, "verify focus"));
  // After focus_app has activated this same window there is usually nothing left to do, so a
  // second activation goes out only when another window is active.
  if (x.active_window() == number) return {};
  VOK_TRY(supported(x, "_NET_ACTIVE_WINDOW", "raise window"));
  if (deadline.is_expired())
    return std::unexpected(
        deadline.timeout_error().with_delivery(DeliveryDisposition::not_delivered));
  // The same request as in focus_app, with a stricter postcondition: this very window must be
  // active, not just one of the process's windows.
  x.request_activate(number);
  VOK_TRY(finish_request(deadline, "raise window"));
  if (auto main = wait_until(x, deadline, "window did not become main",
                             [&] { return x.active_window() == number; });
      !main)
    return std::unexpected(delivered(main.error()));
  return {};
}

// Sends one request and waits for its postcondition.
template <class Send, class Holds>
Result<void> request_until(Desktop& d, const Deadline& deadline, const char* hint,
                           std::string_view operation, Send send, Holds holds) {
  // A null hint skips the check, for requests that do not depend on an announced capability and
  // for calls that send nothing.
  if (hint) VOK_TRY(supported(*d.x, hint, operation));
  // The last point at which a timeout can still say that nothing was sent.
  if (deadline.is_expired())
    return std::unexpected(
        deadline.timeout_error().with_delivery(DeliveryDisposition::not_delivered));
  send();
  VOK_TRY(finish_request(deadline, operation));
  // `holds` is called repeatedly and reads the live state through its captures, so it has to be
  // free of side effects.
  return system::window_wait::for_postcondition(deadline, holds);
}

// Moves the window's frame to (x, y) and waits until it reads there.
Result<void> move_window(Desktop& d, std::uint64_t number, double x0, double y0,
                         const Deadline& deadline) {
  x11::XConnection& x = *d.x;
  return request_until(
      d, deadline, "_NET_MOVERESIZE_WINDOW", "move window",
      [&] {
        // The zero width and height are placeholders: the size is passed separately as nullopt,
        // which makes this a request about position alone.
        x.request_move_resize(number, drovik_core::Rect{x0, y0, 0, 0}, std::nullopt);
      },
      [&] {
        const auto f = x.window(number);
        // A window that disappears during the wait counts as "not there yet", so the operation
        // ends as an unmet postcondition and not as a success.
        if (!f) return false;
        // Without a known frame the client rectangle stands in for it. The same choice is made in
        // resize_window and for Maximize, so that all three measure the same rectangle.
        const auto r = f->frame ? *f->frame : f->client;
        // Window managers may snap or round a position, so up to 2 units off on each axis is
        // accepted: a request for x = 100 is met by anything from 98 to 102.
        return std::abs(r.x - x0) <= 2.0 && std::abs(r.y - y0) <= 2.0;
      });
}

// Resizes the window's frame to width by height and waits until it reads so.
Result<void> resize_window(Desktop& d, std::uint64_t number, double width, double height,
                           const Deadline& deadline) {
  x11::XConnection& x = *d.x;
  // Read before the request, since the size of the decorations must be known to turn the wanted
  // frame size into a client size.
  const auto f0 = x.window(number);
  if (!f0)
    return std::unexpected(
        windows::window_not_found(x11::window_id(static_cast<std::int64_t>(number))));
  // The frame's decorations come on top of the client area.
  const auto frame0 = f0->frame ? *f0->frame : f0->client;
  // A frame of 810 by 640 around a client of 800 by 600 gives 10 and 40. Asking for a frame of
  // 1000 by 700 then sends a client size of 990 by 660. Without a frame both differences are 0 and
  // the size is sent as asked.
  const double extra_w = frame0.width - f0->client.width;
  const double extra_h = frame0.height - f0->client.height;
  return request_until(
      d, deadline, "_NET_MOVERESIZE_WINDOW", "resize window",
      [&] {
        // The lower bound of 1 keeps the request a real size when the decorations alone are as
        // large as the frame asked for. The position is passed as nullopt, so it is not part of
        // the request.
        x.request_move_resize(
            number, std::nullopt,
            std::pair{std::max(1.0, width - extra_w), std::max(1.0, height - extra_h)});
      },
      [&] {
        const auto f = x.window(number);
        if (!f) return false;
        // The outer rectangle is compared with the width and height asked for, not with the
        // reduced client size that was sent.
        const auto r = f->frame ? *f->frame : f->client;
        return std::abs(r.width - width) <= 2.0 && std::abs(r.height - height) <= 2.0;
      });
}

// The visible work area of the display holding most of `bounds` (the main display when none
// holds any of it).
Result<drovik_core::Rect> work_area_for_window(Desktop& d,
                                               const std::optional<drovik_core::Rect>& bounds,
                                               const Deadline& deadline) {
  const auto displays = VOK_TRY(list_displays(d, deadline));
  if (displays.empty())
    return std::unexpected(
        AdapterError(ErrorCode::app_unresponsive, "CoreGraphics returned no active displays")
            .with_suggestion("Retry after WindowServer finishes updating the display inventory"));
  // Points into `displays`, which stays alive and unchanged until the area is returned by value.
  const drovik_core::DisplayInfo* chosen = nullptr;
  if (bounds) {
    double largest = 0;
    for (const auto& display : displays) {
      const auto& b = display.bounds;
      // The overlap on one axis, clamped to 0 when the two are apart. A window from x = 1800 to
      // 2200 overlaps a display from 0 to 1920 by 120 and its neighbour from 1920 to 3840 by 280,
      // so with equal heights the neighbour is chosen.
      const double w = std::max(
          0.0, std::min(b.x + b.width, bounds->x + bounds->width) - std::max(b.x, bounds->x));
      const double h = std::max(
          0.0, std::min(b.y + b.height, bounds->y + bounds->height) - std::max(b.y, bounds->y));
      // On equal areas the later display wins.
      if (w * h > 0 && w * h >= largest) {
        largest = w * h;
        chosen = &display;
      }
    }
  }
  // Reached without bounds, or for a window that lies off every display. If no display is marked
  // as main, the first one of the sorted list is used.
  if (!chosen) {
    const auto main = std::find_if(displays.begin(), displays.end(),
                                   [](const drovik_core::DisplayInfo& i) { return i.is_main; });
    chosen = main != displays.end() ? &*main : &displays.front();
  }
  // Listing the displays may have used up the time. Stopping here means Maximize fails before its
  // first move, with the window still where it was.
  VOK_TRY(deadline.ensure_remaining());
  // raw_displays leaves visible_frame empty when there is no work area or when it misses the
  // display. Such an area is refused instead of being replaced by the full bounds, which could put
  // the window under a panel.
  const auto& area = chosen->visible_frame;
  if (!area || !std::isfinite(area->x) || !std::isfinite(area->y) || !std::isfinite(area->width) ||
      !std::isfinite(area->height) || !(area->width > 0) || !(area->height > 0))
    return std::unexpected(
        AdapterError(ErrorCode::app_unresponsive,
                     "AppKit returned no valid visible work area for the target display")
            .with_details(json::Value{{"display_id", chosen->id}, {"complete", false}}));
  return *area;
}

// Dispatches one operation on an already resolved window. Each branch sends its request and waits
// until the new state can be read, so success means the change was seen, not merely asked for.
Result<void> perform_window_op(Desktop& d, const drovik_core::WindowInfo& w,
                               const drovik_core::WindowOp& op, const Deadline& deadline) {
  const std::uint64_t number = VOK_TRY(number_of(w));
  x11::XConnection& x = *d.x;
  const auto facts = [&] { return x.window(number); };
  // The state before the operation. Maximize and Restore decide from this snapshot, while the
  // waits call facts() again to see the current state.
  const auto f0 = facts();
  if (!f0) return std::unexpected(windows::window_not_found(w.id));
  return std::visit(
      [&](const auto& o) -> Result<void> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, drovik_core::WindowOp::Move>) {
          return move_window(d, number, o.x, o.y, deadline);
        } else if constexpr (std::is_same_v<T, drovik_core::WindowOp::Resize>) {
          return resize_window(d, number, o.width, o.height, deadline);
        } else if constexpr (std::is_same_v<T, drovik_core::WindowOp::Minimize>) {
          // The null hint means no announced capability is required for minimising.
          return request_until(
              d, deadline, nullptr, "minimize window", [&] { x.iconify(number); },
              [&] {
                const auto f = facts();
                // Both parts are needed: a window that has vanished has no facts and must not pass
                // for a minimised one.
                return f && f->hidden;
              });
        } else if constexpr (std::is_same_v<T, drovik_core::WindowOp::Maximize>) {
          // The work area of the window's display, filled by a move and then a resize.
          if (!system::window_wait::representable(deadline))
            return std::unexpected(
                AdapterError(ErrorCode::internal, "Window deadline is out of range"));
          // The display is chosen by where the window is now, so the window is maximised on the
          // display that already holds most of it.
          const auto frame = f0->frame ? *f0->frame : f0->client;
          const auto area = VOK_TRY(work_area_for_window(d, frame, deadline));
          // A failed move is returned with its own disposition, since nothing came before it.
          VOK_TRY(move_window(d, number, area.x, area.y, deadline));
          // The size asked for is that of the outer frame. resize_window takes the decorations
          // off, so title bar and borders fit inside the work area as well.
          auto sized = resize_window(d, number, area.width, area.height, deadline);
          if (!sized) {
            // The window has already moved.
            AdapterError e = std::move(sized).error();
            // The resize may report that it sent nothing, which is true of the resize but not of
            // the whole operation. Only these two dispositions are replaced; one that already
            // admits a delivery is kept.
            if (e.delivery() == DeliveryDisposition::unknown ||
                e.delivery() == DeliveryDisposition::not_delivered)
              e = delivered(std::move(e));
            return std::unexpected(std::move(e));
          }
          return {};
        } else {
          // Brings a minimised window back; any other window is left as it is.
          const bool hidden = f0->hidden;
          // For a window that is not hidden the hint is null and the send does nothing, so the
          // postcondition normally holds at the first look. A hidden window is brought back by
          // activating it, which also asks for the focus.
          return request_until(
              d, deadline, hidden ? "_NET_ACTIVE_WINDOW" : nullptr, "restore window",
              [&] {
                if (hidden) x.request_activate(number);
              },
              [&] {
                const auto f = facts();
                return f && !f->hidden;
              });
        }
      },
      op.op);
}

// ---- desktop entries ----

std::vector<std::filesystem::path> application_folders() {
  // The order is the order of preference: find_entry walks the folders front to back, so a user's
  // own entry is met before one installed for the whole system.
  std::vector<std::filesystem::path> out;
  const char* home = std::getenv("XDG_DATA_HOME");
  const char* user = std::getenv("HOME");
  // A variable that is set but empty counts as unset, here and for the system folders below. With
  // neither variable usable there is simply no user folder.
  if (home && *home)
    out.emplace_back(std::filesystem::path(home) / "applications");
  else if (user && *user)
    out.emplace_back(std::filesystem::path(user) / ".local/share/applications");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  // Walks a colon-separated list, skipping empty elements. For "/a::/b", of length 6, it takes
  // "/a" at 0, finds nothing between the colons at 3, takes "/b" at 4 and leaves with at = 7. The
  // `min` turns "no further colon" into the end of the list, so the last element needs no special
  // case.
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t end = std::min(list.find(':', at), list.size());
    if (end > at)
      out.emplace_back(std::filesystem::path(list.substr(at, end - at)) / "applications");
    at = end + 1;
  }
  return out;
}

// The parts of a desktop entry needed to find and start a program. `exec` is the raw value, still
// with quoting and field codes; exec_arguments turns it into words.
struct Entry {
  std::string name;
  std::string exec;
  bool hidden = false;
};

// Gives an entry only if it can be launched: an unreadable file, one without an Exec value and one
// marked Hidden=true all give none.
std::optional<Entry> read_entry(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  Entry e;
  bool main = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with('[')) {
      // Keys count only inside this group. Other groups of the file, such as those for extra
      // actions, may carry Name= and Exec= lines of their own, which would otherwise overwrite the
      // main ones.
      main = line == "[Desktop Entry]";
      continue;
    }
    if (!main) continue;
    // The "=" directly after the key keeps out translated names such as "Name[de]=", so the
    // untranslated name is the one matched. If a key is repeated, its last value wins.
    if (line.starts_with("Name=")) e.name = line.substr(5);
    if (line.starts_with("Exec=")) e.exec = line.substr(5);
    // Both lines reach this point, but only Hidden=true sets the flag. An entry with
    // NoDisplay=true is kept out of menus and can still be launched by name.
    if (line == "Hidden=true" || line == "NoDisplay=true")
      e.hidden = e.hidden || line == "Hidden=true";
  }
  if (e.exec.empty() || e.hidden) return std::nullopt;
  return e;
}

// Searches in two passes over all folders: first for a file named exactly after the request, then
// for an entry whose Name or program matches. An exact file name in the last folder thus beats a
// matching Name in the first.
std::optional<Entry> find_entry(std::string_view name) {
  const std::string lower = [&] {
    std::string s(name);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }();
  const auto folders = application_folders();
  for (const auto& folder : folders) {
    std::error_code ec;
    const auto exact = folder / (std::string(name) + ".desktop");
    if (std::filesystem::is_regular_file(exact, ec))
      if (auto e = read_entry(exact)) return e;
  }
  // The slower pass opens the desktop files lying directly in each folder; subfolders are not
  // entered. A folder that does not exist sets `ec`, which ends its loop at once and lets the
  // search go on with the next.
  for (const auto& folder : folders) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (it->path().extension() != ".desktop") continue;
      auto e = read_entry(it->path());
      if (!e) continue;
      std::string entry_name = e->name;
      for (char& c : entry_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The display name is compared without regard to case, the program name exactly. "Exec=env
      // LANG=C /usr/bin/gedit %U" matches the name "gedit", because exec_program looks past env,
      // the assignment and the folder.
      const bool program = exec_program(exec_arguments(e->exec)) == name;
      // If several entries in one folder match, the first one met is taken, and a directory
      // iterator promises no particular order.
      if (entry_name == lower || program) return e;
    }
  }
  return std::nullopt;
}

bool program_on_path(const std::string& name) {
  // A name with a slash is a path already and is tested as it stands; PATH plays no part in it.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t end = std::min(list.find(':', at), list.size());
    const std::string candidate = list.substr(at, end - at) + "/" + name;
    // Empty elements of PATH are skipped, so an empty element does not stand for the current
    // folder here.
    if (end > at && ::access(candidate.c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// ---- screenshots ----

struct Image {
  // Three bytes a pixel in the order red, green, blue, with rows packed without padding.
  // encode_png relies on this: row r begins at byte r * width * 3.
  std::vector<unsigned char> rgb;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The drawable's pixels through a shared memory segment (MIT-SHM): the server writes them
// straight into it instead of sending megabytes over the socket. None when the extension is
// absent (a remote display), the drawable's depth is not the screen's, or a step fails; the
// caller then reads with XGetImage.
struct SharedImage {
  // Filled step by step by read_shared, which may stop at any point. The destructor looks at each
  // field to undo just the steps that were taken, so the early returns there need no cleanup of
  // their own.
  XImage* image = nullptr;
  XShmSegmentInfo info{};
  Display* display = nullptr;
  // Set only after XShmAttach has accepted the request, so the server is not told to detach a
  // segment it was not given.
  bool attached = false;
  ~SharedImage() {
    // The server's attachment is given up first, then ours. The image comes last, with its data
    // pointer cleared, because XDestroyImage would otherwise free memory that did not come from
    // the allocator.
    if (attached) XShmDetach(display, &info);
    // Two values mean "not mapped": null when shmat was not reached, and -1, which is how shmat
    // reports failure.
    if (info.shmaddr && info.shmaddr != reinterpret_cast<char*>(-1)) ::shmdt(info.shmaddr);
    if (image) {
      image->data = nullptr;  // the segment, not the image's own allocation
      XDestroyImage(image);
    }
  }
};

// On success the pixels lie in out.image and remain valid as long as `out` lives. On false `out`
// may be half filled, and must still be destroyed in the normal way.
bool read_shared(Display* d, Drawable drawable, int x, int y, unsigned w, unsigned h,
                 SharedImage& out) {
  if (!XShmQueryExtension(d)) return false;
  Window root = 0;
  int gx = 0, gy = 0;
  unsigned gw = 0, gh = 0, border = 0, depth = 0;
  // Only the depth is used from this answer; the other values are there because the call demands
  // them.
  if (!XGetGeometry(d, drawable, &root, &gx, &gy, &gw, &gh, &border, &depth)) return false;
  const int screen = DefaultScreen(d);
  // The image below is created with the default visual and the drawable's depth, so the two have
  // to belong together. A window of another depth, such as one with an alpha channel, goes to the
  // XGetImage path.
  if (static_cast<int>(depth) != DefaultDepth(d, screen)) return false;
  out.display = d;
  // Created without data, because the segment's size depends on bytes_per_line, which Xlib works
  // out here including any padding of the rows.
  out.image =
      XShmCreateImage(d, DefaultVisual(d, screen), depth, ZPixmap, nullptr, &out.info, w, h);
  if (!out.image) return false;
  const std::size_t bytes =
      static_cast<std::size_t>(out.image->bytes_per_line) * static_cast<std::size_t>(h);
  // A private segment that only the same user may open. An X server running with higher rights can
  // still attach it.
  out.info.shmid = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (out.info.shmid < 0) return false;
  // Mapped before it is marked for removal: this attachment keeps the segment alive until the
  // server has attached too. The order depends on the system allowing an attach to a segment that
  // is already marked, as Linux does.
  out.info.shmaddr = static_cast<char*>(::shmat(out.info.shmid, nullptr, 0));
  // Removed now, freed once the last attachment (ours, the server's) goes.
  ::shmctl(out.info.shmid, IPC_RMID, nullptr);
  if (out.info.shmaddr == reinterpret_cast<char*>(-1)) return false;
  out.image->data = out.info.shmaddr;
  out.info.readOnly = False;
  if (!XShmAttach(d, &out.info)) return false;
  out.attached = true;
  // XShmAttach only queues a request. The round trip makes sure the server has dealt with it
  // before the image is asked for.
  XSync(d, False);
  return XShmGetImage(d, drawable, out.image, x, y, AllPlanes) != 0;
}

// Reads a rectangle and converts it to packed RGB. The caller must have limited the size
// beforehand, since w * h * 3 bytes are allocated here without a check.
std::optional<Image> read_image(Display* d, Drawable drawable, int x, int y, unsigned w,
                                unsigned h) {
  // Declared at function level so that the segment stays mapped until the conversion below has
  // read the last pixel.
  SharedImage shared;
  XImage* image = nullptr;
  // True only for an image from XGetImage, which has to be destroyed here. A shared image belongs
  // to `shared`, and destroying it here as well would free it twice.
  bool own = false;
  if (read_shared(d, drawable, x, y, w, h, shared)) {
    image = shared.image;
  } else {
    image = XGetImage(d, drawable, x, y, w, h, AllPlanes, ZPixmap);
    own = true;
  }
  if (!image) return std::nullopt;
  Image out;
  out.width = w;
  out.height = h;
  out.rgb.resize(static_cast<std::size_t>(w) * h * 3);
  const unsigned long rm = image->red_mask, gm = image->green_mask, bm = image->blue_mask;
  // Counts the zero bits below a channel's mask: 0xff0000 gives 16, 0xff00 gives 8 and 0xff gives
  // 0. A zero mask also gives 0, since without the first test the loop would not end.
  const auto shift = [](unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) {
      mask >>= 1;
      ++s;
    }
    return s;
  };
  const int rs = shift(rm), gs = shift(gm), bs = shift(bm);
  // All of these must hold for the byte shortcut: four bytes a pixel, least significant byte
  // first, and the usual masks. A pixel 0x00RRGGBB then lies in memory as B, G, R, pad, which is
  // why in[2] is written first.
  if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst && rm == 0xff0000 &&
      gm == 0xff00 && bm == 0xff) {
    // The common 24-bit TrueColor layout: read the pixels' bytes directly (B, G, R, pad).
    for (unsigned row = 0; row < h; ++row) {
      // The source row is found through bytes_per_line and not w * 4, because the image may pad
      // its rows; the output is packed and uses w * 3.
      const auto* in =
          reinterpret_cast<const unsigned char*>(image->data) +
          static_cast<std::size_t>(row) * static_cast<std::size_t>(image->bytes_per_line);
      unsigned char* o = &out.rgb[static_cast<std::size_t>(row) * w * 3];
      for (unsigned col = 0; col < w; ++col, in += 4, o += 3) {
        o[0] = in[2];
        o[1] = in[1];
        o[2] = in[0];
      }
    }
    if (own) XDestroyImage(image);
    return out;
  }
  // The general path asks Xlib for each pixel, which takes care of byte order and pixel size at
  // the price of a call per pixel.
  for (unsigned row = 0; row < h; ++row)
    for (unsigned col = 0; col < w; ++col) {
      const unsigned long p = XGetPixel(image, static_cast<int>(col), static_cast<int>(row));
      unsigned char* o = &out.rgb[(static_cast<std::size_t>(row) * w + col) * 3];
      o[0] = static_cast<unsigned char>((p & rm) >> rs);
      o[1] = static_cast<unsigned char>((p & gm) >> gs);
      o[2] = static_cast<unsigned char>((p & bm) >> bs);
    }
  if (own) XDestroyImage(image);
  return out;
}

// libpng hands over the encoded bytes piece by piece. The io pointer is the std::string that
// encode_png registered with png_set_write_fn, so the picture grows in memory without a file.
void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

}  // namespace

// Works from coarse to fine: resolve the window, bring its process to the front, make this window
// the active one, then look once more at the process. `changed` is carried along so that a late
// failure can tell whether an earlier step already had an effect.
Result<void> focus_window(Desktop& d, const drovik_core::WindowInfo& window,
                          const Deadline& deadline) {
  vok_os::log::debug(kFocusLog, "system: focus window");
  auto resolved = windows::resolve_window_strict(d, window, deadline);
  if (!resolved) return std::unexpected(resolved.error());
  // Number and pid come from the freshly resolved record, not from the caller's, which may be
  // older.
  const std::uint64_t number = VOK_TRY(number_of(*resolved));
  const pid_t pid = VOK_TRY(process::to_pid_t(resolved->pid));
  const bool changed = VOK_TRY(focus_app(d, pid, number, deadline));
  if (auto raised = raise_window(d, number, deadline); !raised) {
    AdapterError e = raised.error();
    // Relies on the order of the enum: values below delivery_uncertain make no claim that
    // something was sent. For those the answer depends on the first step: if focus_app switched
    // the frontmost process the whole call has had an effect, otherwise it has not.
    if (e.delivery() < DeliveryDisposition::delivery_uncertain)
      e = std::move(e).with_delivery(changed ? DeliveryDisposition::delivered_unverified
                                             : DeliveryDisposition::not_delivered);
    return std::unexpected(std::move(e));
  }
  // Another application may have come to the front while the window was being raised. The failure
  // is marked as delivered because the focus requests may already have changed the desktop.
  if (auto front = verify_app_focused(d, pid, deadline); !front)
    return std::unexpected(delivered(front.error()));
  return {};
}

// A single look without waiting, meant for the moment just before input is sent. It tells the
// caller not to begin, and does not try to win the focus back.
Result<void> verify_app_focused(Desktop& d, pid_t pid, const Deadline& deadline) {
  VOK_TRY(readable(*d.x, "verify focus"));
  if (deadline.is_expired()) return std::unexpected(deadline.timeout_error());
  if (frontmost_pid(*d.x) == pid) return {};
  return std::unexpected(
      AdapterError(ErrorCode::action_failed,
                   "Target application lost focus before physical input delivery")
          .with_suggestion("Retry after ensuring the target application remains frontmost")
          .with_details(json::Value{{"pid", pid}, {"physical_delivery_started", false}}));
}

// The stricter companion of verify_app_focused: the process being in front is not enough, this
// window itself must be active.
Result<void> verify_window_main(Desktop& d, std::uint64_t number, const Deadline& deadline) {
  VOK_TRY(readable(*d.x, "verify focus"));
  if (deadline.is_expired()) return std::unexpected(deadline.timeout_error());
  if (d.x->active_window() == number) return {};
  return std::unexpected(
      AdapterError(ErrorCode::action_failed,
                   "Target window lost main-window status before physical input delivery")
          .with_suggestion("Retry after bringing the target window to the front")
          .with_details(json::Value{{"physical_delivery_started", false}}));
}

// Failures are not returned directly. The lambda collects the outcome of every step, and
// from_window_dispatch receives success and failure alike, together with the readback that suits
// the operation.
Result<drovik_core::OperationReport> window_op(Desktop& d, const drovik_core::WindowInfo& window,
                                               const drovik_core::WindowOp& op,
                                               const Deadline& deadline) {
  Result<void> done = [&]() -> Result<void> {
    vok_os::log::debug(kWindowLog, "system: window operation " + std::string(op.action_name()) +
                                       " window=" + window.id);
    VOK_TRY(deadline.ensure_remaining());
    // Resolved again right before the operation, so that perform_window_op works on a current
    // record. The report below still names the window as the caller gave it.
    auto resolved = windows::resolve_window_strict(d, window, deadline);
    if (!resolved) return std::unexpected(resolved.error());
    return perform_window_op(d, *resolved, op, deadline);
  }();
  return drovik_core::OperationReport::from_window_dispatch(window, op, readback_of(op), done);
}

// True means the instance was seen to end during this call, false that it was already gone. The
// instance token is required because a pid alone may have been given to another process since the
// caller listed it.
Result<bool> close_exact(Desktop& d, const drovik_core::AppInfo& app, bool force,
                         const Deadline& deadline) {
  if (!app.process_instance || app.process_instance->empty())
    return std::unexpected(
        AdapterError(ErrorCode::invalid_args, "Exact close requires a process instance token"));
  const auto not_delivered = [](AdapterError e) {
    return std::unexpected(std::move(e).with_delivery(DeliveryDisposition::not_delivered));
  };
  auto live = process::require_core({app.pid, *app.process_instance});
  if (!live) return std::unexpected(live.error());
  if (deadline.is_expired()) return not_delivered(deadline.timeout_error());
  // From here on the process is watched and signalled through this handle and no longer looked up
  // by its number.
  auto handle = process::ProcessHandle::open(*live);
  if (!handle) return not_delivered(handle.error());
  // An empty handle is a normal answer, not an error: there is no process left to close.
  if (!*handle) return false;
  auto records = x11::capture_records(*d.x, x11::WindowFilter::of_pid(live->pid), deadline);
  if (!records) return not_delivered(records.error());
  // The request: the window manager asked to close each of the instance's windows; with
  // `force`, SIGTERM after half the time left, or at once for an instance without a window.
  // Without a window and without `force` nothing can ask the instance to end.
  bool signalled = false;
  if (records->empty()) {
    // An instance without windows may simply have ended between the lookup and this point, which
    // is not a failure to close it.
    if ((*handle)->exited()) return false;
    if (!force)
      return std::unexpected(
          AdapterError(
              ErrorCode::action_failed,
              "The native termination API did not accept the request for '" + app.name + "'")
              .with_details(json::Value{{"pid", app.pid}, {"force", force}})
              .with_delivery(DeliveryDisposition::not_delivered));
    // With no window to ask, there is nothing to wait politely for, so SIGTERM goes out at once.
    // Setting `signalled` gives the wait below the whole deadline instead of half.
    if (auto sent = (*handle)->signal(SIGTERM); !sent) return not_delivered(sent.error());
    signalled = true;
  }
  for (const auto& r : *records) d.x->request_close(static_cast<std::uint64_t>(r.number));
  // With force and 10 seconds left, the windows get 5 seconds to close on their own; then SIGTERM
  // is sent and the remaining 5 seconds are spent waiting for it to work.
  const auto half = deadline.capped(deadline.remaining() / 2);
  for (;;) {
    // Looked at before the clocks, so an instance that ended during the last sleep counts as
    // closed even if the deadline has passed by now.
    if ((*handle)->exited()) return true;
    // The half applies only while a forced signal is still to come. Without force, or after the
    // signal, the full deadline is the limit.
    const Deadline& phase = force && !signalled ? half : deadline;
    if (phase.is_expired()) {
      if (force && !signalled) {
        if (auto sent = (*handle)->signal(SIGTERM); !sent) {
          AdapterError e = sent.error();
          // The windows have already been asked to close, so a failed signal cannot be reported as
          // if nothing had been sent.
          e = std::move(e).with_delivery(DeliveryDisposition::delivered_unverified);
          return std::unexpected(std::move(e));
        }
        signalled = true;
        // Goes straight back to the exit check without a sleep. Since `signalled` is now true,
        // this branch cannot be taken twice.
        continue;
      }
      // SIGTERM is the strongest signal sent here. An instance that ignores it, or a window that
      // keeps asking whether to save, ends in this timeout.
      AdapterError e = deadline.timeout_error();
      e = std::move(e)
              .with_details(json::Value{{"app", app.name}, {"pid", app.pid}, {"force", force}})
              .with_delivery(DeliveryDisposition::delivered_unverified);
      return std::unexpected(std::move(e));
    }
    // Limited by the current phase, so the signal is not held back by a sleep that runs past the
    // halfway point.
    drovik_core::clock::sleep_for(std::min<drovik_core::clock::Duration>(25ms, phase.remaining()));
  }
}

// Splits an Exec value into arguments without running a shell, so variables and wildcards stay
// literal. `"/opt/My App/run" --url=%u 100%%` becomes the three words `/opt/My App/run`, `--url=`
// and `100%`.
std::vector<std::string> exec_arguments(std::string_view exec) {
  std::vector<std::string> out;
  std::string current;
  // in_word records that a word has begun even if it has no characters yet. It lets `""` produce
  // an empty argument, while several blanks in a row produce none.
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      // Inside quotes a backslash takes the next character literally, so \" does not close the
      // quote. Outside quotes a backslash is an ordinary character. Percent signs inside quotes
      // are not treated as field codes.
      if (c == '\\' && i + 1 < exec.size()) {
        current.push_back(exec[++i]);
      } else if (c == '"') {
        quoted = false;
      } else {
        current.push_back(c);
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      // The move leaves `current` in an unspecified state, and the clear that follows makes it
      // usable for the next word.
      if (in_word) out.push_back(std::move(current));
      current.clear();
      in_word = false;
    } else if (c == '%' && i + 1 < exec.size()) {
      // A field code does not begin a word by itself, so "gedit %U" gives just "gedit" and no
      // empty second argument. Only the doubled percent sign adds a character.
      const char code = exec[++i];
      if (code == '%') {
        current.push_back('%');
        in_word = true;
      }
      // any other field code is dropped
    } else {
      // A single percent sign at the very end also lands here and is kept, since no code follows
      // it.
      current.push_back(c);
      in_word = true;
    }
  }
  // The last word has no blank after it. A quote that is left open ends here too, with what was
  // collected so far.
  if (in_word) out.push_back(std::move(current));
  return out;
}

// Gives the bare file name of the program a command really runs, which is what instances are
// matched by. For `env -u LANG MODE=x /usr/bin/gedit` the result is "gedit".
std::string exec_program(const std::vector<std::string>& args) {
  if (args.empty()) return {};
  const auto name = [](const std::string& word) {
    return std::filesystem::path(word).filename().string();
  };
  std::string program = name(args[0]);
  if (program != "env") return program;
  // env runs the first argument that is neither one of its options nor a variable it sets.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    // These options take their value as the next word, which would otherwise be mistaken for the
    // program. The forms with "=" are a single word and fall under the general test below.
    if (word == "-u" || word == "-C" || word == "--unset" || word == "--chdir") {
      ++i;  // the option's own argument
      continue;
    }
    if (word.starts_with('-') || word.find('=') != std::string::npos) continue;
    return name(word);
  }
  // Nothing but options and assignments followed, so env itself is the program.
  return program;
}

// Keeps the handles of the started processes so that they can be waited for later; without that an
// ended child would stay behind as a zombie.
struct Launched::State {
  std::vector<vok_os::process::Child> children;
};

// Constructor and destructor are defined here, after State is complete, because a unique_ptr can
// only destroy a type it knows in full.
Launched::Launched() : state_(std::make_unique<State>()) {}
Launched::~Launched() = default;

// Drops the children that have ended, without blocking. A child whose state cannot be read is kept
// and asked again next time. launch calls this first, so the list does not grow with programs that
// are long gone.
void Launched::reap() {
  std::erase_if(state_->children, [](vok_os::process::Child& c) {
    auto ended = c.try_wait();
    return ended && ended->has_value();
  });
}

namespace {

// No desktop entry and no program on the path names the application.
constexpr std::string_view kNotInstalled = "Application bundle was not found";

// Nothing was started: the program is not installed, or it could not be run (its detail).
AdapterError launch_failed(ErrorCode code, std::string_view detail) {
  return AdapterError(code, "NSWorkspace failed to launch the requested application")
      .with_platform_detail(std::string(detail))
      .with_suggestion("Verify the app name or bundle identifier and retry")
      .with_delivery(DeliveryDisposition::not_delivered);
}

// For failures after a process was started or handed over to: the caller must not take them as
// "nothing happened" and simply launch again.
AdapterError unverified_launch(std::string message, json::Value details) {
  return AdapterError(ErrorCode::app_unresponsive, std::move(message))
      .with_details(std::move(details))
      .with_delivery(DeliveryDisposition::delivered_unverified);
}

// The exact window of one process instance: none while it shows none; APP_UNRESPONSIVE when
// the window's owner is another instance than the one launched or attached to.
Result<std::optional<drovik_core::WindowInfo>> exact_window(Desktop& d, pid_t pid,
                                                            const std::string& token,
                                                            const Deadline& deadline) {
  auto window = windows::exact_window_for_pid(d, pid, deadline);
  if (!window) {
    // No window yet is an expected state while a program starts, so it becomes an empty success
    // and stays apart from a real failure to read.
    if (window.error().code() == ErrorCode::window_not_found) return std::nullopt;
    return std::unexpected(window.error());
  }
  // The pid matched but the token did not, so the number now belongs to another process, whose
  // window must not be handed out as the launched one.
  if (window->process_instance != token)
    return std::unexpected(
        unverified_launch("Application process instance changed while waiting for its window",
                          json::Value{{"pid", pid}, {"complete", false}}));
  return std::optional(std::move(*window));
}

// The running instances of a program, every one with its instance token.
Result<std::vector<drovik_core::AppInfo>> instances_of(Desktop& d, const std::string& program,
                                                       const Deadline& deadline) {
  auto apps = apps::list_apps_scoped(d, {program}, {}, deadline);
  if (!apps) {
    AdapterError e = apps.error();
    // The error comes from a mere listing. At this point it is marked as not delivered; launch
    // raises that again when it calls this after the spawn.
    e.raise_delivery_to_not_delivered();
    return std::unexpected(std::move(e));
  }
  std::vector<drovik_core::AppInfo> out;
  for (auto& a : *apps) {
    // Only an exact name counts, so that a listing with further matches cannot turn an unrelated
    // program into an instance of this one.
    if (a.name != program) continue;
    // One instance without a token fails the whole call. Leaving it out would make the count
    // wrong, and launch decides between reuse, ambiguity and a fresh start by that count.
    if (!a.process_instance || a.process_instance->empty())
      return std::unexpected(AdapterError(ErrorCode::app_unresponsive,
                                          "Running application has no exact process instance token")
                                 .with_details(json::Value{{"pid", a.pid}, {"complete", false}})
                                 .with_delivery(DeliveryDisposition::not_delivered));
    out.push_back(std::move(a));
  }
  return out;
}

// Guards launch_reads, which a test may replace while a launch on another thread is waiting for
// its window.
std::mutex launch_reads_mutex;
// Empty in normal use. When set, it receives the real result of each read and may return another
// in its place.
LaunchWindowRead launch_reads;

// One read of the launched program's window in the wait for it.
Result<std::optional<drovik_core::WindowInfo>> launched_window(Desktop& d, pid_t pid,
                                                               const std::string& token,
                                                               const Deadline& deadline) {
  // The real read is done before the lock is taken, so a slow one does not block the setter. The
  // hook itself runs with the mutex held, and must therefore not call
  // set_launch_window_reads_for_testing.
  auto read = exact_window(d, pid, token, deadline);
  const std::lock_guard held(launch_reads_mutex);
  if (launch_reads) return launch_reads(pid, std::move(read));
  return read;
}

// The result for an instance: its renderer flag from the files its program ships with.
drovik_core::LaunchResult launch_result(drovik_core::AppInfo app,
                                        std::optional<drovik_core::WindowInfo> window) {
  // A pid that cannot be converted gives a false flag instead of an error: the launch itself has
  // succeeded and this is only extra information.
  const auto pid = process::to_pid_t(app.pid);
  const bool renderer = pid && renderer_kind::detect_chromium(*pid);
  return drovik_core::LaunchResult{std::move(app), std::move(window), renderer};
}

}  // namespace

// Finds the command, then either answers with the one running instance or starts a process and
// waits for its window. Errors before the spawn say that nothing was delivered where they state a
// disposition; after it they say that something may have been.
Result<drovik_core::LaunchResult> Launched::launch(Desktop& d, const std::string& name,
                                                   const drovik_core::LaunchOptions& options,
                                                   const Deadline& deadline) {
  reap();
  VOK_TRY(deadline.ensure_remaining());
  std::vector<std::string> args;
  // A desktop entry is preferred to a program of the same name on the path, because its command
  // may carry arguments the application needs.
  if (auto entry = find_entry(name)) {
    args = exec_arguments(entry->exec);
  } else if (program_on_path(name)) {
    args = {name};
  }
  // Also reached when an entry's Exec value holds nothing but field codes and so leaves no words.
  if (args.empty()) return std::unexpected(launch_failed(ErrorCode::app_not_found, kNotInstalled));
  // The program the instances run, named as the inventory names them (past an env that sets
  // its variables).
  const std::string program = exec_program(args);
  // Taken before the spawn for two uses: it decides about reuse now, and later it tells an
  // instance that was already running from one that this launch brought about.
  const auto before = VOK_TRY(instances_of(d, program, deadline));
  // With several candidates there is no sound choice, so all their pids are given back for the
  // caller to pick from.
  if (options.reuse && before.size() > 1) {
    std::vector<drovik_core::ProcessId> pids;
    for (const auto& a : before) pids.push_back(a.pid);
    return std::unexpected(drovik_core::errors::ambiguous_process_target(
        "More than one application instance matches the launch target", pids));
  }
  if (options.reuse && before.size() == 1) {
    // The one running instance is the launch: no second process is started.
    const drovik_core::AppInfo& app = before.front();
    auto window = exact_window(d, static_cast<pid_t>(app.pid), *app.process_instance, deadline);
    if (!window) {
      AdapterError e = window.error();
      // No process was started and no focus was requested yet, so a failed read cannot have
      // changed anything.
      e.raise_delivery_to_not_delivered();
      return std::unexpected(std::move(e));
    }
    // An instance without a window cannot be raised. That is not an error: the result then names
    // the application and no window.
    if (options.activate && *window) VOK_TRY(focus_window(d, **window, deadline));
    return launch_result(app, std::move(*window));
  }
  // The request's arguments follow those of the entry, so options the entry sets come first. Each
  // is passed as one word and is not split again.
  for (const auto& a : options.arguments) args.push_back(a);
  auto command = vok_os::process::command(args[0]);
  for (std::size_t i = 1; i < args.size(); ++i) command.arg(args[i]);
  if (options.working_directory) command.current_dir(*options.working_directory);
  // The application gets the session's environment, never this application's settings,
  // secrets and provider keys, and the request's own variables on top.
  command.env_public();
  for (const auto& [k, v] : options.environment) command.env(k, v);
  // The program gets no input and its output is discarded, so it can neither read from nor write
  // into this process's own streams.
  command.streams({.input = vok_os::process::Stdio::null,
                   .output = vok_os::process::Stdio::null,
                   .error = vok_os::process::Stdio::null});
  auto child = command.spawn();
  // The only failure from here on that may still say not_delivered, as no process came into being.
  if (!child)
    return std::unexpected(launch_failed(ErrorCode::action_failed, child.error().message()));
  const pid_t pid = child->id().value_or(0);
  state_->children.push_back(std::move(*child));
  // A reference into the vector, valid only while nothing is added or erased. Calling reap or
  // pushing another child before this function returns would break it.
  vok_os::process::Child& mine = state_->children.back();
  // The launched instance is pinned now: the child is not reaped before this call ends, so
  // its pid cannot name another process meanwhile, and every window must be this instance's.
  auto pinned = process::token_for_pid(pid);
  if (!pinned) {
    AdapterError e = pinned.error();
    return std::unexpected(std::move(e).with_delivery(DeliveryDisposition::delivered_unverified));
  }
  // An empty token means the process could not be identified any more. No window can then be
  // matched to it, so the loop skips the read and goes straight to looking for another instance.
  const std::string token = pinned->value_or("");
  drovik_core::AppInfo app{program, std::nullopt, token, static_cast<drovik_core::ProcessId>(pid),
                           0};
  // Does not block. An error while asking counts as "still running", so the wait goes on until the
  // deadline.
  const auto exited = [&] {
    auto ended = mine.try_wait();
    return ended && ended->has_value();
  };
  // Raises only the two dispositions that would hide the started process, and keeps one that
  // already says more.
  const auto delivered = [](AdapterError e) {
    if (e.delivery() == DeliveryDisposition::unknown ||
        e.delivery() == DeliveryDisposition::not_delivered)
      e = std::move(e).with_delivery(DeliveryDisposition::delivered_unverified);
    return e;
  };
  // The window settles: read at once, then again after 25 ms growing by half up to 250 ms,
  // until the window shows, the program ends, or the budget is spent. A read that timed out
  // or met another instance is remembered and the wait goes on; a read that finds no window
  // forgets it. When the budget is spent the remembered failure is the answer, else a result
  // without a window; no read is begun once it is spent (it could make no attempt).
  std::chrono::duration<double, std::milli> interval{25};
  std::optional<AdapterError> remembered;
  for (bool first = true;; first = false) {
    // Sampled before the window is read. If the program ends during the read, this round still
    // uses its result, and the next round takes the exit branch.
    const bool ended = exited();
    // The first read is made even with the deadline spent, so that a launch with no time to wait
    // still gets one look.
    if (!token.empty() && (first || !deadline.is_expired())) {
      auto window = launched_window(d, pid, token, deadline);
      if (!window) {
        const ErrorCode code = window.error().code();
        // These two codes can pass by themselves while a program starts up. Any other error ends
        // the wait, since reading again would not be expected to help.
        if (code != ErrorCode::timeout && code != ErrorCode::app_unresponsive)
          return std::unexpected(delivered(window.error()));
        remembered = delivered(window.error());
      } else if (*window) {
        // The launch asked to bring the application to the front: its window is raised.
        if (options.activate)
          if (auto focused = focus_window(d, **window, deadline); !focused)
            return std::unexpected(delivered(focused.error()));
        return launch_result(app, std::move(*window));
      } else {
        // A clean read showing no window proves that the earlier trouble is over, so it must not
        // become the final answer.
        remembered.reset();
      }
    }
    if (ended || token.empty()) {
      // A program that hands its launch to a running instance of itself ends at once: that
      // instance answers a launch that may reuse one, and refuses one that must be fresh.
      auto now = instances_of(d, program, deadline);
      if (!now) return std::unexpected(delivered(now.error()));
      std::vector<drovik_core::AppInfo> others;
      // The launched pid is left out, since its own entry may still be listed although it has
      // ended.
      for (auto& a : *now)
        if (a.pid != app.pid) others.push_back(std::move(a));
      for (const auto& a : others) {
        // An instance that was there before the launch means the program passed the request on to
        // it. A caller that asked for a fresh process gets an error instead of an old instance
        // under a new name.
        const bool old = std::ranges::any_of(before, [&](const auto& b) { return b.pid == a.pid; });
        if (old && !options.reuse)
          return std::unexpected(unverified_launch(
              "NSWorkspace reused an existing application during an exact fresh launch",
              json::Value{{"returned_pid", a.pid}, {"complete", false}}));
      }
      // Exactly one other instance can be named as the result without guessing. With none, or with
      // several, the launch is reported as having ended without a window.
      if (others.size() == 1) {
        const drovik_core::AppInfo& other = others.front();
        auto window =
            exact_window(d, static_cast<pid_t>(other.pid), *other.process_instance, deadline);
        if (!window) return std::unexpected(delivered(window.error()));
        if (options.activate && *window)
          if (auto focused = focus_window(d, **window, deadline); !focused)
            return std::unexpected(delivered(focused.error()));
        return launch_result(other, std::move(*window));
      }
      return std::unexpected(
          unverified_launch("Launched application exited before it presented a window",
                            json::Value{{"pid", pid}, {"complete", false}})
              .with_suggestion("Check the application's own launch requirements, then retry."));
    }
    // A budget of zero asks for a single look: the program is started, its window is named if it
    // is already there, and no sleep takes place.
    if (options.timeout_ms == 0 && first) break;
    if (deadline.is_expired()) break;
    drovik_core::clock::sleep_for(std::min<drovik_core::clock::Duration>(
        std::chrono::duration_cast<drovik_core::clock::Duration>(interval), deadline.remaining()));
    // The pauses run 25, 37.5, 56.25, about 84, 127 and 190, then stay at 250 ms: quick answers
    // for fast programs, few reads for slow ones.
    interval = std::min(interval * 1.5, std::chrono::duration<double, std::milli>(250));
  }
  if (remembered) return std::unexpected(std::move(*remembered));
  // Still running and no window within the budget: launched, with no window to name.
  return launch_result(app, std::nullopt);
}

// An empty function takes the hook out again and restores the plain reads. The hook is shared by
// the whole process, so a test that sets it should also clear it.
void set_launch_window_reads_for_testing(LaunchWindowRead reads) {
  const std::lock_guard held(launch_reads_mutex);
  launch_reads = std::move(reads);
}

// Expects at least width * height * 3 bytes in the packed layout of Image. Failure is shown by an
// empty string, which the callers catch with check_png_size because it is below the minimum.
std::string encode_png(const std::vector<unsigned char>& rgb, std::uint32_t width,
                       std::uint32_t height) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return out;
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back to this point, from any of the calls below. The branch
  // then frees what exists and returns a new empty string, so a half-written picture does not get
  // out.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return {};
  }
  // The address of `out` becomes the io pointer read by png_append, so `out` must stay in place
  // until png_write_end is done.
  png_set_write_fn(png, &out, png_append, nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Speed over size: a picture is taken while a person waits and read once.
  png_set_compression_level(png, 1);
  // Without row filters the run-length strategy below sees the raw pixels, and wide areas of one
  // colour are already long runs of equal bytes.
  png_set_filter(png, 0, PNG_FILTER_NONE);
  png_set_compression_strategy(png, 3);  // Z_RLE
  png_write_info(png, info);
  for (std::uint32_t row = 0; row < height; ++row)
    png_write_row(png, const_cast<png_bytep>(&rgb[static_cast<std::size_t>(row) * width * 3]));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Lists the monitors in the X server's own order and records each one's place as capture_index.
// list_displays sorts the result, so a position in its list is not a capture_index.
Result<std::vector<RawDisplay>> raw_displays(Desktop& d, const Deadline& deadline) {
  VOK_TRY(deadline.ensure_remaining());
  const auto monitors = d.x->monitors();
  // A screen without RandR monitors is one display; none at all is a lost X server, a
  // failure to read them, never "no displays".
  if (monitors.empty())
    return std::unexpected(AdapterError(ErrorCode::internal, "Failed to enumerate active displays")
                               .with_platform_detail("X display is unavailable"));
  const auto area = d.x->work_area();
  std::vector<RawDisplay> out;
  for (std::size_t index = 0; index < monitors.size(); ++index) {
    const auto& m = monitors[index];
    drovik_core::DisplayInfo info;
    // A monitor without an id of its own is named by its place counted from 1, so the first one
    // becomes "1".
    info.id = std::to_string(m.id != 0 ? m.id : index + 1);
    info.bounds = m.bounds;
    // Constant here, so one unit of the bounds is one pixel in a screenshot.
    info.scale = 1;
    info.is_main = m.primary;
    if (area) {
      // The work area is one rectangle for the desktop and is cut to each monitor. An area at (0,
      // 32) of 3840 by 1048 and a monitor at (1920, 0) of 1920 by 1080 give (1920, 32) of 1920 by
      // 1048.
      const double left = std::max(area->x, m.bounds.x), top = std::max(area->y, m.bounds.y);
      const double right = std::min(area->x + area->width, m.bounds.x + m.bounds.width);
      const double bottom = std::min(area->y + area->height, m.bounds.y + m.bounds.height);
      // Without a real overlap the field stays empty, which work_area_for_window treats as an
      // error and not as an empty area.
      if (right > left && bottom > top)
        info.visible_frame = drovik_core::Rect{left, top, right - left, bottom - top};
    }
    out.push_back({index, std::move(info)});
  }
  // Callers look for a main display, so when the server marks none the first monitor takes that
  // part.
  if (std::none_of(out.begin(), out.end(), [](const auto& r) { return r.info.is_main; }) &&
      !out.empty())
    out.front().info.is_main = true;
  return out;
}

Result<std::vector<drovik_core::DisplayInfo>> list_displays(Desktop& d, const Deadline& deadline) {
  std::vector<drovik_core::DisplayInfo> out;
  for (auto& r : VOK_TRY(raw_displays(d, deadline))) out.push_back(std::move(r.info));
  // Gives a fixed order for display indexes shown to callers. The capture_index is lost here, so
  // display_picture has to look the chosen id up again in raw_displays.
  drovik_core::sort_displays(out);
  return out;
}

// Run before any pixels are read, so an empty or oversized rectangle fails without a large
// allocation.
Result<void> check_picture_size(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0 || width * height > kMaxPicturePixels)
    return std::unexpected(
        AdapterError(ErrorCode::action_failed, "screencapture returned an invalid PNG payload"));
  return {};
}

Result<void> check_png_size(std::uint64_t bytes) {
  // An empty string, which is how encode_png reports failure, is stopped by the lower bound.
  if (bytes < 24 || bytes > kMaxPictureBytes)
    return std::unexpected(
        AdapterError(ErrorCode::action_failed,
                     "screenshot PNG size is outside the supported 24-byte to 64-MiB range"));
  return {};
}

namespace {

constexpr const char* kDisplaysHint = "Run 'list-displays' to refresh display indexes, then retry.";

AdapterError display_gone(const std::string& id) {
  return AdapterError(ErrorCode::invalid_args, "Display '" + id + "' is no longer active")
      .with_suggestion(kDisplaysHint);
}

}  // namespace

// The two numbers have different roles: capture_index finds the monitor in the fresh list, while
// index is the caller's position and is used only for the message. If the place that held "5" now
// holds "7", the picture may show either display, and it is refused.
Result<void> verify_display_identity(std::size_t index, const std::string& selected,
                                     std::size_t capture_index,
                                     const std::vector<RawDisplay>& now) {
  const auto at = std::find_if(now.begin(), now.end(), [&](const RawDisplay& r) {
    return r.capture_index == capture_index;
  });
  if (at == now.end()) return std::unexpected(display_gone(std::to_string(capture_index)));
  if (at->info.id != selected)
    return std::unexpected(AdapterError(ErrorCode::invalid_args, "Display at index " +
                                                                     std::to_string(index) +
                                                                     " changed from '" + selected +
                                                                     "' to '" + at->info.id + "'")
                               .with_suggestion(kDisplaysHint));
  return {};
}

namespace {

// The pixels of a rectangle of the screen, within the picture limits.
Result<Image> read_rect(Display* display, Drawable drawable, const drovik_core::Rect& r) {
  // A negative size becomes 0 and is then refused by the check; converted directly, it would not
  // give a usable unsigned value. Fractions are cut off, so 800.9 reads 800 pixels.
  const auto width = static_cast<std::uint64_t>(std::max(0.0, r.width));
  const auto height = static_cast<std::uint64_t>(std::max(0.0, r.height));
  VOK_TRY(check_picture_size(width, height));
  auto image = read_image(display, drawable, static_cast<int>(r.x), static_cast<int>(r.y),
                          static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (!image)
    return std::unexpected(AdapterError(ErrorCode::action_failed, "The X server gave no picture")
                               .with_delivery(DeliveryDisposition::not_delivered));
  return std::move(*image);
}

// One exact window: the record verified before the read and again after it, so a window that
// closed or changed owner meanwhile gives no picture.
Result<drovik_core::Screenshot> window_picture(Desktop& d, const drovik_core::WindowInfo& window,
                                               const Deadline& deadline) {
  // Without the token a window number that was reused by another process could not be told from
  // the window that was asked for.
  if (!window.process_instance || window.process_instance->empty())
    return std::unexpected(
        AdapterError(ErrorCode::invalid_args,
                     "Exact window screenshot requires a process instance token")
            .with_suggestion("Refresh the target with 'list-windows', then retry"));
  auto record = windows::locate_verified_record(d, window, deadline);
  if (!record) return std::unexpected(record.error());
  // X window ids are 32 bits wide, so a larger number cannot name a window and is refused before
  // it is cast to Window below.
  if (record->number < 1 || record->number > 0xffffffffLL)
    return std::unexpected(
        AdapterError(ErrorCode::invalid_args, "Invalid window id: '" + window.id + "'"));
  const auto number = static_cast<std::uint64_t>(record->number);
  VOK_TRY(deadline.ensure_remaining());
  Display* display = static_cast<Display*>(d.x->display());
  const auto facts = d.x->window(number);
  if (!facts) return std::unexpected(windows::window_not_found(window.id));
  drovik_core::Screenshot shot;
  std::optional<Image> image;
  int event = 0, error = 0;
  // A window that is not viewable has no pixmap to name. It goes to the fallback, as does every
  // window when the Composite extension is absent.
  if (facts->viewable && XCompositeQueryExtension(display, &event, &error)) {
    VOK_TRY(check_picture_size(static_cast<std::uint64_t>(std::max(0.0, facts->client.width)),
                               static_cast<std::uint64_t>(std::max(0.0, facts->client.height))));
    // Redirecting makes the server keep the window's contents off screen, so parts under other
    // windows can be read too. The order matters: redirect, name the pixmap, sync, read, free the
    // pixmap, and only then end the redirection.
    XCompositeRedirectWindow(display, static_cast<Window>(number), CompositeRedirectAutomatic);
    const Pixmap pixmap = XCompositeNameWindowPixmap(display, static_cast<Window>(number));
    // Waits until the server has carried out the requests above, before the pixmap is read.
    XSync(display, False);
    image = read_image(display, pixmap, 0, 0, static_cast<unsigned>(facts->client.width),
                       static_cast<unsigned>(facts->client.height));
    // Freed whether or not the read succeeded. The pixels were already copied into `image`.
    XFreePixmap(display, pixmap);
    XCompositeUnredirectWindow(display, static_cast<Window>(number), CompositeRedirectAutomatic);
    XSync(display, False);
  }
  // The fallback reads the same place on the root window and so gets what is on the screen there,
  // including other windows lying on top. `covered` tells the caller that the picture may not be
  // the window's alone.
  if (!image) {
    image = VOK_TRY(read_rect(display, DefaultRootWindow(display), facts->client));
    shot.covered = true;
  }
  // The second check comes after the pixels are copied and before they are encoded, so no time is
  // spent on encoding a picture that will be refused.
  VOK_TRY(deadline.ensure_remaining());
  auto again = windows::locate_verified_record(d, window, deadline);
  if (!again) return std::unexpected(again.error());
  shot.png = encode_png(image->rgb, image->width, image->height);
  VOK_TRY(check_png_size(shot.png.size()));
  shot.width = image->width;
  shot.height = image->height;
  return shot;
}

// One display, chosen by its id (the first of the list for the screen): captured at its place
// in the X server's monitor list, which is read again afterwards and must still hold the same
// display there.
Result<drovik_core::Screenshot> display_picture(Desktop& d, const std::optional<std::string>& id,
                                                const Deadline& deadline) {
  VOK_TRY(deadline.ensure_remaining());
  const auto listed = VOK_TRY(list_displays(d, deadline));
  // Without an id this stays 0, the first display in sorted order.
  std::size_t index = 0;
  if (id) {
    const auto it = std::find_if(listed.begin(), listed.end(),
                                 [&](const drovik_core::DisplayInfo& i) { return i.id == *id; });
    if (it == listed.end()) return std::unexpected(display_gone(*id));
    index = static_cast<std::size_t>(it - listed.begin());
  } else if (listed.empty()) {
    return std::unexpected(AdapterError(ErrorCode::invalid_args, "display index out of range"));
  }
  const std::string wanted = listed[index].id;
  // A second listing, because the sorted one no longer says where each display stands in the
  // server's list. The display is found again by id and may have gone in between.
  const auto raw = VOK_TRY(raw_displays(d, deadline));
  const auto selected = std::find_if(raw.begin(), raw.end(),
                                     [&](const RawDisplay& r) { return r.info.id == wanted; });
  if (selected == raw.end()) return std::unexpected(display_gone(wanted));
  const std::size_t capture_index = selected->capture_index;
  VOK_TRY(deadline.ensure_remaining());
  Display* display = static_cast<Display*>(d.x->display());
  // The root window spans all monitors, so a display is read as its bounds within it.
  Image image = VOK_TRY(read_rect(display, DefaultRootWindow(display), selected->info.bounds));
  VOK_TRY(deadline.ensure_remaining());
  // The pixels were taken by position only. If monitors were plugged in or rearranged meanwhile,
  // this list shows another id at that place, and the picture is dropped before it is encoded.
  const auto now = VOK_TRY(raw_displays(d, deadline));
  VOK_TRY(deadline.ensure_remaining());
  VOK_TRY(verify_display_identity(index, wanted, capture_index, now));
  drovik_core::Screenshot shot;
  shot.png = encode_png(image.rgb, image.width, image.height);
  VOK_TRY(check_png_size(shot.png.size()));
  shot.width = image.width;
  shot.height = image.height;
  return shot;
}

}  // namespace

Result<drovik_core::Screenshot> screenshot(Desktop& d, const drovik_core::ScreenshotTarget& target,
                                           const Deadline& deadline) {
  VOK_TRY(deadline.ensure_remaining());
  using K = drovik_core::ScreenshotTarget::Kind;
  // Each kind ends in one of the two picture functions. A display without an id and the whole
  // screen are the same request: the first display of the list, not all of them joined together.
  switch (target.kind) {
    case K::window:
      if (!target.window)
        return std::unexpected(
            AdapterError(ErrorCode::invalid_args, "A window screenshot needs its window"));
      return window_picture(d, *target.window, deadline);
    case K::display:
      if (target.display_id) return display_picture(d, target.display_id, deadline);
      return display_picture(d, std::nullopt, deadline);
    case K::screen:
      return display_picture(d, std::nullopt, deadline);
  }
  // Reached only if `kind` holds a value outside the cases above, which is then treated like the
  // screen.
  return display_picture(d, std::nullopt, deadline);
}

}  // namespace drovik_macos::desktop_ops
