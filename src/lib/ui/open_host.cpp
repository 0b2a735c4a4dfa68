// open_host (open_host.hpp): the one place where the concrete user-interface host is made.
#include "vok_host/open.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "ui/open_host.hpp"
#include "vok_computer/computers.hpp"
#include "vok_computer/service.hpp"
#include "vok_desktop/setup/plans.hpp"
#include "vok_desktop/ui/host_record.hpp"
#include "vok_host/host.hpp"
#include "vok_host/native_push.hpp"
#include "vok_os/env.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_server/served_host.hpp"

namespace vok_desktop::ui {

namespace {

// The computer service the facade gives its agents; none without one.
std::shared_ptr<vok_computer::ComputerService> computer_service(const vok_sdk::Vok& facade) {
  for (const auto& service : facade.parts().per_agent)
    if (const auto* computers = dynamic_cast<const vok_computer::Computers*>(service.get());
        computers && computers->service())
      return computers->service();
  return nullptr;
}

}  // namespace

DesktopResult<OpenedHost> open_host(HostParts parts) {
  auto computer = computer_service(parts.interaction.vok());
  vok_host::HostSetup setup;
  setup.ui = std::move(parts.info);
  setup.token_file = std::move(parts.token_file);
  setup.handlers = std::move(parts.handlers);
  setup.links = std::move(parts.links);
  setup.computers = std::move(parts.computers);
  setup.window = std::move(parts.window);
  setup.transcription = std::move(parts.transcription);
  setup.workers = std::move(parts.workers);
  setup.options.claude_install =
      vok_desktop::setup::Settings::from(vok_os::env::Vars::process()).claude_install;
  // For the browser tests of notifications: one allowed push service's name pinned to a
  // loopback stand-in ("host:port:address") with the stand-in's certificate authority.
  if (auto pin = vok_os::env::get("VOK_PUSH_PIN"); pin && !pin->empty()) {
    setup.push.pinned.push_back(*pin);
    setup.push.ca_file = vok_os::env::get("VOK_PUSH_CA").value_or("");
  }
  // The native notification relay of the companion phone app: off unless all three are valid.
  setup.push.native = vok_host::native_push::config_from(
      vok_os::env::get("VOK_NATIVE_PUSH_RELAY_ORIGIN"),
      vok_os::env::get("VOK_NATIVE_PUSH_ROUTE_ID"), vok_os::env::get("VOK_NATIVE_PUSH_UNTIL"),
      vok_host::native_push::now_seconds());
  std::shared_ptr<vok_host::Host> host = vok_host::open_host(
      std::move(parts.interaction), std::move(parts.approvals), std::move(setup));
  std::function<std::optional<std::string>()> remember;
  if (computer)
    remember = [computer,
                held = std::weak_ptr<vok_host::Host>(host)]() -> std::optional<std::string> {
      // A held chat's apps are its computer's: nothing of this one is read for it.
      if (const auto shown = held.lock(); !shown || shown->shows_held_chat()) return std::nullopt;
      auto front = computer->remember_front_app();
      if (!front) return std::move(front).error();
      return std::nullopt;
    };
  return OpenedHost(OpenedHost::Record{
      .host = std::make_shared<const vok_server::ServedHost>(host->served()),
      .stop =
          [host](std::chrono::milliseconds grace, const vok_os::sync::CancelToken& cancel) {
            const auto grace_ms = std::max(grace.count(), std::chrono::milliseconds::rep{0});
            return host->stop(static_cast<std::uint64_t>(grace_ms), cancel);
          },
      .has_computer = computer != nullptr,
      .remember_front_app = std::move(remember),
  });
}

}  // namespace vok_desktop::ui
