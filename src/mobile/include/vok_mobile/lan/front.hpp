// Front: the local TLS front door. It listens on every IPv4 interface, terminates TLS with the
// identity's key and certificate, and carries the plain bytes of each connection to the
// target, the loopback client server. Phones trust it by pinning the key's fingerprint.
//
// The door is the client server's (vok_server::serve::TlsFront, on its Asio stack): each
// accepted connection gets a place (`Slots`, 32 in all and 8 from one address, 24 of them for
// connections in their handshake, a newcomer taking the place of a handshake that has waited a
// second or that a quarter second separates from the newest, or, when it renews nothing, of
// one that renews a silent place; without one it is closed at once, unanswered), the
// handshake under a 10-second limit
// ("TLS handshake timed out") with the identity's configuration of the moment, and the copy both
// ways with an 8 KiB buffer each: the end of the phone's stream shuts down writing towards the
// target, and the target's end closes the phone's TLS stream. Failures are one line each on
// standard error: "vok-desktop: iPhone access: <error>" for an accept (then a 50 ms pause),
// "vok-desktop: iPhone connection: <error>" for a connection. Releasing the Front stops accepting
// and frees its port before it returns; connections under way go on until they end.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vok_mobile/error.hpp"
#include "vok_mobile/lan/addresses.hpp"
#include "vok_mobile/lan/identity.hpp"
#include "vok_mobile/lan/ports.hpp"
#include "vok_mobile/lan/slots.hpp"
#include "vok_mobile/reach.hpp"

namespace vok_server::serve {
class RelayedPeers;
}  // namespace vok_server::serve

namespace vok_mobile::lan {

inline constexpr std::size_t kTotalConnections = 32;
inline constexpr std::size_t kConnectionsPerAddress = 8;
// Of the places, those connections that have sent no whole request yet may hold (in their
// handshake or through it; the rest stay for connections whose request came), and how long
// one of them keeps its place before a newcomer that finds none takes it, or by how much the
// newest of them may be younger before the oldest gives way all the same.
inline constexpr std::size_t kHandshakingConnections = 24;
inline constexpr std::chrono::milliseconds kHandshakeKept{1000};
inline constexpr std::chrono::milliseconds kHandshakeOutrun{250};
inline constexpr std::chrono::seconds kHandshakeLimit{10};

// Where the addresses come from: the computer's interfaces, or a test's list.
using AddressSource = std::function<MobileResult<std::vector<Ipv4>>()>;

// What the door depends on besides its socket and identity; tests give their own addresses
// and a shorter handshake limit.
struct FrontOptions {
  AddressSource addresses = interface_addresses;
  std::chrono::milliseconds handshake_limit = kHandshakeLimit;
  // Where each connection's phone address is noted for the client server behind the door
  // (its `ClientListener::relayed`); none: the server sees every phone as 127.0.0.1.
  std::shared_ptr<vok_server::serve::RelayedPeers> relayed{};
};

// "https://<address>:<port>" for each address, in order.
std::vector<std::string> reach_at(const std::vector<Ipv4>& addresses, std::uint16_t port);

class Front {
 public:
  // The key of the store folder, the offered addresses, a new identity, the places and the
  // remembered port "mobile-lan-port" from 8423; then `serve`. `target_port` is the loopback
  // client server's port on 127.0.0.1.
  static MobileResult<Front> start(const std::filesystem::path& store, std::uint16_t target_port,
                                   FrontOptions options = {});
  static MobileResult<Front> serve(vok_server::serve::Listener listener,
                                   std::shared_ptr<Identity> identity, std::uint16_t target_port,
                                   std::shared_ptr<Slots> slots, FrontOptions options = {});

  Front(Front&&) noexcept;
  Front& operator=(Front&&) noexcept;
  ~Front();

  std::uint16_t port() const;
  const std::shared_ptr<Identity>& identity() const;
  // The pinned reach at the current addresses, re-issuing the certificate when they changed or
  // it ends within a day; "This computer is not on Wi-Fi or Tailscale." without addresses.
  MobileResult<Reach> reach() const;

  struct State;

 private:
  explicit Front(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vok_mobile::lan
