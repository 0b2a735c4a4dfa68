// Listener: the bound listening socket of a client server, TCP or a Unix socket, before the
// server starts serving it.
//
// Binding an address text:
//   - "unix:<path>" binds a Unix socket, and only with the token file ("a Unix socket serves
//     with saved access tokens only"). The path must be absolute ("<path>: a Unix socket
//     needs an absolute path") and have a parent folder ("<path>: no folder"), which is made
//     private (vok_os::fs::private_dir). Something already at the path: a socket that
//     answers a connection fails with "<path>: already serving" and is left alone, a dead
//     socket is replaced, anything else fails with "<path>: a file that is not a socket is
//     there". The socket file gets mode 0600 and is deleted when the server is released.
//   - anything else is "<host>:<port>" or "[<IPv6>]:<port>" ("<address>: not a socket
//     address" otherwise). The host is a name or an IP literal as the system resolver reads
//     it ("<address>: <the resolver's error>" when it cannot); the first of its addresses that
//     binds is served, and when none does, the first one's failure is returned. With
//     `loopback_only` (the client listener) the host must be the IP literal of a loopback
//     address, 127.x.x.x or ::1, else "a client listener must bind to loopback or a Unix
//     socket behind HTTPS"; the IPv4-mapped form of 127.0.0.1 and host names are refused
//     too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vok_server/error.hpp"

namespace vok_server::serve {

class Listener {
 public:
  static ServerResult<Listener> bind(std::string_view address, bool token_file, bool loopback_only);

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // The local TCP port; 0 for a Unix socket.
  std::uint16_t port() const;
  // "http://<local address>/" for TCP, "unix:<path>" for a Unix socket.
  std::string url() const;
  // The bound TCP address as a Host header names it ("127.0.0.1", "[::1]"); empty for a Unix
  // socket.
  std::string host() const;

  struct Impl;
  // For the server that takes the socket over.
  std::unique_ptr<Impl> release() &&;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vok_server::serve
