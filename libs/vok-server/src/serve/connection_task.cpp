// One connection task: read the request within the request time limit, answer a failed read
// by its table, handle the request, write the answer and close; or run the event stream the
// request became, on a stream slot instead of the connection slot.
#include <algorithm>
#include <array>
#include <functional>

#include "context.hpp"
#include "listener_impl.hpp"
#include "routes.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_server/serve/request_reader.hpp"
#include "vok_server/served_host.hpp"

namespace vok_server::serve {

namespace {

// How many closing connections may wait for the client to close its side after the answer
// (kClosingWait) at once: beyond that a connection closes at once.
constexpr std::size_t kMostClosing = 64;
// How long a connection whose head is in waits for a slot of its caller's pool (a page asks
// for its files over several connections, each closed as its answer is written, and the next
// one can come in before the last one's slot is given back).
constexpr std::chrono::seconds kSlotWait{1};

Reply read_failure(ReadError error) {
  switch (error) {
    case ReadError::webhook_limited:
      return webhook_limited_reply();
    case ReadError::body_too_large:
      return plain(status::payload_too_large, std::string(status::payload_too_large));
    case ReadError::header_too_large:
      return plain(status::header_fields_too_large, std::string(status::header_fields_too_large));
    case ReadError::closed:
    case ReadError::body_cut_short:
    case ReadError::bad_length:
      break;
  }
  return plain(status::bad_request, std::string(status::bad_request));
}

// Writes the answer and ends our side (the peer has all of it), gives the connection slot back
// (the request is served) and closes. An answer to a caller without any credential that is not read
// within the limit ends there.
void answer(const Context& ctx, Conn& conn, const Reply& reply, ConnectionSlot& slot,
            bool anonymous = true) {
  const auto until = vok_os::sync::Clock::now() + ctx.anonymous_write_limit;
  const auto waiting = [&] { return !anonymous || vok_os::sync::Clock::now() < until; };
  const std::string_view body = reply.body_bytes();
  const bool written = conn.write_all(reply.head(body.size()), body, ctx.stop,
                                      std::chrono::milliseconds(250), waiting)
                           .has_value();
  if (!written) return;
  conn.end_writes();
  slot.release();
  if (ctx.closing.fetch_add(1) < kMostClosing)
    conn.finish(ctx.stop, vok_os::sync::Clock::now() + kClosingWait);
  --ctx.closing;
}

// Writes a download: its head with the file's first piece (one write), then the rest in
// pieces as they are read, so the answer never holds the whole file; a piece that cannot be
// read ends the connection (the client sees a body shorter than its length). The download's
// permit goes when this returns.
void send_download(const Context& ctx, Conn& conn, const Download& download, ConnectionSlot& slot) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::string head = download.head.head(download.file->size);
  bool head_sent = false;
  std::string piece(kPiece, '\0');
  std::uint64_t left = download.file->size;
  while (left > 0) {
    const auto n = download.file->body->read(piece.data(), piece.size());
    if (!n || *n == 0) {
      if (!head_sent) (void)conn.write_all(head, ctx.stop);
      return;
    }
    const std::string_view read(piece.data(), *n);
    if (!conn.write_all(head_sent ? read : std::string_view(head.append(read)), ctx.stop)) return;
    head_sent = true;
    left -= std::min<std::uint64_t>(left, *n);
  }
  if (!head_sent && !conn.write_all(head, ctx.stop)) return;
  slot.release();
  if (ctx.closing.fetch_add(1) < kMostClosing)
    conn.finish(ctx.stop, vok_os::sync::Clock::now() + kClosingWait);
  --ctx.closing;
}

}  // namespace

Reply webhook_limited_reply() {
  return respond_with(status::too_many_requests, "application/json", "Retry-After: 1\r\n",
                      R"({"error":"webhook traffic limit reached","retry_after_secs":1})");
}

// The pool a caller is served from: a webhook path from the webhooks' own, a credential
// from its class's, a file the owner's page asks for from the page's, anything else from
// the pool of requests without one.
Pool& pool_of(const Context& ctx, const Request& head, const Caller& caller) {
  if (head.path.starts_with(kWebhookPrefix)) return ctx.pools->webhook;
  if (caller.authorized() || caller.owner_link) return ctx.pools->owner;
  if (caller.device || caller.external_client) return ctx.pools->device;
  if (caller.page_files) return ctx.pools->page;
  return ctx.pools->anonymous;
}

void serve_connection(const std::shared_ptr<Context>& ctx, Conn conn, ConnectionSlot slot,
                      RequestReader reader) {
  // The head readers' place goes before the descriptor is closed (the parameters outlive
  // this guard): an evicted place never names a descriptor used again.
  struct PlaceFirst {
    ConnectionSlot& slot;
    ~PlaceFirst() { slot.head.release(); }
  } place_first{slot};
  const auto started = vok_os::sync::Clock::now();
  const auto deadline = started + ctx->request_time_limit;
  std::array<char, kReadChunk> chunk{};
  // Reads until `done`; false when the connection was answered (or the server stops).
  // While the head is awaited, a read that finds nothing there once its grace is over makes
  // the connection a slow head (admission.hpp), and a wait within the grace wakes at its end
  // to look again; once its place is given back this does nothing.
  const std::function<void()> slow_head = [&] { slot.head.nothing_to_read(); };
  const auto read_until = [&](auto done, vok_os::sync::Deadline until) {
    while (!done()) {
      auto wait = until;
      if (const auto from = slot.head.slow_from()) wait = std::min(wait, *from);
      const auto n = conn.read_some(chunk.data(), chunk.size(), ctx->stop, wait, slow_head);
      if (!n) {
        if (n.error().kind() == vok_os::IoErrorKind::interrupted) return false;  // stopping
        if (n.error().kind() == vok_os::IoErrorKind::timed_out && wait < until) continue;
        answer(*ctx, conn,
               n.error().kind() == vok_os::IoErrorKind::timed_out
                   ? plain(status::request_timeout, "request timeout")
                   : plain(status::bad_request, std::string(status::bad_request)),
               slot);
        return false;
      }
      if (*n == 0) {
        // A newer connection took the place of this one, whose head had been awaited longest.
        if (slot.head.evicted()) {
          answer(*ctx, conn, plain(status::request_timeout, "request timeout"), slot);
          return false;
        }
        const auto ended = reader.end();
        if (ended) return true;  // the request was complete
        answer(*ctx, conn, read_failure(ended.error()), slot);
        return false;
      }
      if (const auto taken = reader.take(std::string_view(chunk.data(), *n)); !taken) {
        answer(*ctx, conn, read_failure(taken.error()), slot);
        return false;
      }
    }
    return true;
  };

  // The head first, within its own limit and holding no slot: who is asking decides which
  // slot it takes and what is read further.
  const auto head_deadline = std::min(deadline, started + ctx->head_time_limit);
  if (!read_until([&] { return reader.head_read() || reader.complete(); }, head_deadline)) return;
  // Its last bytes came as a newer connection took its place.
  if (slot.head.evicted()) {
    answer(*ctx, conn, plain(status::request_timeout, "request timeout"), slot);
    return;
  }
  const Caller caller = classify(*ctx, reader.head(), conn.peer());
  const bool webhook = reader.head().path.starts_with(kWebhookPrefix);
  // The head is in: its place goes before the wait for a slot, so that requests waiting for
  // one (their number bounded by their pool) never hold the places new connections need.
  slot.head.release();
  auto held = pool_of(*ctx, reader.head(), caller)
                  .take(conn.peer(), ctx->stop, vok_os::sync::Clock::now() + kSlotWait);
  if (!held) {
    if (ctx->stop.cancelled()) return;
    // A webhook sender is told when to try again, as for the webhook traffic limit.
    answer(*ctx, conn,
           webhook ? read_failure(ReadError::webhook_limited)
                   : plain(status::unavailable, std::string(kLimitAnswerBody)),
           slot);
    return;
  }
  slot.held = std::move(*held);
  const BodyUse use = body_use(reader.head(), reader.body_length(), caller);
  if (use == BodyUse::too_large) {
    answer(*ctx, conn, read_failure(ReadError::body_too_large), slot);
    return;
  }
  // A body without a credential behind it has a deadline of its own: a slow sender holds its
  // slot for seconds, not for the request's whole time.
  const auto body_deadline =
      caller.credentialed() ? deadline
                            : std::min(deadline, vok_os::sync::Clock::now() + ctx->body_time_limit);
  // A client that waits to be told its body is wanted ("Expect: 100-continue", which curl
  // sends before a body of over a mebibyte) is told so now, once the body is to be read; one
  // answered from its head alone gets only that answer. Without it the client waits out a
  // pause of its own (a second for curl) before it sends the body.
  if (use == BodyUse::read && !reader.complete())
    if (const auto expect = reader.head().header("expect");
        expect && vok_core::text::equals_ignore_ascii_case(*expect, "100-continue") &&
        !conn.write_all("HTTP/1.1 100 Continue\r\n\r\n", ctx->stop))
      return;
  if (use == BodyUse::read && !read_until([&] { return reader.complete(); }, body_deadline)) return;
  Request request = reader.release();
  if (!reader.complete()) request.body.clear();  // answered from its head alone
  if (webhook) {
    // Admitted once the body is in: nothing of the host's budget waits on a slow sender.
    request.webhook_permit = ctx->host.webhooks->admit_webhook_request(
        conn.peer(), std::string_view(request.path).substr(kWebhookPrefix.size()));
    if (!request.webhook_permit) {
      answer(*ctx, conn, read_failure(ReadError::webhook_limited), slot);
      return;
    }
  }
  const Outcome outcome = handle(*ctx, request, caller);

  if (const auto* reply = std::get_if<Reply>(&outcome)) {
    answer(*ctx, conn, *reply, slot, !caller.carries_credential());
  } else if (const auto* download = std::get_if<Download>(&outcome)) {
    send_download(*ctx, conn, *download, slot);
  } else if (std::holds_alternative<Drop>(outcome)) {
    return;
  } else {
    auto stream_slot = ctx->streams.try_acquire();
    if (!stream_slot) {
      answer(*ctx, conn, plain(status::unavailable, "stream limit reached"), slot);
      return;
    }
    slot.release();  // a stream does not hold one of the connection slots
    if (const auto* device = std::get_if<DeviceStream>(&outcome)) {
      run_device_stream(*ctx, conn, *device);
    } else {
      run_page_stream(*ctx, conn, std::get<PageStream>(outcome));
    }
  }
}

}  // namespace vok_server::serve
