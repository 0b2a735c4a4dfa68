// The turn-on-computer approver (see turn_on_computer.hpp).
#include "vok_interact/capabilities/turn_on_computer.hpp"

#include "need.hpp"

#include "vok_computer/computers.hpp"
#include "vok_core/json/value.hpp"
#include "vok_sdk/parts.hpp"

namespace vok_interact::capabilities {

using vok_runtime::approval::ApprovalDecision;
using vok_runtime::approval::ApprovalRequest;

std::optional<ApprovalDecision> TurnOnComputer::decide(const ApprovalRequest& request,
                                                       const vok_os::sync::CancelToken& cancel) {
  if (request.action != "acquire_capability") return inner_->decide(request, cancel);
  const std::string need = need_of(request);
  // A need that the sources know goes to the inner approver, even if it also names the computer.
  // Without sources, the name alone decides.
  const bool known = sources_ && sources_->knows(need);
  if (known || !vok_computer::names_the_computer(need)) return inner_->decide(request, cancel);
  // Nothing to ask for while the switch is already on.
  if (computer_->is_on()) return ApprovalDecision::AllowOnce;
  ApprovalRequest asked = request;
  asked.summary.clear();
  asked.preview = "Allow VOK to use the apps on this computer";
  const auto answer = inner_->decide(asked, cancel);
  if (!answer) return std::nullopt;
  // Any consent is narrowed to a single approval, so a session or always answer does not outlast
  // this request. The switch itself is not moved here.
  return *answer == ApprovalDecision::Deny ? ApprovalDecision::Deny : ApprovalDecision::AllowOnce;
}

std::shared_ptr<vok_runtime::approval::Approver> wrap_computer(
    std::shared_ptr<vok_runtime::approval::Approver> approver, const vok_sdk::Vok& vok) {
  auto computer = switched_computer(vok);
  // Without a switchable computer the approver is returned unwrapped. TurnOnComputer made here
  // therefore has a computer, which decide() uses without a null check.
  if (!computer) return approver;
  return std::make_shared<TurnOnComputer>(std::move(approver), std::move(computer),
                                          vok.parts().profile.acquisition);
}

}  // namespace vok_interact::capabilities
