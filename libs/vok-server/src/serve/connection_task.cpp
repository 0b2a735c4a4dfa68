// One connection task: read the request within the request time limit, answer a failed read
// by its table, handle the request, write the answer and close; or run the event stream the
// request became, on a stream slot instead of the connection slot.
#include <array>

#include "context.hpp"
#include "vok_server/serve/request_reader.hpp"
#include "vok_server/served_host.hpp"

namespace vok_server::serve {

namespace {

// How long a closing connection waits for the client to close its side after the answer,
// and how many may wait at once (beyond that a connection closes at once).
constexpr std::chrono::seconds kClosingWait{1};
constexpr std::size_t kMostClosing = 64;

Reply read_failure(ReadError error) {
  switch (error) {
    case ReadError::webhook_limited:
      return respond_with(status::too_many_requests, "application/json", "Retry-After: 1\r\n",
                          R"({"error":"webhook traffic limit reached","retry_after_secs":1})");
    case ReadError::body_too_large:
      return plain(status::payload_too_large, std::string(status::payload_too_large));
    case ReadError::header_too_large:
      return plain(status::header_fields_too_large, std::string(status::header_fields_too_large));
    case ReadError::closed:
    case ReadError::body_cut_short:
      break;
  }
  return plain(status::bad_request, std::string(status::bad_request));
}

// Writes the answer, gives the connection slot back (the request is served) and closes.
void answer(const Context& ctx, Conn& conn, const Reply& reply,
            vok_os::sync::Semaphore::Permit& slot) {
  if (!conn.write_all(reply.bytes(), ctx.stop)) return;
  slot.release();
  if (ctx.closing.fetch_add(1) < kMostClosing)
    conn.finish(ctx.stop, vok_os::sync::Clock::now() + kClosingWait);
  --ctx.closing;
}

}  // namespace

void serve_connection(const std::shared_ptr<Context>& ctx, Conn conn,
                      vok_os::sync::Semaphore::Permit slot) {
  const auto deadline = vok_os::sync::Clock::now() + ctx->request_time_limit;
  RequestReader reader(ctx->client_listener, [&ctx] { return ctx->host->admit_webhook_request(); });
  std::array<char, kReadChunk> chunk{};
  while (!reader.complete()) {
    const auto n = conn.read_some(chunk.data(), chunk.size(), ctx->stop, deadline);
    if (!n) {
      if (n.error().kind() == vok_os::IoErrorKind::interrupted) return;  // the server stops
      answer(*ctx, conn,
             n.error().kind() == vok_os::IoErrorKind::timed_out
                 ? plain(status::request_timeout, "request timeout")
                 : plain(status::bad_request, std::string(status::bad_request)),
             slot);
      return;
    }
    if (*n == 0) {
      if (const auto ended = reader.end(); !ended)
        answer(*ctx, conn, read_failure(ended.error()), slot);
      return;
    }
    if (const auto taken = reader.take(std::string_view(chunk.data(), *n)); !taken) {
      answer(*ctx, conn, read_failure(taken.error()), slot);
      return;
    }
  }
  const Request request = reader.release();
  const Outcome outcome = handle(*ctx, request, conn.peer());

  if (const auto* reply = std::get_if<Reply>(&outcome)) {
    answer(*ctx, conn, *reply, slot);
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
