// The response format (response.hpp).
#include "vok_server/serve/response.hpp"

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_protocol/basics.hpp"

namespace vok_server::serve {

namespace {

// The page may talk to itself and to the desktop shell's command bridge (the "ipc:" scheme
// and the shell's loopback origin).
#define VOK_PAGE_CSP(ancestors)                                                             \
  "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self' "       \
  "'unsafe-inline'; img-src 'self' data: blob: https:; media-src 'self' data: blob:; "      \
  "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost; frame-src 'self' "  \
  "blob: data: https: http:; worker-src 'self' blob:; object-src 'none'; base-uri 'none'; " \
  "form-action 'self'; frame-ancestors " ancestors                                          \
  "\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\n"

// Turns a Reply into HTTP/1.1 bytes, with the security lines picked by its Policy. Each policy
// text is a block of complete header lines ending in CRLF, so head() and event_stream_head() can
// paste it between their own lines. The page and frame texts differ only in who may embed them:
// nobody, or the same origin.
constexpr std::string_view kPagePolicy = VOK_PAGE_CSP("'none'");
constexpr std::string_view kFramePolicy = VOK_PAGE_CSP("'self'");
#undef VOK_PAGE_CSP

// default-src 'none' shuts whatever is not listed. Scripts may compile WebAssembly, but
// connect-src 'none' keeps the worker from opening connections.
constexpr std::string_view kWorkerPolicy =
    "Content-Security-Policy: default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; "
    "connect-src 'none'; worker-src 'self'; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'none'\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: "
    "nosniff\r\n";

}  // namespace

std::string_view policy_lines(Policy policy) {
  switch (policy) {
    case Policy::page:
      return kPagePolicy;
    case Policy::frame:
      return kFramePolicy;
    case Policy::worker:
      return kWorkerPolicy;
  }
  // Reached only by a value outside the enum, which then gets the page policy instead of no policy
  // at all.
  return kPagePolicy;
}

// The extra text goes in unchanged just before Connection, so it must be empty or whole header
// lines, each ending in CRLF. The length is the caller's to get right, since the body is not
// consulted here.
std::string Reply::head(std::uint64_t length) const {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n{}{}"
      "Connection: close\r\n\r\n",
      status, content_type, length, policy_lines(policy), extra);
}

// The length and the appended body both come from body_bytes(), so they agree.
std::string Reply::bytes() const {
  std::string out = head(body_bytes().size());
  out += body_bytes();
  return out;
}

Reply client_error(std::string_view status, std::string_view code, std::string_view display,
                   std::optional<std::uint64_t> retry_after_seconds) {
  const vok_protocol::ErrorEnvelope envelope{std::string(code), std::string(display),
                                             retry_after_seconds};
  // The envelope holds only texts the server wrote itself and a number: it always encodes.
  return respond(status, "application/json", VOK_MUST(vok_core::json::to_text(envelope)));
}

// No Content-Length is sent because the stream's size is unknown when it starts; events are
// written after this head.
std::string event_stream_head() {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n{}"
      "Connection: keep-alive\r\n\r\n",
      kPagePolicy);
}

}  // namespace vok_server::serve
