// The bound socket inside a Listener: its Asio event loop and acceptor, which the server
// takes over, and the Unix socket's file, deleted when it goes.
#pragma once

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
