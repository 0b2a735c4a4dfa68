// RelayedPeers: the addresses of the connections a TLS front door of this process carries to
// a client server on loopback. The door's connection towards the server comes from
// 127.0.0.1, so without this every phone would be one address to the server's per-address
// limits and to the wrong-code brake.
//
// The door binds its connection's loopback end before it connects and notes that port with
// the phone's address; the server, accepting a connection from 127.0.0.1 at a noted port,
// takes the note (once) and counts the connection by the phone's address. Only the door's own
// connections are noted: while the door's socket holds its port no other socket can connect
// from it, and a connection from 127.0.0.1 at a port nobody noted is this computer's. A note
// is dropped when its connection could not be made.
//
// Thread safety: every member may be used from any thread at once.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vok_server::serve {

class RelayedPeers {
 public:
  // The door's connection from 127.0.0.1:`port` carries a connection from `peer`.
  void note(std::uint16_t port, std::string peer);
  // That connection could not be made.
  void forget(std::uint16_t port);
  // The address noted for a connection from 127.0.0.1:`port`, taken once; none when nothing
  // was noted for it.
  std::optional<std::string> take(std::uint16_t port);

 private:
  std::mutex mutex_;
  std::map<std::uint16_t, std::string> noted_;
};

}  // namespace vok_server::serve
