// Reading one request from a connection: a small subset of HTTP/1.1 with one request per
// connection, a bounded header block and a body read by Content-Length only.
//
// RequestReader is the whole parsing rule, fed with the bytes of each read (at most
// kReadChunk at a time) and told when the peer closed its side; the connection task does the
// reading under the 30-second limit. Rules:
//   - the header block ends at the first CR LF CR LF; without it, more than the head limit
//     (kHeadLimit unless a smaller one is given) fail with header_too_large, and the peer
//     closing first fails with closed; a block longer than the limit fails the same way when
//     its terminator came in the read that passed it;
//   - the block is decoded as UTF-8 (each invalid sequence becomes U+FFFD) and split at CR LF;
//     the request line splits at runs of white space into method and target ("/" when
//     missing), the target at its first "?" into path and query; every further line with a
//     ":" is a header (name and value trimmed), others are skipped;
//   - Content-Length is every header of that name (any case), each value a list of lengths
//     split at ","; every length must be the same run of decimal digits (64 bits at most),
//     else the request fails with bad_length; without one the length is 0;
//   - the body limit is 65536 for webhook paths, else 16384 for "/client/v1/pair" and
//     "/client/v1/account-pair" and 1048576 for the other device routes ("/client/v1/..."),
//     else on a client-listener connection 1048576, else 33554432 for "/rpc" and 16384 for
//     every other path (the routes that take a body without a credential: pairing and
//     sessions); a larger Content-Length fails with body_too_large before the body is read;
//   - the body is exactly Content-Length bytes (bytes beyond are dropped: no pipelining); a
//     peer that closes before the whole body has arrived fails with body_cut_short, so a cut
//     request is never served as if it were complete.
// Work is linear in the bytes received: the terminator search resumes where it stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vok_core/result.hpp"
#include "vok_server/serve/request.hpp"

namespace vok_server::serve {

inline constexpr std::size_t kReadChunk = 8192;
inline constexpr std::size_t kHeadLimit = 65536;
inline constexpr std::uint64_t kWebhookBodyLimit = 65536;
inline constexpr std::uint64_t kBodyLimit = 33554432;
inline constexpr std::uint64_t kPairBodyLimit = 16384;
inline constexpr std::uint64_t kClientListenerBodyLimit = 1048576;
// The largest "/rpc" body of a paired device's session (its chat calls are small), refused
// once the caller is known from the head (the connection task checks, not this reader).
inline constexpr std::uint64_t kDeviceRpcBodyLimit = 1048576;
// The most JSON values (every scalar, array and object) a paired device's "/rpc" body may
// hold: a value costs up to eight times its text, and a device's calls hold few.
inline constexpr std::size_t kDeviceRpcValueLimit = 32768;
inline constexpr std::string_view kWebhookPrefix = "/webhooks/v1/";

enum class ReadError : std::uint8_t {
  body_too_large,    // "body too large"
  header_too_large,  // "header too large"
  webhook_limited,   // "webhook traffic limit reached" (the connection task's admission)
  closed,            // "closed": the peer closed before the header block ended
  body_cut_short,    // "the body ended before its announced length"
  bad_length,        // "the body's length is not one decimal length"
};
std::string_view message(ReadError error);

// The body limit of a path.
std::uint64_t body_limit(std::string_view path, bool client_listener);

class RequestReader {
 public:
  explicit RequestReader(bool client_listener) : client_listener_(client_listener) {}

  // Takes the bytes of one read; true once the request is complete.
  vok_core::Expected<bool, ReadError> take(std::string_view bytes);
  // The peer closed its side: an error unless the request was already complete.
  vok_core::Expected<void, ReadError> end() const;
  // The request, once complete (or, once the head is read, the head with the body so far).
  Request release() { return std::move(request_); }
  bool complete() const { return complete_; }
  // The header block has been read: the method, path and headers of `head()` are known.
  bool head_read() const { return in_body_; }
  // The body's announced length, once the head is read.
  std::uint64_t body_length() const { return length_; }
  const Request& head() const { return request_; }

 private:
  vok_core::Expected<bool, ReadError> start_body(std::size_t head_end);

  bool client_listener_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ already searched for the terminator
  bool in_body_ = false;
  bool complete_ = false;
  std::uint64_t length_ = 0;
  Request request_;
};

}  // namespace vok_server::serve
