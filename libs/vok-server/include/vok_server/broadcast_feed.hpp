// A FeedSubscription over a vok_os::sync broadcast receiver of feed events, for a host whose
// feed is such a channel.
#pragma once

#include <memory>

#include "vok_os/sync/broadcast.hpp"
#include "vok_server/feed_subscription.hpp"
#include "vok_server/host_ports.hpp"

namespace vok_server {

// Turns the outcome of one bounded wait on the channel into a FeedNext, so a lag, a timeout, a
// cancellation and the end reach the caller as kinds, not as errors.
class BroadcastFeedSubscription : public FeedSubscription {
 public:
  using Receiver = vok_os::sync::Broadcast<FeedEvent>::Receiver;
  explicit BroadcastFeedSubscription(Receiver receiver) : receiver_(std::move(receiver)) {}

  FeedNext next(const vok_os::sync::CancelToken& cancel, vok_os::sync::Deadline deadline) override {
    auto got = receiver_.recv_until(cancel, deadline);
    // Only this kind carries an event; the others below hold a null one, so `kind` must be checked
    // before `event` is used.
    if (got) return FeedNext{FeedNext::Kind::event, std::move(*got), 0};
    switch (got.error().reason) {
      case vok_os::sync::WaitError::lagged:
        // With 5 events missed the caller gets `skipped` 5 and no event, and has to call again for
        // one.
        return FeedNext{FeedNext::Kind::lagged, nullptr, got.error().skipped};
      case vok_os::sync::WaitError::timed_out:
        return FeedNext{FeedNext::Kind::timed_out, nullptr, 0};
      case vok_os::sync::WaitError::cancelled:
        return FeedNext{FeedNext::Kind::cancelled, nullptr, 0};
      // Any reason not listed above ends the feed for the caller, including one added to WaitError
      // later.
      default:
        return FeedNext{FeedNext::Kind::closed, nullptr, 0};
    }
  }

 private:
  Receiver receiver_;
};

}  // namespace vok_server
