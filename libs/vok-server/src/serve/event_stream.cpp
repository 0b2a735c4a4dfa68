// The two event streams, each run on its connection task's thread until it ends.
//
// A stream waits for the next feed event up to its next tick. Every 250 milliseconds it
// checks whether the client has spoken (any byte, or closing its side, ends the stream); the
// device stream checks its token then too, and before every event, so a token revoked in any
// process ends it within about 250 milliseconds. The page stream checks its token at every
// keep-alive and before an event once a second has passed since the last check. Every 15
// seconds a stream writes a keep-alive comment. A write the client does not take keeps
// checking the token while it waits.
//
// Each stream holds its caller's stream slot (HostFeed::open_stream) while it runs, so the
// host lets go of what it keeps for a caller once its last stream ended.
//
// The device stream replays the kept events after the client's "after" first (or writes a
// resync when they are gone), then goes live; events that arrive on the subscription while
// the replay runs and that the replay already carried are not sent twice.
//
// Live, both streams write in batches: the event that woke the stream and every event already
// waiting on the subscription (up to kBatchBytes of frames) go out in one write, so a stream
// that fell behind a fast turn catches up with a few writes instead of one per piece. Every
// event keeps its own frame and `seq`: what a client reads is the same, only the writes are
// fewer.
#include <algorithm>
#include <chrono>

#include "context.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_server/feed_subscription.hpp"
#include "vok_server/serve/client_event.hpp"
#include "vok_server/served_host.hpp"

namespace vok_server::serve {

namespace {

using Clock = vok_os::sync::Clock;
// How often a stream looks whether its client spoke (and the device stream at its token).
constexpr std::chrono::milliseconds kTick{250};
constexpr std::chrono::seconds kKeepAlive{15};
// The page stream checks its token before an event at most this often (keep-alives check too).
constexpr std::chrono::seconds kPageEventCheck{1};
// The frames gathered into one write at most (a single event may pass it alone).
constexpr std::size_t kBatchBytes = 64 * 1024;

bool stream_ends(const FeedNext& next) {
  return next.kind == FeedNext::Kind::closed || next.kind == FeedNext::Kind::cancelled;
}

// Gathers `first` and the events already waiting on `feed` into `frames` with `frame_of`
// (which appends one event's frame, or nothing); stops at kBatchBytes or at the first
// subscription result that is not ready. True when the feed ended meanwhile.
template <class FrameOf>
bool gather(FeedSubscription& feed, const vok_os::sync::CancelToken& stop, FeedNext first,
            std::string& frames, FrameOf&& frame_of) {
  FeedNext next = std::move(first);
  while (true) {
    frame_of(next, frames);
    if (frames.size() >= kBatchBytes) return false;
    next = feed.next(stop, Clock::time_point{});  // only what is there already
    if (next.kind == FeedNext::Kind::timed_out) return false;
    if (stream_ends(next)) return true;
  }
}

// The next time of a periodic timer; runs it missed are skipped, not bunched.
Clock::time_point next_due(Clock::time_point due, Clock::duration period) {
  const auto now = Clock::now();
  due += period;
  return due <= now ? now + period : due;
}

// One open stream: its writes and its two timers. The first tick and the first keep-alive
// are due at once, so the token is checked and a ping written as soon as the stream is live.
class StreamLink {
 public:
  // `tick_checks_token`: whether each tick asks the token too, besides the client.
  StreamLink(const Context& ctx, Conn& conn, std::function<bool()> live, bool tick_checks_token)
      : ctx_(ctx), conn_(conn), live_(std::move(live)), tick_checks_token_(tick_checks_token) {}

  // False when the write failed, or the stream must end while the client does not take it.
  bool write(std::string_view bytes) {
    return conn_.write_all(bytes, ctx_.stop, kTick, live_).has_value();
  }
  bool live() const { return live_(); }

  // Runs what is due; false when the stream must end: every tick the client must not have
  // spoken (and the token must be live, where ticks check it); every keep-alive period the
  // token must be live and a ping is written.
  bool run_timers() {
    if (Clock::now() >= next_tick_) {
      if (conn_.peer_spoke() || (tick_checks_token_ && !live_())) return false;
      next_tick_ = next_due(next_tick_, kTick);
    }
    if (Clock::now() >= next_ping_) {
      if (!live_() || !write(kPingComment)) return false;
      next_ping_ = next_due(next_ping_, kKeepAlive);
    }
    return true;
  }
  // When the stream must wake next, events or not.
  vok_os::sync::Deadline wake() const { return std::min(next_tick_, next_ping_); }

 private:
  const Context& ctx_;
  Conn& conn_;
  std::function<bool()> live_;
  bool tick_checks_token_;
  Clock::time_point next_tick_ = Clock::now();
  Clock::time_point next_ping_ = next_tick_;
};

}  // namespace

void run_device_stream(const Context& ctx, Conn& conn, const DeviceStream& stream) {
  const access::Tokens& tokens = *ctx.tokens();  // devices exist only with the token file
  auto live = [&] { return tokens.check(stream.bearer).has_value(); };
  auto feed = ctx.host.feed->subscribe();
  const auto held = ctx.host.feed->open_stream(std::string(kDeviceOwnerPrefix) + stream.device_id);
  StreamLink out(ctx, conn, live, true);
  if (!out.write(event_stream_head() + std::string(kReadyComment))) return;

  // The newest sequence the replay carried. An event logged between the subscription and the
  // replay is in both; its live copy is dropped, or the device would get the same event twice.
  std::optional<std::uint64_t> replayed;
  if (auto backlog = ctx.host.feed->replay_after(stream.after)) {
    for (const auto& event : *backlog) {
      if (!event) continue;
      if (!live()) return;
      if (const auto seq = event_seq(*event)) replayed = std::max(replayed.value_or(0), *seq);
      const auto envelope = client_event(*ctx.host.terminals, stream.device_id, *event);
      if (envelope && !out.write(event_frame(*envelope))) return;
    }
  } else {
    if (!live()) return;
    if (!out.write(event_frame(resync_event(stream.after)))) return;
  }

  const auto frame_of = [&](const FeedNext& next, std::string& frames) {
    if (next.kind == FeedNext::Kind::lagged) {
      frames += event_frame(resync_event(stream.after));
      return;
    }
    if (next.kind != FeedNext::Kind::event || !next.event) return;
    const auto seq = event_seq(*next.event);
    if (replayed && seq && *seq <= *replayed) return;
    if (const auto envelope = client_event(*ctx.host.terminals, stream.device_id, *next.event))
      frames += event_frame(*envelope);
  };
  std::string frames;
  while (out.run_timers()) {
    FeedNext next = feed->next(ctx.stop, out.wake());
    if (next.kind == FeedNext::Kind::timed_out) continue;
    if (stream_ends(next)) return;
    frames.clear();
    const bool ended = gather(*feed, ctx.stop, std::move(next), frames, frame_of);
    if (!frames.empty() && (!live() || !out.write(frames))) return;
    if (ended) return;
  }
}

void run_page_stream(const Context& ctx, Conn& conn, const PageStream& stream) {
  const access::Tokens* tokens = ctx.tokens();
  auto last_check = Clock::now();
  auto live = [&] {
    last_check = Clock::now();
    return !stream.token || !tokens || tokens->check(*stream.token).has_value();
  };
  auto feed = ctx.host.feed->subscribe();
  const auto held = ctx.host.feed->open_stream(stream.caller);
  StreamLink out(ctx, conn, live, false);
  if (!out.write(event_stream_head() + std::string(kReadyComment))) return;

  const auto frame_of = [owner = stream.owner](const FeedNext& next, std::string& frames) {
    if (next.kind == FeedNext::Kind::lagged) {
      frames += kPageResyncFrame;
    } else if (next.kind == FeedNext::Kind::event && next.event) {
      if (!owner && next.event->is_object()) {
        const auto kind = next.event->find("kind");
        if (kind != next.event->end() && *kind == "term") return;
      }
      frames += page_event_frame(*next.event);
    }
  };
  std::string frames;
  while (out.run_timers()) {
    FeedNext next = feed->next(ctx.stop, out.wake());
    if (next.kind == FeedNext::Kind::timed_out) continue;
    if (stream_ends(next)) return;
    if (Clock::now() - last_check >= kPageEventCheck && !live()) return;
    frames.clear();
    const bool ended = gather(*feed, ctx.stop, std::move(next), frames, frame_of);
    if (!frames.empty() && !out.write(frames)) return;
    if (ended) return;
  }
}

}  // namespace vok_server::serve
