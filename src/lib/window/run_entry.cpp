// The window's run entries (window/run_entry.hpp): this computer's runtime (the host opened
// while the main thread waits, then the window's event loop, then the host's stop), and the
// window onto another computer's runtime, which shows only that runtime's page.
#include "vok_desktop/window/run_entry.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "desktop_notifications.hpp"
#include "vok_core/json/value.hpp"
#include "vok_desktop/assets/assets.hpp"
#include "vok_desktop/remote/window.hpp"
#include "vok_desktop/shell/native_updates.hpp"
#include "vok_desktop/shell/page_updates.hpp"
#include "vok_desktop/shell/restart.hpp"
#include "vok_desktop/ui/host_record.hpp"
#include "vok_desktop/ui/stop_steps.hpp"
#include "vok_desktop/window/shell.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_net/url.hpp"
#include "vok_os/log.hpp"
#include "vok_os/sync/broadcast.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_server/broadcast_feed.hpp"
#include "vok_server/feed_subscription.hpp"
#include "vok_server/served_host.hpp"

namespace vok_desktop::window {

namespace {

// The remote window's host: nothing of this computer runs behind it. The page it shows is
// another runtime's, which never reaches the bridge (only the own page does).
class NoRuntimeHere final : public vok_server::HostMethods, public vok_server::HostFeed {
 public:
  NoRuntimeHere() : feed_(vok_os::sync::Broadcast<vok_server::FeedEvent>::channel(1)) {}
  vok_core::Expected<vok_core::json::Value, vok_server::HostError> call(
      const vok_server::HostCaller&, std::string_view, vok_core::json::Value,
      const vok_os::sync::CancelToken&) override {
    return std::unexpected(vok_server::HostError("this window shows another computer's runtime"));
  }
  std::unique_ptr<vok_server::FeedSubscription> subscribe() override {
    return std::make_unique<vok_server::BroadcastFeedSubscription>(feed_.subscribe());
  }
  std::optional<std::vector<vok_server::FeedEvent>> replay_after(std::uint64_t) override {
    return std::vector<vok_server::FeedEvent>{};
  }
  vok_core::json::Value manifest(std::string_view title) override {
    return vok_core::json::Value{{"name", std::string(title)}};
  }
  bool has_orchestration() const override { return false; }
  std::shared_ptr<const void> open_stream(std::string_view) override { return nullptr; }

 private:
  vok_os::sync::Broadcast<vok_server::FeedEvent>::Sender feed_;
};

}  // namespace

WindowOptions window_switches(const ui::VokUi& ui) {
  WindowOptions window;
  window.product_name = ui.app().name;
  window.tray = ui.window().tray;
  window.compact = ui.window().ambient_window;
  window.start_hidden = ui.window().start_hidden;
  window.accent = ui.page().info().accent;
  return window;
}

int run_entry(ui::VokUi ui, ui::RunOptions options) {
  // 1. The window's switches, taken out before the builder is opened.
  WindowOptions window = window_switches(ui);
  window.data_dir = std::move(options.data_dir);
  window.zoom_keys = options.zoom_keys;
  window.first_window = std::move(options.first_window);
  const auto page_updates = shell::page_updates_of_this_build(ui.window().page_updates);

  // 2. The host, opened while this thread waits; its "attention_go" reaches the window once
  //    the window exists.
  auto visitor = options.visitor ? options.visitor : std::make_shared<remote::Visitor>();
  options.open.window = visitor;
  auto opened = ui::open(std::move(ui), std::move(options.open));
  if (!opened) {
    fmt::print(stderr, "error: {}\n", opened.error().chain());
    return 1;
  }
  // With the host's computer service, the tray's Stop and Check again reach it, the computer
  // overlay follows it in the application's accent, and compact chat remembers the app the
  // person was in.
  window.computer = opened->host.has_computer();
  window.remember_front_app = opened->host.record().remember_front_app;

  // The self-update: its restart lets running work reach a safe point within the grace period,
  // then starts the program file again (the new release once one was installed) in this
  // process's place, with the same arguments. Its check starts once the window exists: the
  // check's thread holds the host, which must not outlive a start that ends here.
  auto updates = shell::native_updates_of_this_build();
  updates.restart = [host = opened->host, grace = options.grace,
                     program = updates.program]() -> DesktopResult<void> {
    if (!host.stop(grace, vok_os::sync::CancelToken::never()))
      vok_os::log::warn("vok_desktop", "native update restart reached the stop deadline");
    return shell::restart_as(program);
  };
  updates.notify = [](const std::string& title, const std::string& body) {
    (void)notifications::show(title, body);  // a notice that cannot be shown is no failure
  };
  shell::use_native_updates(window.services, updates);

  // The page's own updates: the saved release chosen before the main window opens, so its
  // first page is the release's.
  std::shared_ptr<shell::PageUpdateService> page_service;
  if (page_updates && !page_updates->dir.empty()) {
    page_service = shell::PageUpdateService::start({.config = *page_updates}, opened->assets);
    shell::use_page_updates(window.services, page_service);
  }

  // 3. The window owns this thread from here on; the host stops when its loop ends. Nobody is
  //    left to tell whether its work ended in time, but work that did not must not meet the
  //    program's exit (static objects destroyed under it): the process then ends at once.
  const auto settled = std::make_shared<std::atomic<bool>>(true);
  window.on_exit = [host = opened->host, grace = options.grace, settled] {
    settled->store(host.stop(grace, vok_os::sync::CancelToken::never()));
  };
  auto shell = Shell::create(opened->host.record().host, opened->assets, std::move(window));
  if (!shell) {
    fmt::print(stderr, "error: {}\n", shell.error().chain());
    // The host's work ends before the program does: its threads must not run on into the
    // program's exit.
    if (!opened->host.stop(options.grace, vok_os::sync::CancelToken::never())) ui::end_now(1);
    return 1;
  }
  shell::start_native_updates(updates);
  visitor->attach((*shell)->visitor());
  if (page_service)
    page_service->attach_window(
        [visit = (*shell)->visitor()](const std::string& address) -> DesktopResult<void> {
          auto went = visit(address);
          if (!went) return std::unexpected(DesktopError(went.error().message()));
          return {};
        });
  const int status = (*shell)->run();
  if (!settled->load()) ui::end_now(status);
  visitor->attach({});
  return status;
}

WindowOptions remote_window_options(ui::RemoteWindow remote, std::string address) {
  WindowOptions window;
  window.product_name = remote.product_name.empty() ? "VOK" : remote.product_name;
  window.tray = false;
  window.compact = remote.ambient;
  window.hide_on_close = remote.ambient;
  window.data_dir = std::move(remote.data_dir);
  window.first_address = std::move(address);
  window.first_window = std::move(remote.first_window);
  return window;
}

int remote_entry(ui::RemoteWindow remote) {
  // 1.–4. The runtime's page once its "hello" answers, else the page that says why not.
  const std::string address =
      remote::window_address(remote.address, remote.token, vok_os::sync::CancelToken::never());
  // 5. An address the window cannot open.
  if (!vok_net::Url::parse(address) && !address.starts_with("data:")) {
    fmt::print(stderr, "error: `{}` is not an address\n", remote.address);
    return 1;
  }
  // 6.–8. The window: the first one shows that address.
  WindowOptions window = remote_window_options(std::move(remote), address);
  auto assets = std::make_shared<const assets::Assets>(assets::Assets::Options{});
  const auto here = std::make_shared<NoRuntimeHere>();
  auto shell = Shell::create(std::make_shared<const vok_server::ServedHost>(
                                 vok_server::not_served(vok_server::ServedHost{.methods = here,
                                                                               .feed = here,
                                                                               .webhooks = nullptr,
                                                                               .terminals = nullptr,
                                                                               .client = nullptr})),
                             std::move(assets), std::move(window));
  if (!shell) {
    fmt::print(stderr, "error: {}\n", shell.error().chain());
    return 1;
  }
  (void)(*shell)->run();
  return 0;
}

}  // namespace vok_desktop::window
