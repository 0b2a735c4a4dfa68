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
//   - anything else must be "<IPv4>:<port>" or "[<IPv6>]:<port>". With `loopback_only` (the
//     client listener) the address must be 127.x.x.x or ::1, else "a client listener must
//     bind to loopback or a Unix socket behind HTTPS"; the IPv4-mapped form of 127.0.0.1 and
//     host names are refused too.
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

  struct Impl;
  // For the server that takes the socket over.
  std::unique_ptr<Impl> release() &&;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vok_server::serve
