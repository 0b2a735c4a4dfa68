// The bound socket inside a Listener: its Asio event loop and acceptor, which the server
// takes over, and the Unix socket's file, deleted when it goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "vok_server/serve/listener.hpp"

namespace vok_server::serve {

using Socket = boost::asio::generic::stream_protocol::socket;

// The pause after a failed accept (out of descriptors, say) before the next one.
inline constexpr std::chrono::milliseconds kAcceptRetry{50};
// How long a closing connection waits for the peer to close its side after the answer.
inline constexpr std::chrono::seconds kClosingWait{1};

// The peer's address as text ("unix" for a Unix-socket client, "unknown" when it cannot be
// told): what the token file records of an attempt, and what places are counted by.
std::string peer_of(const Socket& socket);
// The peer's port when it is 127.0.0.1; none otherwise.
std::optional<std::uint16_t> loopback_port_of(const Socket& socket);
// Each piece written to a TCP connection leaves at once: without TCP_NODELAY a piece written
// while the one before is unacknowledged waits for the peer's delayed acknowledgement (some
// 40 ms). Unix sockets have no such wait.
void send_at_once(Socket& socket);

struct Listener::Impl {
  ~Impl();
  boost::asio::io_context io{1};
  boost::asio::basic_socket_acceptor<boost::asio::generic::stream_protocol> acceptor{io};
  std::optional<std::filesystem::path> socket_file;
  std::uint16_t port = 0;
  std::string url;
  // The bound TCP address as a Host header names it ("127.0.0.1", "[::1]"); empty for a Unix
  // socket.
  std::string host;
};

}  // namespace vok_server::serve
