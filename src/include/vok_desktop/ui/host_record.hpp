// What an `OpenedHost` (host.hpp) holds, for the sources that make one (opening), wrap its stop
// (opening, for the features told after each stop) or hand the shared host on (the window's
// shell, the stop steps of serving).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vok_desktop/ui/host.hpp"

namespace vok_desktop::ui {

// The host's stop (see `OpenedHost::stop`).
using HostStop =
    std::function<bool(std::chrono::milliseconds grace, const vok_os::sync::CancelToken& cancel)>;

struct OpenedHost::Record {
  std::shared_ptr<const vok_server::ServedHost> host;
  HostStop stop;
  bool has_computer = false;  // the host has a computer service
  // Compact chat's way in: remembers the app in front for the computer tool, unless the page
  // shows a chat held on another computer; the failure's text, or none (also when nothing was
  // read). None without a computer service.
  std::function<std::optional<std::string>()> remember_front_app;
};

}  // namespace vok_desktop::ui
