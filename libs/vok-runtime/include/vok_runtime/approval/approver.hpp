// Approver: whoever answers an approval request when no grant covers the call: a person
// through the page, an approver that connects a capability, turns the computer on or
// installs a tool, an orchestrator speaking for a delegated task's requester, or an
// automation run recording its question.
//
// Thread safety: one approver may be asked from several threads at once.
#pragma once

#include <optional>

#include "vok_os/sync/cancel.hpp"
#include "vok_runtime/approval/decision.hpp"
#include "vok_runtime/approval/request.hpp"

namespace vok_runtime::approval {

class Approver {
 public:
  virtual ~Approver() = default;

  // Answers `request`, borrowed for the wait. It may wait as long as it needs (a person
  // answering in the page) and cannot fail: an approver turns its own failures into a
  // decision. It returns none only when `cancel` fired before an answer came (the turn that
  // asked is gone); any of the four decisions is a valid answer.
  virtual std::optional<ApprovalDecision> decide(const ApprovalRequest& request,
                                                 const vok_os::sync::CancelToken& cancel) = 0;
};

}  // namespace vok_runtime::approval
