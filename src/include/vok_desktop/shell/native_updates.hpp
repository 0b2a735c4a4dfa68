// The program's own self-update as the window's four page commands see it: "vok_update_status",
// "vok_update_events", "vok_update_check" (one check to its end, download and install
// included) and "vok_update_restart" ("no native update is ready" unless one is). The release
// source and its key are the program's settings (`NativeUpdates`); nothing of them comes from
// the page. `start` sets "idle" with the running version and, 8 seconds later, runs one check
// when nothing else ran one. A build given no release source checks nothing: its status stays
// "idle", so the page has no failure to show for an update that cannot exist.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "vok_desktop/shell/bridge.hpp"
#include "vok_update/native.hpp"

namespace vok_desktop::shell {

struct NativeUpdates {
  std::string current;                                   // the running version
  std::filesystem::path program;                         // the program file the release replaces
  std::shared_ptr<vok_update::native::Updater> updater;  // none: no release source, no check
  // Lets running work reach a safe point and starts the program again; comes back only with
  // the failure.
  std::function<DesktopResult<void>()> restart;
  // Shows a desktop notification (title, body); its failure is ignored. None: nothing shown.
  std::function<void(const std::string&, const std::string&)> notify;
  std::chrono::milliseconds first_check{8'000};
};

// This build's settings: the running version, the running program, and an updater on the
// release source and key the build was given (VOK_RELEASE_URL, VOK_RELEASE_PUBLIC_KEY); no
// updater when the build has no key.
NativeUpdates native_updates_of_this_build();
// `updates` for a window with no host of this computer behind it (the window onto another
// runtime): an installed release told through `notify`, and a restart that starts the program
// again at once, there being no work here to bring to a safe point first.
NativeUpdates without_host(NativeUpdates updates,
                           std::function<void(const std::string&, const std::string&)> notify);
// The four services over the process-wide status.
void use_native_updates(WindowServices& services, NativeUpdates updates);
// "idle" with the running version; the first check after `first_check`, on a thread of its own.
// No check for a build given no release source: true when one was planned.
bool start_native_updates(const NativeUpdates& updates);

}  // namespace vok_desktop::shell
