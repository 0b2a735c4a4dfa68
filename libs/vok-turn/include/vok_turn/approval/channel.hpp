// ChannelApprover: the approver that puts each approval request of a running turn in front of
// the person and waits for the answer. It shows nothing itself: it queues the request with a
// private reply path, and whoever holds the receiving end (the host's approval forwarder)
// shows it, collects the person's choice and answers through PendingApproval::answer.
//
// One channel per conversation the user interface drives. The queue is unbounded: `decide`
// never waits to put a request in, and any number of requests may wait at once, answered in
// any order.
//
// It never allows what the person did not allow. Every way the answer cannot be had is deny:
// no receiving end (at once, nothing queued), a pending approval dropped unanswered (the
// forwarder ended, or the receiving end went with requests still queued). There is no time
// limit: a request waits until it is answered, dropped, or abandoned by the turn (its cancel
// token fires, and `decide` answers none as every approver does for a gone turn); the holder
// of the pending approval learns of that through `closed`, and a later `answer` does nothing.
// `decide` keeps no record and remembers no decision: remembering grants is the gate's work.
//
// Thread safety: `decide` may run on any number of threads at once; the receiving end has one
// consumer; a PendingApproval may be answered or watched from any one thread.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/mpsc.hpp"
#include "vok_os/sync/oneshot.hpp"
#include "vok_runtime/approval/approver.hpp"
#include "vok_runtime/approval/decision.hpp"
#include "vok_runtime/approval/request.hpp"

namespace vok_turn::approval {

using vok_runtime::approval::ApprovalDecision;
using vok_runtime::approval::ApprovalRequest;

// One request waiting for the person, with its one-shot way back to the waiting turn.
class PendingApproval {
 public:
  ApprovalRequest request;  // a full copy of the request as the gate passed it

  PendingApproval(ApprovalRequest request, vok_os::sync::OneShot<ApprovalDecision>::Sender reply,
                  vok_os::sync::OneShot<std::monostate>::Receiver waiting);
  PendingApproval(PendingApproval&&) noexcept = default;
  PendingApproval& operator=(PendingApproval&&) noexcept = default;

  // Sends the decision to the waiting turn and gives the pending approval up. Nothing tells
  // whether anybody still waited: answering a turn that stopped waiting has no effect.
  void answer(ApprovalDecision decision) &&;
  // Waits until the turn stopped waiting for this answer (it got one, or abandoned the
  // request); true then, false when `cancel` fired first.
  bool closed(const vok_os::sync::CancelToken& cancel);

 private:
  vok_os::sync::OneShot<ApprovalDecision>::Sender reply_;
  vok_os::sync::OneShot<std::monostate>::Receiver waiting_;
};

// The consumer's end: PendingApproval values in the order `decide` queued them; closed once
// every approver handle is gone and the queue is drained.
using ApprovalReceiver = vok_os::sync::Mpsc<PendingApproval>::Receiver;

class ChannelApprover final : public vok_runtime::approval::Approver {
 public:
  // A new queue: the approver (to hand to a conversation) and its receiving end.
  static std::pair<std::shared_ptr<ChannelApprover>, ApprovalReceiver> channel();

  explicit ChannelApprover(vok_os::sync::Mpsc<PendingApproval>::Sender sender)
      : sender_(std::move(sender)) {}

  // Queues a copy of the request and waits for the person: the decision unchanged; deny when
  // nobody can answer; none when `cancel` fired first (the turn abandoned the request).
  std::optional<ApprovalDecision> decide(const ApprovalRequest& request,
                                         const vok_os::sync::CancelToken& cancel) override;

 private:
  vok_os::sync::Mpsc<PendingApproval>::Sender sender_;
};

}  // namespace vok_turn::approval
