// The user-interface host as the program holds it, and `open_host`, the one place where the
// concrete host is made.
//
// Every surface reaches the host through vok_server::ServedHost (the window's command bridge,
// the client server). Beside it the program needs two things of the host: its stop sequence
// (ask running turns to stop soon, wait for a safe point within the grace period, stop the
// project processes) and whether it has a computer service (a served runtime with tokens must
// not expose the computer).
//
// `open_host` takes what opening prepared (the opened interaction, the receiving end of its
// approval channel, the page description) and gives the running host (vok_host::Host); its
// stop asks running turns to stop soon, waits for them up to the grace period, then stops the
// project processes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "vok_desktop/error.hpp"
#include "vok_desktop/ui/vok_ui.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_turn/approval/channel.hpp"

namespace vok_server {
class ServedHost;
}  // namespace vok_server
namespace vok_os::sync {
class CancelToken;
}  // namespace vok_os::sync

namespace vok_desktop::ui {

// What the host is made from.
struct HostParts {
  vok_interact::interaction::Interaction interaction;
  vok_turn::approval::ApprovalReceiver approvals;
  UiInfo info;
  // The device access token file, when serving with saved tokens (the devices methods).
  std::optional<std::filesystem::path> token_file;
  // The feature handlers the page reaches by name.
  std::map<std::string, vok_host::Handler, std::less<>> handlers;
  std::chrono::milliseconds push_wait{60'000};  // the notifications' wait
};

// The host's stop: true when the running work reached a safe point before `grace` passed,
// false when the wait ended at the grace period; returns soon after `cancel` fires (a second
// stop signal abandons the wait).
using HostStop =
    std::function<bool(std::chrono::milliseconds grace, const vok_os::sync::CancelToken& cancel)>;

struct OpenedHost {
  std::shared_ptr<vok_server::ServedHost> host;
  HostStop stop;
  bool has_computer = false;  // the host has a computer service
};

// Makes the running host. Its background tasks run from here on.
DesktopResult<OpenedHost> open_host(HostParts parts);

}  // namespace vok_desktop::ui
