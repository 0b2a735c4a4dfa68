// The host's entry of one open approval, shared by the host and its approval forwarding.
#pragma once

#include <optional>

#include "conversations.hpp"
#include "vok_os/sync/oneshot.hpp"

namespace vok_host {

// One open approval: its notice and the sending end of its answer. Dropping the entry drops
// the sender unanswered and wakes the answer thread.
struct Conversations::PendingEntry {
  Value notice;
  std::optional<vok_os::sync::OneShot<ApprovalDecision>::Sender> answer;
  CancelToken wake;  // fired when the answer is sent or dropped

  ~PendingEntry() { wake.cancel(); }
  void send(ApprovalDecision decision) {
    if (answer) (void)answer->send(decision);
    answer.reset();
    wake.cancel();
  }
};

// The row of one open approval as pages list it: {"id", "request", "line", "title",
// "choices", "session", "chat", "project"}, a missing member as null.
Value approval_row(std::uint64_t id, const Value& notice);

}  // namespace vok_host
