// One connection task: read the request within the request time limit, answer a failed read
// by its table, handle the request, write the answer and close; or run the event stream the
// request became, on a stream slot instead of the connection slot.
#include <array>

#include "context.hpp"
#include "vok_server/serve/request_reader.hpp"
#include "vok_server/served_host.hpp"

namespace vok_server::serve {

namespace {

// How long a closing connection waits for the client to close its side after the answer.
constexpr std::chrono::seconds kClosingWait{1};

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

void answer(const Context& ctx, Conn& conn, const Reply& reply) {
  if (!conn.write_all(reply.bytes(), ctx.stop)) return;
  conn.finish(ctx.stop, vok_os::sync::Clock::now() + kClosingWait);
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
                 : plain(status::bad_request, std::string(status::bad_request)));
      return;
    }
    if (*n == 0) {
      if (const auto ended = reader.end(); !ended) answer(*ctx, conn, read_failure(ended.error()));
      return;
    }
    if (const auto taken = reader.take(std::string_view(chunk.data(), *n)); !taken) {
      answer(*ctx, conn, read_failure(taken.error()));
      return;
    }
  }
  const Request request = reader.release();
  const Outcome outcome = handle(*ctx, request, conn.peer());

  if (const auto* reply = std::get_if<Reply>(&outcome)) {
    answer(*ctx, conn, *reply);
  } else if (std::holds_alternative<Drop>(outcome)) {
    return;
  } else {
    auto stream_slot = ctx->streams.try_acquire();
    if (!stream_slot) {
      answer(*ctx, conn, plain(status::unavailable, "stream limit reached"));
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
