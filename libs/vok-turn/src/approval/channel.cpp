// The channel approver (see channel.hpp). Each request travels with two one-shot channels:
// the reply, which the pending approval sends on (or drops: deny), and a "still waiting"
// channel whose sender `decide` holds on its stack, so that the holder of the pending
// approval sees the end of the wait however it ends.
#include "vok_turn/approval/channel.hpp"

#include "vok_core/json/value.hpp"

namespace vok_turn::approval {

namespace sync = vok_os::sync;

PendingApproval::PendingApproval(ApprovalRequest request_in,
                                 sync::OneShot<ApprovalDecision>::Sender reply,
                                 sync::OneShot<std::monostate>::Receiver waiting)
    : request(std::move(request_in)), reply_(std::move(reply)), waiting_(std::move(waiting)) {}

void PendingApproval::answer(ApprovalDecision decision) && {
  // A turn that stopped waiting has dropped its receiver; the decision is then handed back
  // and has nowhere to go, which is what answering it late means.
  (void)reply_.send(decision);
  request = ApprovalRequest{};
}

bool PendingApproval::closed(const sync::CancelToken& cancel) {
  auto got = waiting_.recv(cancel);
  // Nothing is ever sent on the waiting channel: it only closes.
  return !got && got.error() == sync::WaitError::closed;
}

std::pair<std::shared_ptr<ChannelApprover>, ApprovalReceiver> ChannelApprover::channel() {
  auto [tx, rx] = sync::Mpsc<PendingApproval>::unbounded();
  return {std::make_shared<ChannelApprover>(std::move(tx)), std::move(rx)};
}

std::optional<ApprovalDecision> ChannelApprover::decide(const ApprovalRequest& request,
                                                        const sync::CancelToken& cancel) {
  auto [reply_tx, reply_rx] = sync::OneShot<ApprovalDecision>::channel();
  auto [waiting_tx, waiting_rx] = sync::OneShot<std::monostate>::channel();
  PendingApproval pending(request, std::move(reply_tx), std::move(waiting_rx));
  // An unbounded queue refuses only when its receiving end is gone: nobody can answer.
  if (auto sent = sender_.try_send(std::move(pending)); !sent) return ApprovalDecision::Deny;
  auto answer = reply_rx.recv(cancel);
  if (answer) return *answer;
  if (answer.error() == sync::WaitError::cancelled) return std::nullopt;
  // Dropped unanswered. On every return `waiting_tx` goes, so the pending approval's
  // `closed` returns whatever ended the wait.
  return ApprovalDecision::Deny;
}

}  // namespace vok_turn::approval
