// The turn-on-computer approver: in a conversation's chain of approvers (behind the capability
// connector, in front of the installer) when the facade has a computer service that keeps the
// person's switch. An agent's "acquire_capability" whose need names the computer (and that no
// other acquisition source of the facade knows) is answered here: allow once at once while the
// computer is on; otherwise the approver behind it asks the person a plain question, the
// request with no summary and the preview "Allow VOK to use the apps on this computer", and
// any allowing answer comes back as allow once (so no grant is ever kept for it), a deny as
// deny. Every other request goes behind it unchanged.
//
// It only answers: the computer is switched on by its own acquisition source once the person
// allowed it. Thread safety: as every approver, asked from any thread, several requests at
// once; it keeps no state of its own.
#pragma once

#include <memory>

#include "vok_interact/capabilities/capabilities.hpp"
#include "vok_runtime/approval/approver.hpp"
#include "vok_runtime/capability/acquire.hpp"

namespace vok_interact::capabilities {

class TurnOnComputer final : public vok_runtime::approval::Approver {
 public:
  TurnOnComputer(std::shared_ptr<vok_runtime::approval::Approver> inner, ComputerHandle computer,
                 std::shared_ptr<vok_runtime::acquire::AcquisitionProvider> sources)
      : inner_(std::move(inner)), computer_(std::move(computer)), sources_(std::move(sources)) {}

  std::optional<vok_runtime::approval::ApprovalDecision> decide(
      const vok_runtime::approval::ApprovalRequest& request,
      const vok_os::sync::CancelToken& cancel) override;

 private:
  std::shared_ptr<vok_runtime::approval::Approver> inner_;
  ComputerHandle computer_;
  std::shared_ptr<vok_runtime::acquire::AcquisitionProvider> sources_;  // may be none
};

// `approver` behind a TurnOnComputer when the facade has a switched computer service (with the
// facade's own acquisition sources), else `approver` itself.
std::shared_ptr<vok_runtime::approval::Approver> wrap_computer(
    std::shared_ptr<vok_runtime::approval::Approver> approver, const vok_sdk::Vok& vok);

}  // namespace vok_interact::capabilities
