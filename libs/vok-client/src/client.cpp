// The runtime client (client.hpp): named calls, the hello, and the event stream with its
// reader thread.
//
// The stream is opened on its reader thread, which then keeps reading the body: the caller
// waits on a one-shot for the opening (the first comment line, or the failure), within its own
// time limit, so a limit that passes abandons the opening without a second clock inside the
// transfer. Once open, the reader hands every value to a bounded queue; a full queue holds the
// reader (and with it the transfer) until the consumer takes one, and releasing the stream
// cancels the reader's token, which interrupts the transfer at once.
#include "vok_client/client.hpp"

#include <fmt/format.h>

#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "vok_client/sse_lines.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_net/http/client.hpp"
#include "vok_net/http/transport_error.hpp"
#include "vok_os/sync/mpsc.hpp"
#include "vok_os/sync/oneshot.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_client {

namespace {

namespace http = vok_net::http;
using Clock = vok_os::sync::Clock;
using Kind = ClientError::Kind;

constexpr std::string_view kUnixPrefix = "unix:";
constexpr std::string_view kSocketBase = "http://localhost";

std::string without_trailing_slashes(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return std::string(address);
}

std::shared_ptr<const http::Client> make_transport(const std::string& address) {
  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.redirects = http::Redirects::returned;
  if (address.starts_with(kUnixPrefix)) {
    options.unix_socket = address.substr(kUnixPrefix.size());
    // A proxy of the environment would take the request somewhere else than the socket.
    options.no_proxy = true;
  }
  return std::make_shared<const http::Client>(std::move(options));
}

ClientError timed_out() {
  return ClientError(Kind::timed_out, "timed out");
}
ClientError cancelled() {
  return ClientError(Kind::cancelled, "cancelled");
}

// A transport failure as the caller sees it: its own token, its own limit, or the runtime
// out of reach.
ClientError transport_failure(std::string_view address, const http::TransportError& e,
                              const Wait& wait, Clock::time_point started) {
  if (e.stage == http::TransportError::Stage::cancelled || wait.cancel.cancelled())
    return cancelled();
  if (e.timeout && wait.limit && Clock::now() - started >= *wait.limit) return timed_out();
  return Client::unreachable(address, e);
}

http::Header bearer(const std::string& token) {
  return http::Header{.name = "Authorization", .value = "Bearer " + token, .sensitive = true};
}

}  // namespace

Client::Client(std::string_view address, std::string token)
    : address_(without_trailing_slashes(address)), token_(std::move(token)) {
  request_base_ = address_.starts_with(kUnixPrefix) ? std::string(kSocketBase) : address_;
  http_ = make_transport(address_);
}

std::string Client::page_url() const {
  return request_base_ + "/?token=" + token_;
}

std::optional<ClientError> Client::status(std::string_view address, std::uint16_t code) {
  if (code == 200) return std::nullopt;
  if (code == 401)
    return ClientError(Kind::refused,
                       fmt::format("the VOK runtime at {} refused the access token", address));
  return ClientError(Kind::status,
                     fmt::format("the VOK runtime at {} answered HTTP {}", address, code));
}

ClientError Client::unreachable(std::string_view address, const http::TransportError& e) {
  return ClientError(Kind::unreachable,
                     fmt::format("cannot reach the VOK runtime at {}: {}", address, e.text()));
}

Result<Value> Client::call(std::string_view method, const Value& params, const Wait& wait) const {
  const Clock::time_point started = Clock::now();
  Value body = Value::object();
  body["method"] = std::string(method);
  body["params"] = params;
  http::Request request{
      .method = http::Method::post,
      .url = request_base_ + "/rpc",
      .headers = {bearer(token_), {.name = "Content-Type", .value = "application/json"}},
      .body = vok_core::json::dump(body),
      .timeout = wait.limit,
  };
  auto response = http_->send(std::move(request), wait.cancel);
  if (!response)
    return std::unexpected(transport_failure(address_, response.error(), wait, started));
  if (auto refused = status(address_, response->status())) return std::unexpected(*refused);
  auto text = response->read_all(kReplyLimit + 1);
  if (!text) {
    if (text.error().stage == http::TransportError::Stage::body && !text.error().timeout &&
        !wait.cancel.cancelled() &&
        text.error().text().find("the body is larger than") != std::string::npos)
      return std::unexpected(ClientError(
          Kind::reply, fmt::format("the VOK runtime at {} sent an answer larger than {} MiB",
                                   address_, kReplyLimit / (1024 * 1024))));
    return std::unexpected(transport_failure(address_, text.error(), wait, started));
  }
  auto reply = vok_core::json::parse(*text);
  if (!reply)
    return std::unexpected(ClientError(
        Kind::reply, fmt::format("error decoding response body: {}", reply.error().message())));
  if (reply->is_object()) {
    const auto ok = reply->find("ok");
    if (ok != reply->end() && ok->is_boolean() && ok->get<bool>()) {
      const auto result = reply->find("result");
      return result == reply->end() ? Value(nullptr) : std::move(*result);
    }
    const auto error = reply->find("error");
    if (error != reply->end() && error->is_string())
      return std::unexpected(ClientError(Kind::reply, error->get<std::string>()));
  }
  return std::unexpected(ClientError(Kind::reply, "the call failed"));
}

Result<Value> Client::hello(const Wait& wait) const {
  return call("hello", Value::object(), wait);
}

// ---------------------------------------------------------------------------------------------
// The event stream.

struct EventStream::State {
  vok_os::sync::CancelToken stop;  // the reader's token: released stream, or the caller's
  vok_os::sync::Mpsc<Value>::Receiver values;
  std::jthread reader;

  ~State() {
    stop.cancel();
    values.close();
    if (reader.joinable()) reader.join();
  }
};

EventStream::EventStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&&) noexcept = default;
EventStream::~EventStream() = default;

vok_core::Expected<Value, EventStream::End> EventStream::next(
    const CancelToken& cancel, std::optional<std::chrono::milliseconds> limit) {
  auto got = limit ? state_->values.recv_until(cancel, Clock::now() + *limit)
                   : state_->values.recv(cancel);
  if (got) return std::move(*got);
  switch (got.error()) {
    case vok_os::sync::WaitError::cancelled:
      return std::unexpected(End::cancelled);
    case vok_os::sync::WaitError::timed_out:
      return std::unexpected(End::timed_out);
    default:
      return std::unexpected(End::closed);
  }
}

namespace {

// What the reader tells the opener: the stream is open (the values before the first comment
// line already queued), or why it is not.
using Opening = std::variant<std::monostate, ClientError>;

struct Reader {
  std::string address;
  bool alive = false;
  std::shared_ptr<const http::Client> http;
  http::Request request;
  vok_os::sync::CancelToken stop;
  vok_os::sync::Mpsc<Value>::Sender values;
  vok_os::sync::OneShot<Opening>::Sender opened;

  // False once nobody takes values any more.
  bool hand_on(Value v) { return values.send(std::move(v), stop).has_value(); }

  void run() {
    const Clock::time_point started = Clock::now();
    auto response = http->send(std::move(request), stop);
    if (!response) {
      (void)opened.send(
          transport_failure(address, response.error(), Wait{.cancel = stop}, started));
      return;
    }
    if (auto refused = Client::status(address, response->status())) {
      (void)opened.send(*refused);  // the opener may have given up: nothing to tell then
      return;
    }
    SseLines lines;
    std::vector<Value> pending;
    bool open = false;
    std::optional<ClientError> failed;
    auto read = response->read_each([&](std::string_view piece) {
      SseLines::Pushed pushed = lines.push(piece);
      if (!open) {
        for (auto& v : pushed.values) pending.push_back(std::move(v));
        if (!pushed.comment_seen) return true;
        open = true;
        for (auto& v : pending)
          if (!hand_on(std::move(v))) return false;
        pending.clear();
        // The opener hears of it only after the values that came first are queued.
        return opened.send(std::monostate{}).has_value();
      }
      if (pushed.comment_seen && alive && !hand_on(Value{{"kind", "alive"}})) return false;
      for (auto& v : pushed.values)
        if (!hand_on(std::move(v))) return false;
      return true;
    });
    if (open) return;  // the body ended, failed or was given up: the queue closes with us
    if (!read)
      failed = transport_failure(address, read.error(), Wait{.cancel = stop}, started);
    else
      failed = ClientError(Kind::closed,
                           fmt::format("the VOK runtime at {} closed the event stream", address));
    (void)opened.send(*failed);
  }
};

}  // namespace

Result<EventStream> Client::stream(bool alive, const Wait& wait) const {
  auto state = std::make_unique<EventStream::State>();
  state->stop = CancelToken::any_of({wait.cancel});
  auto [values_tx, values_rx] = vok_os::sync::Mpsc<Value>::bounded(kQueuedEvents);
  state->values = std::move(values_rx);
  auto [opened_tx, opened_rx] = vok_os::sync::OneShot<Opening>::channel();
  Reader reader{
      .address = address_,
      .alive = alive,
      .http = http_,
      .request = http::Request{.method = http::Method::get,
                               .url = request_base_ + "/events",
                               .headers = {bearer(token_)}},
      .stop = state->stop,
      .values = std::move(values_tx),
      .opened = std::move(opened_tx),
  };
  state->reader =
      vok_os::sync::spawn_named("vok-events", [r = std::move(reader)]() mutable { r.run(); });
  auto opening = wait.limit ? opened_rx.recv_until(wait.cancel, Clock::now() + *wait.limit)
                            : opened_rx.recv(wait.cancel);
  if (!opening) {
    // Releasing the state stops the reader and the transfer it may still be waiting on.
    if (opening.error() == vok_os::sync::WaitError::timed_out) return std::unexpected(timed_out());
    if (opening.error() == vok_os::sync::WaitError::cancelled) return std::unexpected(cancelled());
    return std::unexpected(ClientError(
        Kind::closed, fmt::format("the VOK runtime at {} closed the event stream", address_)));
  }
  if (auto* error = std::get_if<ClientError>(&*opening)) return std::unexpected(std::move(*error));
  return EventStream(std::move(state));
}

}  // namespace vok_client
