// FeedSubscription: a receiver of the host's event feed (HostFeed::subscribe,
// served_host.hpp), and what it gives next.
#pragma once

#include <cstdint>

#include "vok_os/sync/cancel.hpp"
#include "vok_server/host_ports.hpp"

namespace vok_server {

// What a feed subscription gives next.
struct FeedNext {
  enum class Kind : std::uint8_t {
    event,      // `event` holds it
    lagged,     // `skipped` events were missed; the next one is the oldest still kept
    closed,     // the feed has ended
    timed_out,  // the deadline passed first
    cancelled,  // the token fired first
  };
  Kind kind = Kind::closed;
  FeedEvent event;
  std::uint64_t skipped = 0;
};

class FeedSubscription {
 public:
  virtual ~FeedSubscription() = default;
  // Waits for the next event until `deadline` passes or `cancel` fires; an event already
  // there wins over both.
  virtual FeedNext next(const vok_os::sync::CancelToken& cancel,
                        vok_os::sync::Deadline deadline) = 0;
};

}  // namespace vok_server
