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

namespace vok_desktop::shell {

namespace native = vok_update::native;

namespace {

// The updater of a build given no release source: every check fails, as a check whose
// updater cannot be made does, after the same location check and with the same warning.
struct NoReleaseSource final : native::Updater {
  vok_update::UpdateResult<std::optional<native::Update>> check(
      const vok_os::sync::CancelToken&) override {
    return std::unexpected(vok_update::UpdateError("this build has no release source"));
  }
  vok_update::UpdateResult<std::string> download(
      const native::Update&, const std::function<void(std::size_t, std::optional<std::uint64_t>)>&,
      const vok_os::sync::CancelToken&) override {
    return std::unexpected(vok_update::UpdateError("this build has no release source"));
  }
  vok_update::UpdateResult<void> prove(const native::Update&, std::string_view) override {
    return std::unexpected(vok_update::UpdateError("this build has no release source"));
  }
  vok_update::UpdateResult<void> install(std::string_view) override {
    return std::unexpected(vok_update::UpdateError("this build has no release source"));
  }
};

native::Status checked(const NativeUpdates& updates) {
  NoReleaseSource none;
  native::Updater& updater = updates.updater ? *updates.updater : none;
  return native::check_and_install(
      updater, updates.current, updates.program, vok_os::sync::CancelToken::never(),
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

void use_native_updates(WindowServices& services, NativeUpdates updates) {
  auto shared = std::make_shared<const NativeUpdates>(std::move(updates));
  services.update_status = [] {
    return vok_core::json::dump(native::status_json(native::status()));
  };
  services.update_check = [shared]() -> DesktopResult<std::string> {
    return vok_core::json::dump(native::status_json(checked(*shared)));
  };
  services.update_restart = [shared]() -> DesktopResult<void> {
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

void start_native_updates(const NativeUpdates& updates) {
  native::Status idle;
  idle.current = updates.current;
  native::set(idle);
  if (updates.program.empty()) return;
  native::sweep(updates.program);
  std::thread([updates] {
    std::this_thread::sleep_for(updates.first_check);
    if (native::status().state == "idle") checked(updates);
  }).detach();
}

}  // namespace vok_desktop::shell
