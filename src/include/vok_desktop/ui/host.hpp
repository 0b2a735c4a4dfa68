// The user-interface host as the program holds it.
//
// Every surface reaches the host through its ports, vok_server::ServedHost (the window's
// command bridge its methods and feed, the client server every port). Beside it the program needs
// two things of the host: its stop sequence (ask running turns to stop soon, wait for a safe point
// within the grace period, stop the project processes) and whether it has a computer service (a
// served runtime with tokens must not expose the computer). The concrete host is made in one place,
// behind `open` (open.hpp).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace vok_server {
struct ServedHost;
}  // namespace vok_server
namespace vok_os::sync {
class CancelToken;
}  // namespace vok_os::sync

namespace vok_desktop::ui {

// The host's stop: true when the running work reached a safe point before `grace` passed,
// false when the wait ended at the grace period; returns soon after `cancel` fires (a second
// stop signal abandons the wait).
using HostStop =
    std::function<bool(std::chrono::milliseconds grace, const vok_os::sync::CancelToken& cancel)>;

struct OpenedHost {
  std::shared_ptr<const vok_server::ServedHost> host;
  HostStop stop;
  bool has_computer = false;  // the host has a computer service
};

}  // namespace vok_desktop::ui
