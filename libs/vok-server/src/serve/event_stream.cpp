// The two event streams, each run on its connection task's thread until it ends.
//
// A stream waits for the next feed event up to its next tick. Every 250 milliseconds it
// checks whether the client has spoken (any byte, or closing its side, ends the stream) and,
// with the token file, whether its token is still live, so a token revoked in any process
// ends the stream within a tick; every 15 seconds it writes a keep-alive comment. A write the
// client does not take keeps checking the token while it waits.
//
// The device stream replays the kept events after the client's "after" first (or writes a
// resync when they are gone), then goes live; events that arrive on the subscription while
// the replay runs and that the replay already carried are not sent twice.
#include <algorithm>
#include <chrono>

#include "context.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_server/serve/client_event.hpp"
#include "vok_server/served_host.hpp"

namespace vok_server::serve {

namespace {

using Clock = vok_os::sync::Clock;
constexpr std::chrono::milliseconds kTick{250};
constexpr std::chrono::seconds kKeepAlive{15};
// The page stream checks its token before an event at most this often (ticks check too).
constexpr std::chrono::seconds kPageEventCheck{1};

// The next time of a periodic timer; runs it missed are skipped, not bunched.
Clock::time_point next_due(Clock::time_point due, Clock::duration period) {
  const auto now = Clock::now();
  due += period;
  return due <= now ? now + period : due;
}

// Writing on a stream: false when the write failed or the stream must end meanwhile.
class StreamOut {
 public:
  StreamOut(const Context& ctx, Conn& conn, std::function<bool()> live)
      : ctx_(ctx), conn_(conn), live_(std::move(live)) {}
  bool write(std::string_view bytes) {
    return conn_.write_all(bytes, ctx_.stop, kTick, live_).has_value();
  }

 private:
  const Context& ctx_;
  Conn& conn_;
  std::function<bool()> live_;
};

}  // namespace

void run_device_stream(const Context& ctx, Conn& conn, const DeviceStream& stream) {
  const access::Tokens& tokens = *ctx.tokens();  // devices exist only with the token file
  auto live = [&] { return tokens.check(stream.bearer).has_value(); };
  StreamOut out(ctx, conn, live);
  auto feed = ctx.host->subscribe();
  if (!out.write(event_stream_head() + std::string(kReadyComment))) return;

  std::optional<std::uint64_t> replayed;  // the newest sequence the replay carried
  if (auto backlog = ctx.host->replay_after(stream.after)) {
    for (const auto& event : *backlog) {
      if (!event) continue;
      if (!live()) return;
      if (const auto seq = event_seq(*event)) replayed = std::max(replayed.value_or(0), *seq);
      const auto envelope = client_event(*ctx.host, stream.device_id, *event);
      if (envelope && !out.write(event_frame(*envelope))) return;
    }
  } else {
    if (!live()) return;
    if (!out.write(event_frame(resync_event(stream.after)))) return;
  }

  auto next_tick = Clock::now();
  auto next_ping = next_tick;
  while (true) {
    if (Clock::now() >= next_tick) {
      if (conn.peer_spoke() || !live()) return;
      next_tick = next_due(next_tick, kTick);
    }
    if (Clock::now() >= next_ping) {
      if (!out.write(kPingComment)) return;
      next_ping = next_due(next_ping, kKeepAlive);
    }
    const FeedNext next = feed->next(ctx.stop, std::min(next_tick, next_ping));
    switch (next.kind) {
      case FeedNext::Kind::event: {
        if (!next.event) break;
        const auto seq = event_seq(*next.event);
        if (replayed && seq && *seq <= *replayed) break;
        if (!live()) return;
        const auto envelope = client_event(*ctx.host, stream.device_id, *next.event);
        if (envelope && !out.write(event_frame(*envelope))) return;
        break;
      }
      case FeedNext::Kind::lagged:
        if (!live()) return;
        if (!out.write(event_frame(resync_event(stream.after)))) return;
        break;
      case FeedNext::Kind::timed_out:
        break;
      case FeedNext::Kind::closed:
      case FeedNext::Kind::cancelled:
        return;
    }
  }
}

void run_page_stream(const Context& ctx, Conn& conn, const PageStream& stream) {
  const access::Tokens* tokens = ctx.tokens();
  auto last_check = Clock::now();
  auto live = [&] {
    last_check = Clock::now();
    return !stream.token || !tokens || tokens->check(*stream.token).has_value();
  };
  StreamOut out(ctx, conn, live);
  auto feed = ctx.host->subscribe();
  if (!out.write(event_stream_head() + std::string(kReadyComment))) return;

  auto next_tick = Clock::now();
  auto next_ping = next_tick;
  while (true) {
    if (Clock::now() >= next_tick) {
      if (conn.peer_spoke() || !live()) return;
      next_tick = next_due(next_tick, kTick);
    }
    if (Clock::now() >= next_ping) {
      if (!live() || !out.write(kPingComment)) return;
      next_ping = next_due(next_ping, kKeepAlive);
    }
    const FeedNext next = feed->next(ctx.stop, std::min(next_tick, next_ping));
    if (next.kind == FeedNext::Kind::timed_out) continue;
    if (next.kind == FeedNext::Kind::closed || next.kind == FeedNext::Kind::cancelled) return;
    if (Clock::now() - last_check >= kPageEventCheck && !live()) return;
    if (next.kind == FeedNext::Kind::lagged) {
      if (!out.write(kPageResyncFrame)) return;
    } else if (next.event && !out.write(page_event_frame(*next.event))) {
      return;
    }
  }
}

}  // namespace vok_server::serve
