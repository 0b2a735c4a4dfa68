// The session's chain of approvers (see session_approver.hpp).
#include "vok_interact/interaction/session_approver.hpp"

#include "vok_interact/capabilities/connector.hpp"
#include "vok_interact/capabilities/turn_on_computer.hpp"
#include "vok_interact/installs/installer.hpp"
#include "vok_sdk/parts.hpp"

namespace vok_interact::interaction {

// Wraps the given approver from the inside out: the installer, then the computer step, then the
// connector outermost. The installer and the connector are added only when `vok` has the part they
// need. A null approver is returned as null, with nothing wrapped round it.
std::shared_ptr<vok_runtime::approval::Approver> session_approver(
    const vok_sdk::Vok& vok, std::shared_ptr<vok_runtime::approval::Approver> given,
    std::shared_ptr<const UrlOpener> opener) {
  std::shared_ptr<vok_runtime::approval::Approver> chain = std::move(given);
  if (!chain) return chain;
  const auto& parts = vok.parts();
  if (parts.processes)
    chain = std::make_shared<installs::Installer>(
        std::move(chain), std::make_shared<vok_proc::install::Installs>(*parts.processes));
  chain = capabilities::wrap_computer(std::move(chain), vok);
  if (parts.connections) {
    capabilities::BrowserOpener browser = &capabilities::open_in_browser;
    // The window's opener reports no result, so the wrapper answers true. The lambda holds the
    // shared opener, which keeps it alive as long as the connector.
    if (opener)
      browser = [opener = std::move(opener)](std::string_view url) {
        (*opener)(url);
        return true;
      };
    chain = std::make_shared<capabilities::Connector>(std::move(chain), *parts.connections,
                                                      std::move(browser));
  }
  return chain;
}

}  // namespace vok_interact::interaction
