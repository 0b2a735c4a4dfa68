// The self-update's page services (native_updates.hpp).
#include "vok_desktop/shell/native_updates.hpp"

#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "vok_core/json/codec.hpp"
#include "vok_desktop/error.hpp"
#include "vok_desktop/shell/restart.hpp"
#include "vok_os/log.hpp"

namespace vok_desktop::shell {

namespace native = vok_update::native;

namespace {

// One check on the build's updater. A build given no release source has nothing to check: its
// status stays as it is (no "checking", no failure to tell the person), and the log says why.
native::Status checked(const NativeUpdates& updates) {
  if (!updates.updater) {
    vok_os::log::info("vok_update", "native update is off: this build has no release source");
    return native::status();
  }
  // The callback refers to the caller's `updates`, so that object has to live through the check:
  // the page service holds it by shared pointer and the first-check thread by its own copy. A
  // ready status without a version raises no notice.
  return native::check_and_install(
      *updates.updater, updates.current, updates.program, vok_os::sync::CancelToken::never(),
      [&updates](const native::Status& ready) {
        if (updates.notify && ready.version)
          updates.notify("VOK " + *ready.version + " is ready",
                         "It will be used after you quit and open VOK.");
      });
}

}  // namespace

// Given by the build (release_settings.cpp, made by src/CMakeLists.txt).
std::string_view release_url();
std::string_view release_public_key();

// Leaves `updater` empty when there is no public key or the program's path can't be read;
// checked() then only logs and returns the current status. `notify` and `restart` aren't set here.
NativeUpdates native_updates_of_this_build() {
  NativeUpdates out;
  out.current = "0.21.0";
  std::error_code ec;
  out.program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) out.program.clear();
  if (!release_public_key().empty() && !out.program.empty())
    out.updater = native::release_updater({.endpoint = std::string(release_url()),
                                           .public_key = std::string(release_public_key()),
                                           .current = out.current,
                                           .program = out.program});
  return out;
}

NativeUpdates without_host(NativeUpdates updates,
                           std::function<void(const std::string&, const std::string&)> notify) {
  updates.notify = std::move(notify);
  // The restart function keeps its own copy of the program path, so it stays valid after `updates`
  // is moved out to the caller.
  updates.restart = [program = updates.program]() -> DesktopResult<void> {
    return restart_as(program);
  };
  return updates;
}

void use_native_updates(WindowServices& services, NativeUpdates updates) {
  // The services outlive this call, so the check and restart functions share ownership of one
  // constant copy. Status and events need none of it, since they go through the state kept in the
  // native module.
  auto shared = std::make_shared<const NativeUpdates>(std::move(updates));
  services.update_status = [] {
    return vok_core::json::dump(native::status_json(native::status()));
  };
  services.update_check = [shared]() -> DesktopResult<std::string> {
    return vok_core::json::dump(native::status_json(checked(*shared)));
  };
  services.update_restart = [shared]() -> DesktopResult<void> {
    // The state is tested before the restart function, so a page asking too early gets "no native
    // update is ready" even where no restart function was set.
    if (native::status().state != "ready")
      return std::unexpected(DesktopError("no native update is ready"));
    if (!shared->restart) return std::unexpected(DesktopError("the native window is not running"));
    return shared->restart();
  };
  services.update_events = [](std::function<void(std::string)> send) {
    native::events([send = std::move(send)](const native::Value& status) {
      send(vok_core::json::dump(status));
    });
  };
}

// Returns true only when the delayed first check was started. The idle status with the current
// version is set first, so it is in place even when the function returns early.
bool start_native_updates(const NativeUpdates& updates) {
  native::Status idle;
  idle.current = updates.current;
  native::set(idle);
  // The sweep works from the program's path, so an unknown path ends the start here.
  if (updates.program.empty()) return false;
  native::sweep(updates.program);
  if (!updates.updater) return false;
  // The thread is detached and sleeps before it works, so it takes a copy of `updates`; a
  // reference could dangle once the caller returns.
  std::thread([updates] {
    std::this_thread::sleep_for(updates.first_check);
    // Any state but "idle" means the status was changed during the wait, for example by a check
    // the page asked for, and the first check is skipped.
    if (native::status().state == "idle") checked(updates);
  }).detach();
  return true;
}

}  // namespace vok_desktop::shell
