// The page's own signed updates as the program runs them: at start-up, before the main window
// opens, the saved release is chosen (a release applied and never confirmed is refused) and
// the page's file table serves it; the service (vok_update::PageUpdates) checks the release
// source once, a while after the start, and whenever the page asks; the window's five page
// commands reach it (`use_page_updates`), and an apply or a rollback reloads the main window
// at the page's new namespace once the window is attached.
//
// The release source, its key and the versions a release must name are the program's settings
// (`page_updates_of_this_build`); nothing of them comes from the page.
//
// Threads: `start` and `attach_window` on the thread that composes the window; the services
// from the bridge's threads; the first check on a thread of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vok_core/result.hpp"
#include "vok_desktop/error_fwd.hpp"
#include "vok_desktop/shell/bridge.hpp"
#include "vok_update/page_updates.hpp"

namespace vok_desktop::assets {
class Assets;
}  // namespace vok_desktop::assets

namespace vok_desktop::shell {

// This build's page-update settings with the update folder `dir`: the release record's
// address and key the build was given (VOK_PAGE_RELEASE_URL, VOK_PAGE_RELEASE_PUBLIC_KEY), the
// runtime's and the application's versions and the page's contract; none when the build has
// no key (the page is then always the built-in one).
std::optional<vok_update::Config> page_updates_of_this_build(std::filesystem::path dir);

struct PageUpdateSettings {
  vok_update::Config config;
  vok_update::PageTimings timings{};
  // The first check after the start; none: only when the page asks.
  std::optional<std::chrono::milliseconds> first_check = std::chrono::seconds(8);
};

class PageUpdateService {
 public:
  // The saved release chosen and put in `assets`, the service made, its first check planned.
  static std::shared_ptr<PageUpdateService> start(PageUpdateSettings settings,
                                                  std::shared_ptr<assets::Assets> assets);

  // How the main window is sent to an address (the shell's visitor); until then a reload
  // fails with "the main window is unavailable", which undoes an apply at once.
  using Visit = std::function<DesktopResult<void>(const std::string& address)>;
  void attach_window(Visit visit);

  vok_update::PageUpdates& updates() const { return *updates_; }

  struct Window;

 private:
  std::shared_ptr<vok_update::PageUpdates> updates_;
  std::shared_ptr<Window> window_;
};

// The five services over the service.
void use_page_updates(WindowServices& services, std::shared_ptr<PageUpdateService> service);

}  // namespace vok_desktop::shell
