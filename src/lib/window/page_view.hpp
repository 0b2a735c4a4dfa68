// An own-page webview as the bridge's messages name it, and the content manager that carries
// its messages to the bridge (shell.cpp): shared by the window's sources that make such views.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "vok_desktop/window/shell.hpp"

namespace vok_desktop::window {

// A webview that shows the own page: its label and the webview.
struct PageView {
  Shell::Impl* impl = nullptr;
  std::string label;
  WebKitWebView* view = nullptr;
};

// A content manager with the bridge's handler for `page` and the notification guard: each
// own-page webview has its own, so each message names the webview it came from. Only the main
// webview's (`notifications`) leaves the own page's top frame its notification interface.
WebKitUserContentManager* page_manager(PageView* page, bool notifications = false);

}  // namespace vok_desktop::window
