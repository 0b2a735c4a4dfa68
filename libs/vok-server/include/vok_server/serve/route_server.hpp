// RouteServer: another component's routes served on this server's stack. The listener, the
// accept loop, the head readers' places, the request reading (its head limit, the
// Content-Length rules, the time limits), the 503 refusals and the writing are the client
// server's, with its answers; only what a request is answered with is the component's.
//
// Each request is answered from its head alone (method, path, query and headers): a body is
// never read, and a route that is not the component's is its own to answer (a 404 of its
// own, say). Connections are served `connections` at once, as many more waiting up to a
// second for one of them, then answered "503 Service Unavailable" / "connection limit
// reached". Answers are written as `Reply` writes them (response.hpp); `Policy::own` leaves
// the security-policy lines to the reply's own lines.
//
// Releasing the RouteServer stops it as a ClientServer stops: nothing more is accepted, the
// connections under way are ended and waited for, and the listening socket is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vok_server/error.hpp"
#include "vok_server/serve/listener.hpp"
#include "vok_server/serve/request.hpp"
#include "vok_server/serve/request_reader.hpp"
#include "vok_server/serve/response.hpp"

namespace vok_server::serve {

struct RouteOptions {
  // The answer to one request's head; called from many threads at once.
  std::function<Reply(const Request&)> answer;
  std::size_t connections = 16;
  // A head longer than this is answered "431 Request Header Fields Too Large" (at most
  // kHeadLimit).
  std::size_t head_limit = kHeadLimit;
  // The whole exchange (reading and writing) must end within the first, the head arrive
  // within the second.
  std::chrono::milliseconds request_time_limit{30'000};
  std::chrono::milliseconds head_time_limit{10'000};
};

class RouteServer {
 public:
  // Serves `listener` (a loopback TCP address, or a Unix socket) with the routes; refused
  // without an `answer` or with no connections.
  static ServerResult<RouteServer> start(Listener listener, RouteOptions options);

  RouteServer(RouteServer&&) noexcept;
  RouteServer& operator=(RouteServer&&) noexcept;
  ~RouteServer();

  std::uint16_t port() const;
  // "http://<local address>/" (as `Listener::url`).
  const std::string& url() const;

  struct State;

 private:
  explicit RouteServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vok_server::serve
