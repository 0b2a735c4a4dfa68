// Client: the caller's side of one runtime's protocol. A runtime started with `--serve`
// answers named calls (POST "/rpc" with {"method", "params"}), the "hello" call, and a stream
// of server-sent events (GET "/events"); every request carries the access token as a bearer
// credential, marked sensitive so that it reaches no log and no error text.
//
// The address is an http(s) base address or "unix:" and a socket path; trailing "/" are
// removed. A socket client sends its requests to "http://localhost" through that socket.
// Connecting gives up after 10 seconds and redirects are never followed. The client sets no
// other limit of its own: each call takes the caller's cancel token and an optional time
// limit, whose passing fails it with "timed out".
//
// What another computer answers is held to what a paired device may send: a call's reply is
// read whole but at most `kReplyLimit` bytes, an event line at most SseLines::kLineLimit, and
// at most `kQueuedEvents` events wait for their reader (the stream is then read no further
// until the reader takes one).
//
// Thread safety: a Client is immutable and may be called from many threads at once; copies
// share their connections. An EventStream is read from one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vok_client/error.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_net::http {
class Client;
struct TransportError;
}  // namespace vok_net::http

namespace vok_client {

using Value = vok_core::json::Value;
using CancelToken = vok_os::sync::CancelToken;

// What one request may wait for: the caller's token and, optionally, a time limit counted
// from the start of the request.
struct Wait {
  CancelToken cancel = CancelToken::never();
  std::optional<std::chrono::milliseconds> limit{};
};

// The open event stream of one runtime: values in the order they were received. Its reader
// thread stops when the stream is released.
class EventStream {
 public:
  enum class End : std::uint8_t {
    closed,     // the body ended or failed: no further value comes
    timed_out,  // nothing arrived before the deadline
    cancelled,  // the caller's token fired first
  };

  EventStream(EventStream&&) noexcept;
  EventStream& operator=(EventStream&&) noexcept;
  ~EventStream();

  // The next value; a value already there wins over the token and the deadline.
  vok_core::Expected<Value, End> next(const CancelToken& cancel,
                                      std::optional<std::chrono::milliseconds> limit = {});

  struct State;
  explicit EventStream(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

class Client {
 public:
  static constexpr std::size_t kReplyLimit = 32 * 1024 * 1024;
  static constexpr std::size_t kQueuedEvents = 4096;

  // Never fails: a client that cannot be set up as asked is made with default settings.
  Client(std::string_view address, std::string token);

  // The address as given, trailing "/" removed; the one error texts name.
  const std::string& address() const { return address_; }
  // Where requests go: the address, or "http://localhost" behind a socket.
  const std::string& request_base() const { return request_base_; }
  // The runtime's page with its token: request_base + "/?token=" + token, the token as is.
  std::string page_url() const;

  // One named call: the reply's "result" (null when it has none) when its "ok" is true.
  Result<Value> call(std::string_view method, const Value& params, const Wait& wait = {}) const;
  // The call "hello" with {} as params.
  Result<Value> hello(const Wait& wait = {}) const;
  // Opens the event stream and waits (within `wait`) until it is open: until its first
  // comment line arrived. The stream then yields the values that came before and every
  // later one; with `alive` set, {"kind":"alive"} comes first for each later piece of the
  // body that held a comment line.
  Result<EventStream> stream(bool alive, const Wait& wait = {}) const;
  Result<EventStream> events_alive(const Wait& wait = {}) const { return stream(true, wait); }

  // The status check every response passes: none for 200, else the refusal or status error.
  static std::optional<ClientError> status(std::string_view address, std::uint16_t code);
  // "cannot reach the VOK runtime at {address}: {error}".
  static ClientError unreachable(std::string_view address, const vok_net::http::TransportError& e);

 private:
  std::string address_;
  std::string request_base_;
  std::string token_;
  std::shared_ptr<const vok_net::http::Client> http_;
};

}  // namespace vok_client
