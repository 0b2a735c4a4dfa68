// Loopback helpers of the benchmarks that reach a server over TCP: a client connection, and a
// served host on a loopback port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

#include "vok_server/serve/listener.hpp"
#include "vok_server/serve/server.hpp"

namespace vok_bench {

// A TCP connection to 127.0.0.1:`port`; -1 when none is made.
inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `host` served on a free loopback port, with the requests checked by `check`.
inline vok_server::serve::ClientServer serve_loopback(vok_server::ServedHost host,
                                                      vok_server::serve::Check check) {
  auto listener = vok_server::serve::Listener::bind("127.0.0.1:0", false, true);
  if (!listener) throw std::runtime_error("no loopback listener");
  vok_server::serve::ServeOptions options;
  options.host = std::move(host);
  options.check = std::move(check);
  auto started = vok_server::serve::ClientServer::start(std::move(*listener), std::move(options));
  if (!started) throw std::runtime_error("the server did not start");
  return std::move(*started);
}

}  // namespace vok_bench
