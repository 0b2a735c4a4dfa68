// OnBehalf: the approver of a task's turn. It turns an approval request of the turn into the
// task's own question: an answer already recorded for the same call is taken, a deny carried
// over from an interrupted attempt stands, a grant the orchestrator's gate holds for the
// request answers at once; otherwise the question is recorded, the task parked (its capacity
// given back) and announced, and the first answer wins, from the orchestrator's gate (which
// asks the person) or through `Turns::answer_question`; the question, still its own, is then
// cleared from the record (the decision stays in the task's decisions).
//
// `Allowed` is its companion for capability acquisition (below).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_runtime/approval/approver.hpp"
#include "vok_runtime/capability/acquire.hpp"

namespace vok_runtime::approval {
class ApprovalGate;
}  // namespace vok_runtime::approval

namespace vok_orchestrate::core {

// The acquisition of a per-agent service as a task's turn may use it: whatever the turn
// acquires in the middle of its work stays within the agent's tool patterns. Every operation
// is forwarded to `provider`; `acquire` then keeps of the result's tools only the actions a
// pattern of `allowed` matches (an adapter left with none is dropped).
class Allowed final : public vok_runtime::acquire::AcquisitionProvider {
 public:
  Allowed(std::vector<std::string> allowed,
          std::shared_ptr<vok_runtime::acquire::AcquisitionProvider> provider);

  std::string find(std::string_view need, const vok_os::sync::CancelToken& cancel) override;
  std::string propose(std::string_view need, const vok_os::sync::CancelToken& cancel) override;
  vok_runtime::acquire::AcquisitionResult acquire(std::string_view need, bool approved,
                                                  const vok_os::sync::CancelToken& cancel) override;
  bool active() override;
  std::optional<std::string> offer() override;
  bool knows(std::string_view need) override;
  bool asks_a_person(std::string_view need) override;

 private:
  std::vector<std::string> allowed_;
  std::shared_ptr<vok_runtime::acquire::AcquisitionProvider> provider_;
};

class OnBehalf final : public vok_runtime::approval::Approver {
 public:
  OnBehalf(std::string agent, std::string task, Handle inner,
           std::shared_ptr<vok_runtime::approval::ApprovalGate> gate);

  std::optional<vok_runtime::approval::ApprovalDecision> decide(
      const vok_runtime::approval::ApprovalRequest& request,
      const vok_os::sync::CancelToken& cancel) override;

 private:
  std::string agent_;
  std::string task_;
  Handle inner_;
  std::shared_ptr<vok_runtime::approval::ApprovalGate> gate_;
};

}  // namespace vok_orchestrate::core
