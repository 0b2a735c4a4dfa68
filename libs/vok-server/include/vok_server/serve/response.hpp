// The one response format of the client server. Every answer is, byte for byte:
//
//   "HTTP/1.1 " status CR LF
//   "Content-Type: " type CR LF
//   "Content-Length: " body length CR LF
//   "Cache-Control: no-store" CR LF
//   the policy lines (page, frame or worker)
//   the extra lines (each ending CR LF)
//   "Connection: close" CR LF
//   CR LF
//   the body
//
// Event streams use their own head (`event_stream_head`): no length, "Connection:
// keep-alive". The status texts used anywhere in the server are the constants below.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vok_server::serve {

namespace status {
inline constexpr std::string_view ok = "200 OK";
inline constexpr std::string_view accepted = "202 Accepted";
inline constexpr std::string_view no_content = "204 No Content";
inline constexpr std::string_view bad_request = "400 Bad Request";
inline constexpr std::string_view unauthorized = "401 Unauthorized";
inline constexpr std::string_view forbidden = "403 Forbidden";
inline constexpr std::string_view not_found = "404 Not Found";
inline constexpr std::string_view method_not_allowed = "405 Method Not Allowed";
inline constexpr std::string_view request_timeout = "408 Request Timeout";
inline constexpr std::string_view conflict = "409 Conflict";
inline constexpr std::string_view content_too_large = "413 Content Too Large";  // results
inline constexpr std::string_view payload_too_large = "413 Payload Too Large";  // reading
inline constexpr std::string_view unsupported_media_type = "415 Unsupported Media Type";
inline constexpr std::string_view misdirected = "421 Misdirected Request";
inline constexpr std::string_view too_many_requests = "429 Too Many Requests";
inline constexpr std::string_view header_fields_too_large = "431 Request Header Fields Too Large";
inline constexpr std::string_view internal_error = "500 Internal Server Error";
inline constexpr std::string_view bad_gateway = "502 Bad Gateway";
inline constexpr std::string_view unavailable = "503 Service Unavailable";
}  // namespace status

// Which security-policy lines an answer carries.
enum class Policy : std::uint8_t {
  page,    // every answer unless stated otherwise: frame-ancestors 'none'
  frame,   // page assets shown in the page's own frames: frame-ancestors 'self'
  worker,  // WebAssembly worker scripts: a policy of their own
};

// The three lines of a policy, each ending CR LF.
std::string_view policy_lines(Policy policy);

// One complete answer.
struct Reply {
  std::string_view status;
  std::string content_type;
  std::string body;
  std::string extra;  // complete header lines, each ending CR LF
  Policy policy = Policy::page;
  // What the body was written from, held until the answer is on the wire and dropped with
  // the reply: freeing a large JSON answer takes about as long as writing it, and the
  // client need not wait for it.
  std::shared_ptr<const void> written_from;
  // A body borrowed in place of `body` from bytes that outlive the reply (the program's
  // built-in page files): written from where it lies, never copied.
  std::optional<std::string_view> borrowed_body;
  // The body as it goes on the wire: the borrowed one, else `body`.
  std::string_view body_bytes() const { return borrowed_body ? *borrowed_body : body; }
  // The head and the body as they go on the wire.
  std::string bytes() const;
  // The head alone, announcing a body of `length` bytes that follows it (a download).
  std::string head(std::uint64_t length) const;
};

inline Reply respond(std::string_view status, std::string content_type, std::string body) {
  return Reply{status, std::move(content_type), std::move(body), {}, Policy::page, {}, {}};
}
inline Reply respond_with(std::string_view status, std::string content_type, std::string extra,
                          std::string body) {
  return Reply{status, std::move(content_type), std::move(body), std::move(extra), Policy::page, {},
               {}};
}
// A text/plain answer.
inline Reply plain(std::string_view status, std::string body) {
  return respond(status, "text/plain", std::move(body));
}
// A client route's error: an ErrorEnvelope {code, display, retryAfterSeconds when given} as
// compact JSON. No Retry-After header is written.
Reply client_error(std::string_view status, std::string_view code, std::string_view display,
                   std::optional<std::uint64_t> retry_after_seconds = std::nullopt);

// The head of an event stream, without the ": ready" comment that follows it.
std::string event_stream_head();

}  // namespace vok_server::serve
