// The window's own page and the process-wide values of the window shell.
//
// The page is served only from the program's own URI scheme "vok" (host "app"); WebKitGTK
// gives the scheme to this process alone, so an address with that scheme is the page the
// program serves and nothing else is. Plain http on any host, the page of another runtime and
// every browser view are not the own page.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vok_desktop/shell/browser.hpp"

namespace vok_desktop::shell {

inline constexpr std::string_view kScheme = "vok";
inline constexpr std::string_view kOrigin = "vok://app";

// Sentinel addresses shared with the page, never fetched: a page of another runtime follows
// OWN_PAGE to come back to the own page; the compact page's "Open in VOK" link is OPEN_FULL.
inline constexpr std::string_view kOwnPageSentinel = "https://own-page.vok.invalid/";
inline constexpr std::string_view kOpenFullSentinel = "https://open-full.vok.invalid/open";

// The main window's first address: "vok://app/_vok/<namespace>/index.html".
std::string page_address(std::string_view current_namespace);

// Whether the address is the own page: its scheme (in any case) is "vok".
bool own_page(std::string_view address);

// Whether a load in a window's webview closes that window's Browser view: a load of the own
// page (`address`, absent when the view has none) that starts. A page of another runtime, or
// a load that finishes, keeps the view.
bool load_closes_browser(bool started, const std::optional<std::string>& address);

// Where the compact frame's top left corner goes, in logical points, given the monitor's whole
// area (its position and width, not its work area) and the frame's outer width: 24 points in
// from the monitor's right edge and 36 down from its top.
inline constexpr int kCompactRight = 24;
inline constexpr int kCompactTop = 36;
struct FramePoint {
  int x = 0;
  int y = 0;
  friend bool operator==(const FramePoint&, const FramePoint&) = default;
};
FramePoint compact_origin(int monitor_x, int monitor_y, int monitor_width, int frame_width);

// A set-once address: the first own-page address the shell saw.
class Home {
 public:
  // Stores `address` unless one is stored already; true when this call stored it.
  bool offer(std::string_view address);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex lock_;
  std::optional<std::string> address_;
};

// The shell's process-wide values, created empty at start and never reset.
struct ShellValues {
  Home home;
  // Raised each time the main window is sent to another runtime's page; a feed subscription
  // ends at its next event once this differs from the value it saw.
  std::atomic<std::uint64_t> visits{0};
  // Raised each time an own-page load starts in a window's webview.
  std::atomic<std::uint64_t> page_loads{0};
  std::atomic<bool> reduce_computer_motion{false};
  // The browser views' event channels by the label of the page that registered, and the last
  // download a view handed to the person's browser.
  BrowserEvents browser_events;
  DownloadGate downloads;

  // The webview shows an own page when its current address (none: unreadable) is one; the
  // first true answer fills `home`.
  bool on_own_page(const std::optional<std::string>& current_address);
};

}  // namespace vok_desktop::shell
