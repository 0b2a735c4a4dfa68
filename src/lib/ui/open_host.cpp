// open_host (host.hpp): the one place where the concrete user-interface host is made.
#include "vok_host/host.hpp"

#include "vok_desktop/ui/host.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_sdk/parts.hpp"

namespace vok_desktop::ui {

DesktopResult<OpenedHost> open_host(HostParts parts) {
  // The facade's handle shares the interaction's engine and services; the stop needs it for
  // the project processes, which the host does not hold.
  vok_sdk::Vok vok = parts.interaction.vok;
  std::shared_ptr<vok_host::Host> host =
      vok_host::Host::open(std::move(parts.interaction), std::move(parts.approvals));
  return OpenedHost{
      .host = host,
      .stop =
          [host, vok](std::chrono::milliseconds grace, const vok_os::sync::CancelToken&) {
            const bool settled = host->stop(grace);
            if (vok.parts().processes) vok.parts().processes->stop_all();
            return settled;
          },
      .has_computer = false,
  };
}

}  // namespace vok_desktop::ui
