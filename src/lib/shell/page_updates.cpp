// The page's own updates in the program (page_updates.hpp).
#include "vok_desktop/shell/page_updates.hpp"

#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "vok_core/json/codec.hpp"
#include "vok_core/version.hpp"
#include "vok_desktop/assets/assets.hpp"
#include "vok_desktop/compose/compose.hpp"
#include "vok_desktop/error.hpp"
#include "vok_desktop/shell/own_page.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_desktop::shell {

// Given by the build (release_settings.cpp, made by src/CMakeLists.txt).
std::string_view page_release_url();
// An empty key turns page updates off for the build, see page_updates_of_this_build.
std::string_view page_release_public_key();

namespace {

// The contract between the page's files and this program: a release names it, and one made
// for another contract is refused.
constexpr std::uint32_t kPageContract = 1;

}  // namespace

// Shared between the service and the reload port, so the port can be made before a window exists.
// The lock guards visit, which stays empty until attach_window.
struct PageUpdateService::Window {
  std::mutex lock;
  Visit visit;
};

// Returns nullopt when the build carries no public key; otherwise collects the release address,
// the key and the versions this program offers to a release.
std::optional<vok_update::Config> page_updates_of_this_build(std::filesystem::path dir) {
  if (page_release_public_key().empty()) return std::nullopt;
  vok_update::Config config;
  config.latest_url = std::string(page_release_url());
  config.public_key = std::string(page_release_public_key());
  config.dir = std::move(dir);
  config.vok_native = std::string(vok_core::kVersion);
  config.app_native = std::string(compose::kAssetVersion);
  config.asset_contract = kPageContract;
  return config;
}

std::shared_ptr<PageUpdateService> PageUpdateService::start(
    PageUpdateSettings settings, std::shared_ptr<assets::Assets> assets) {
  // Read the active release before settings.config is moved into PageUpdates::make below. The
  // assets are then pointed at it, or at the built-in files when there is none, before the updater
  // exists.
  auto chosen = vok_update::PageUpdates::active(settings.config);
  assets->use_release(chosen ? std::optional(assets::ReleasedAssets{chosen->dir, chosen->revision})
                             : std::nullopt);
  auto out = std::make_shared<PageUpdateService>();
  out->window_ = std::make_shared<Window>();
  vok_update::PagePorts ports;
  // The ports hold the assets by shared pointer, so they stay valid for as long as the updater
  // keeps the ports.
  ports.served_revision = [assets] { return assets->release_revision(); };
  ports.use_release = [assets](std::optional<vok_update::Release> release) {
    assets->use_release(release
                            ? std::optional(assets::ReleasedAssets{release->dir, release->revision})
                            : std::nullopt);
  };
  // The page of the namespace now in use: the new release's files, or the built-in ones.
  ports.reload = [window = out->window_, assets]() -> vok_update::UpdateResult<void> {
    // Take a copy under the lock and call it after the lock is released. Navigation may take time
    // or come back into this service, and attach_window must not have to wait for it.
    Visit visit;
    {
      std::lock_guard lock(window->lock);
      visit = window->visit;
    }
    // A reload asked for before attach_window ends in an error, not in a call of an empty
    // function.
    if (!visit) return std::unexpected(vok_update::UpdateError("the main window is unavailable"));
    auto went = visit(page_address(assets->current_namespace()));
    if (!went) return std::unexpected(std::move(went).error());
    return {};
  };
  // The ports must be complete here, because they are moved away together with the config.
  out->updates_ =
      vok_update::PageUpdates::make(std::move(settings.config), std::move(ports), settings.timings);
  // Without first_check no thread is started. The detached thread holds its own pointer to the
  // updater, so it needs neither the service nor this call's locals while it sleeps.
  if (settings.first_check)
    std::thread([updates = out->updates_, wait = *settings.first_check] {
      std::this_thread::sleep_for(wait);
      updates->check(vok_os::sync::CancelToken::never());
    }).detach();
  return out;
}

// May be called after start, and again for a new window: the last visit given is the one reload
// uses.
void PageUpdateService::attach_window(Visit visit) {
  std::lock_guard lock(window_->lock);
  window_->visit = std::move(visit);
}

// Each function stored in services holds the service by shared pointer, so the service lives at
// least as long as they do. Status values cross to the page as JSON text.
void use_page_updates(WindowServices& services, std::shared_ptr<PageUpdateService> service) {
  using Text = DesktopResult<std::string>;
  services.page_update_status = [service] {
    return vok_core::json::dump(service->updates().status());
  };
  services.page_update_check = [service]() -> Text {
    // What check returns is not passed on; the caller learns the outcome from the status read
    // right after it.
    service->updates().check(vok_os::sync::CancelToken::never());
    return vok_core::json::dump(service->updates().status());
  };
  services.page_update_apply = [service]() -> Text {
    auto applied = service->updates().apply();
    // Updater errors are turned into DesktopError with only their message kept; ready below does
    // the same.
    if (!applied) return std::unexpected(DesktopError(applied.error().message()));
    return vok_core::json::dump(*applied);
  };
  services.page_update_ready = [service](const std::string& revision) -> Text {
    auto ready = service->updates().ready(revision);
    if (!ready) return std::unexpected(DesktopError(ready.error().message()));
    return vok_core::json::dump(*ready);
  };
  // The send function moves into the callback given to the updater, which calls it with the dumped
  // text for each status it reports.
  services.page_update_events = [service](std::function<void(std::string)> send) {
    service->updates().events([send = std::move(send)](const vok_update::Value& status) {
      send(vok_core::json::dump(status));
    });
  };
}

}  // namespace vok_desktop::shell
