// The event feed: the one channel through which the host tells every attached surface (the
// desktop page, the client server's event streams, reconnecting clients) what happens.
//
// `send` numbers each event with the next `seq` (written as the object's last member, or in
// place when the sender set one), keeps it in a backlog of the newest events (at most 8192 of
// them, and at most 512 KiB of their written JSON, counted once when an event enters; the newest
// event always stays), keeps it in
// the running-turn log of its session (from "turn_started" up to and including "turn_finished")
// and wakes every receiver that waits. The backlog is the one store of sent events: receivers
// read it by `seq`, so nothing holds an event that has left it. The log folds each run of
// consecutive "text" events into one event (texts joined, the last piece's `seq`) and keeps the
// start and the newest 19999 events besides, so a page attaching during a long turn sees all of its
// text. Numbering, log and the backlog's append happen under one lock (receivers take only the
// backlog's own, inner lock), so every receiver sees events in `seq` order.
//
// Costs: an event is one shared, immutable JSON value; the logs and every receiver hold
// pointers to it, never copies. The backlog keeps its written text (the bytes it counts) and
// holds the value only for its newest events: a receiver that falls behind, or a replay, of
// events whose value no one holds any more gets a value built anew from the text. The lock is held
// for the numbering and a few pointer moves (a text piece is appended to the log's open run in
// place); `position` copies the log's event pointers and its open run under it. A receiver that
// wakes takes the events already kept after its position at once (up to 64 under one lock, one wake
// per batch) and gives them out one by one without the lock; `send` wakes only when a receiver
// waits.
//
// `pass` hands an event to the receivers open now without numbering or keeping it (what a
// chat's running call prints): it gets no `seq`, enters neither the backlog nor a
// turn log, and a receiver reads it after the numbered events sent before it. The newest
// kPassingSlots of them wait for slow receivers; a receiver further behind never sees the
// older ones (no lag is reported for them).
//
// A receiver whose next event has left the backlog reports the lag (how many it missed) and
// goes on with the oldest event still kept; its transport answers with {"kind":"resync"}.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vok_core/result.hpp"
#include "vok_os/sync/broadcast.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_server/feed_subscription.hpp"
#include "vok_server/host_ports.hpp"

namespace vok_host {

using vok_server::FeedEvent;
using Value = nlohmann::ordered_json;

// The feed's bounds.
inline constexpr std::size_t kFeedSlots = 8192;        // events in the backlog
inline constexpr std::size_t kFeedBytes = 512u << 10;  // their written JSON, in bytes
inline constexpr std::size_t kTurnLogLimit = 20000;    // events kept per running turn, folded
inline constexpr std::size_t kPassingSlots = 256;      // unnumbered events waiting for receivers

// Where a surface that attaches stands: the last `seq` sent and the session's running-turn
// log (empty when no turn of it runs).
struct FeedPosition {
  std::uint64_t seq = 0;
  std::vector<FeedEvent> log;

  // The input of the turn the log holds, or null when none runs: read with `seq`, so a surface
  // that follows from `seq` meets that turn's start exactly when this is null (a turn the chat
  // has begun but not yet announced would otherwise be shown, and then started, twice).
  nlohmann::ordered_json running() const;
};

class Feed {
  struct State;

 public:
  // Reads the feed from where it subscribed, in `seq` order. A lag is one error {lagged, n}
  // (n events missed), after which it goes on with the oldest kept event; once the feed is
  // gone it gives what it has not given yet, then `closed`. One receiver is used by one
  // thread at a time; a copy goes on from the same position, independently.
  class Receiver {
   public:
    using Got = vok_core::Expected<FeedEvent, vok_os::sync::BroadcastError>;
    Got recv(const vok_os::sync::CancelToken& token);
    Got recv_until(const vok_os::sync::CancelToken& token, vok_os::sync::Deadline deadline);
    Got try_recv();

   private:
    friend class Feed;
    Receiver(std::shared_ptr<State> state, std::uint64_t next, std::uint64_t next_passing);
    Got take(const vok_os::sync::CancelToken& token, std::optional<vok_os::sync::Deadline> until,
             bool wait);
    std::shared_ptr<State> state_;
    std::uint64_t next_;            // the `seq` of the next event to take from the feed
    std::uint64_t next_passing_;    // the number of the next unnumbered event to take
    std::vector<FeedEvent> taken_;  // taken at the last wake, given from `given_` on
    std::size_t given_ = 0;
  };

  static std::shared_ptr<Feed> create();
  ~Feed();
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // Numbers, keeps and broadcasts one event; gives its `seq`. A value that is not an object
  // is sent as an object holding only "seq". Never fails.
  std::uint64_t send(Value event);
  // Hands an event to the open receivers without numbering or keeping it. Never fails.
  void pass(Value event);
  // The current `seq` and a copy of the session's running-turn log.
  FeedPosition position(std::string_view session) const;
  // A receiver of every event sent from now on.
  Receiver receiver() const;
  std::unique_ptr<vok_server::FeedSubscription> subscribe() const;
  // The kept events after `after`, oldest first; none when `after` lies beyond the last
  // `seq` or when events after it have left the backlog.
  std::optional<std::vector<FeedEvent>> replay_after(std::uint64_t after) const;
  // The last `seq` given (0 before the first event).
  std::uint64_t seq() const;
  // Events in the backlog and in all running-turn logs (what the feed holds in memory).
  std::size_t kept() const;
  // Test seam: the written size of the events in the backlog, as counted when they entered
  // (what the backlog's bound is held to).
  std::size_t kept_bytes() const;

 private:
  Feed();
  std::shared_ptr<State> state_;
};

// A cloneable handle for feature handlers: sends {"kind":"ext","name","payload"}.
class Emitter {
 public:
  explicit Emitter(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
  void emit(std::string_view name, Value payload) const;
  const std::shared_ptr<Feed>& feed() const { return feed_; }

 private:
  std::shared_ptr<Feed> feed_;
};

}  // namespace vok_host
