// TlsFront: a TLS front door on the server's stack (Boost.Asio with asio::ssl), in front of a
// client server on loopback: it takes TLS on a `Listener` of any TCP address and carries
// each connection's plain bytes to 127.0.0.1:<target> and back, so every request is read,
// limited and answered by the client server behind it.
//
// One event loop thread ("vok-front-door") runs the door and all of its connections. Each
// accepted connection first asks `admit` for its place (none: it is closed at once,
// unanswered; the place is told when the handshake is through and when the phone's bytes
// first end a request head, and may close the connection when a newer one takes its place),
// then runs the handshake with the configuration `config` gives at that moment (a new
// certificate applies from the next connection on) under `handshake_limit` ("TLS handshake timed
// out"), connects to the target (from a loopback port noted with the phone's address in `relayed`,
// when given) and copies both ways, 8 KiB at a time in each direction: the end of the phone's
// stream ends writing towards the target, and the target's end sends the phone TLS's close and ends
// the connection once the phone closes too (a second at most). Each connection's failure is told to
// `failed` in one line; its place goes back when it ends.
//
// Releasing the TlsFront closes the listening socket before it returns (the port is free
// again); connections under way go on until they end, on the door's thread (a kept thread of
// the process).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vok_server/error.hpp"
#include "vok_server/serve/listener.hpp"

struct ssl_ctx_st;

namespace vok_server::serve {

class RelayedPeers;

// A connection's place at the door, held while the connection runs.
class DoorPlace {
 public:
  virtual ~DoorPlace() = default;
  // The connection's handshake is through.
  virtual void through() = 0;
  // The phone's bytes held a whole request head (up to its first blank line) for the first
  // time; a place that does not care leaves it alone.
  virtual void requested() {}
};

struct TlsFrontOptions {
  // The TLS configuration a new connection is accepted with.
  std::function<std::shared_ptr<ssl_ctx_st>()> config;
  // The place of a connection from `peer` (its IP address as text), held while it runs; null
  // closes it unanswered. `close`, called from any thread, ends that connection (on the
  // door's thread, "the connection's place went to a newer one").
  std::function<std::shared_ptr<DoorPlace>(const std::string& peer, std::function<void()> close)>
      admit;
  // The client server's port on 127.0.0.1.
  std::uint16_t target_port = 0;
  // Where each connection's loopback port is noted with the phone's address, for a target
  // that counts phones by their own addresses (its `ServeOptions::relayed`); none: the target
  // sees every phone as 127.0.0.1.
  std::shared_ptr<RelayedPeers> relayed;
  std::chrono::milliseconds handshake_limit{10'000};
  // A connection's failure, and an accept's (the next is tried 50 ms later); called on the
  // door's thread.
  std::function<void(const std::string& failure)> failed;
  std::function<void(const std::string& failure)> accept_failed;
};

class TlsFront {
 public:
  // Serves TLS on `listener` (bound with `loopback_only` false for a door on the LAN).
  static ServerResult<TlsFront> start(Listener listener, TlsFrontOptions options);

  TlsFront(TlsFront&&) noexcept;
  TlsFront& operator=(TlsFront&&) noexcept;
  ~TlsFront();

  struct State;

 private:
  explicit TlsFront(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vok_server::serve
