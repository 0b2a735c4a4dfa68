// The capability connector: the outermost approver of a conversation's session when the
// application has connections. It answers an agent's "acquire_capability" for a capability
// that needs an outside account itself: at once (allow once) when an account serves it;
// otherwise it asks the person, on the card of the approver behind it, "Connect {provider} so
// VOK can {says}. You sign in on {provider}'s own page." (buttons "Connect" and "Not now"),
// and when the person agrees it opens the sign-in in their browser and waits for it (at most
// 300 seconds): allow once when the account is connected, deny when the sign-in fails (one
// warning line "{label} not connected: {error}"). Every other request goes to the approver
// behind it unchanged.
//
// It never answers a session or lasting grant: the next request for a connected capability is
// allowed by the account itself. Thread safety: as every approver, asked from any thread.
#pragma once

#include <memory>

#include "vok_connect/connections/connections.hpp"
#include "vok_interact/capabilities/capabilities.hpp"
#include "vok_runtime/approval/approver.hpp"

namespace vok_interact::capabilities {

class Connector final : public vok_runtime::approval::Approver {
 public:
  Connector(std::shared_ptr<vok_runtime::approval::Approver> inner,
            vok_connect::connections::Connections connections,
            BrowserOpener opener = &open_in_browser)
      : inner_(std::move(inner)),
        connections_(std::move(connections)),
        opener_(std::move(opener)) {}

  std::optional<vok_runtime::approval::ApprovalDecision> decide(
      const vok_runtime::approval::ApprovalRequest& request,
      const vok_os::sync::CancelToken& cancel) override;

 private:
  std::shared_ptr<vok_runtime::approval::Approver> inner_;
  vok_connect::connections::Connections connections_;
  BrowserOpener opener_;
};

}  // namespace vok_interact::capabilities
