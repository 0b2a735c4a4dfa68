// The computer overlay's two windows on GTK (vok_desktop/shell/overlay.hpp says what they are
// for): the ring "vok-computer-target" and the control bar "vok-computer-control", each an
// undecorated, unresizable top-level window kept above the others on every workspace, out of
// the task bar, never focused, transparent where the page is, with an own-page webview whose
// messages the bridge hears under the window's label. Clicks pass through the ring to the
// application beneath it. Both are made hidden; the follow task shows, moves and hides them.
//
// Threads: every member on GTK's main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "page_view.hpp"
#include "vok_core/result.hpp"
#include "vok_desktop/shell/overlay.hpp"

namespace vok_desktop::window {

// For tests: the reason a window of this label cannot be made, or none.
using OverlayFault = std::function<std::optional<std::string>(std::string_view label)>;

class ComputerOverlay {
 public:
  // Makes both windows in `context` (the own page's), loading the overlay page of the page's
  // namespace; the failure's text, with nothing left made.
  static vok_core::Expected<std::unique_ptr<ComputerOverlay>, std::string> create(
      Shell::Impl* impl, WebKitWebContext* context, std::string_view current_namespace,
      const OverlayFault& fault);
  ~ComputerOverlay();
  ComputerOverlay(const ComputerOverlay&) = delete;
  ComputerOverlay& operator=(const ComputerOverlay&) = delete;

  // The webview and the window of a label; none for any other label.
  WebKitWebView* view(std::string_view label) const;
  GtkWidget* window(std::string_view label) const;

  // The overlay event's JSON text, to both pages as the window event "computer-overlay".
  void emit(const std::string& payload) const;
  void show(std::string_view label, bool shown) const;
  void move(std::string_view label, shell::OverlayPoint top_left) const;
  // The control bar placed for the point `at` on the monitor that contains it.
  void place_control(shell::OverlayPoint at) const;

  struct Window {
    std::unique_ptr<PageView> page;
    WebKitUserContentManager* manager = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* window = nullptr;
  };

 private:
  ComputerOverlay() = default;
  Window target_;
  Window control_;
};

}  // namespace vok_desktop::window
