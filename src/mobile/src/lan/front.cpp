// The local TLS front door (front.hpp): the client server's TLS front door
// (vok_server::serve::TlsFront) with this computer's identity, places and failure lines.
#include "vok_mobile/lan/front.hpp"

#include <fmt/format.h>

#include "report.hpp"
#include "server_error.hpp"
#include "vok_server/serve/tls_front.hpp"

namespace vok_mobile::lan {

namespace {

// A connection's place at the door: its slot, settled once the phone's first whole request
// came (through its handshake alone, a connection still gives way as one in its handshake).
struct Place final : vok_server::serve::DoorPlace {
  explicit Place(Slot s) : slot(std::move(s)) {}
  void through() override {}
  void requested() override { slot.requested(); }
  Slot slot;
};

}  // namespace

// The door's callbacks hold their own shared pointers to the identity and the slots, so moving the
// door in here after it has started leaves them valid.
struct Front::State {
  vok_server::serve::TlsFront door;
  std::shared_ptr<Identity> identity;
  FrontOptions options;
  std::uint16_t port = 0;
};

std::vector<std::string> reach_at(const std::vector<Ipv4>& addresses, std::uint16_t port) {
  std::vector<std::string> urls;
  urls.reserve(addresses.size());
  for (const Ipv4 a : addresses) urls.push_back(fmt::format("https://{}:{}", dotted(a), port));
  return urls;
}

// The key, addresses and identity come before the listener, so a failure in any of them ends the
// start before a port is bound.
MobileResult<Front> Front::start(const std::filesystem::path& store, std::uint16_t target_port,
                                 FrontOptions options) {
  Key key = VOK_TRY(tls_key(store));
  std::vector<Ipv4> offered = VOK_TRY(options.addresses());
  // An empty address list is no failure here: the certificate then names no address, and reach
  // issues one that does once there are some.
  auto identity =
      VOK_TRY(Identity::make(std::move(key), std::move(offered), std::chrono::system_clock::now()));
  auto slots = Slots::make(kTotalConnections, kConnectionsPerAddress, kHandshakingConnections,
                           kHandshakeKept, kHandshakeOutrun);
  auto listener = VOK_TRY(saved_port<vok_server::serve::Listener>(
      store, kLanPortFile, kFirstLanPort, [](std::uint16_t port) { return bind(port); }));
  return serve(std::move(listener), std::move(identity), target_port, std::move(slots),
               std::move(options));
}

MobileResult<Front> Front::serve(vok_server::serve::Listener listener,
                                 std::shared_ptr<Identity> identity, std::uint16_t target_port,
                                 std::shared_ptr<Slots> slots, FrontOptions options) {
  // Read before the listener is moved into the door; port() and reach() use this copy.
  const std::uint16_t port = listener.port();
  auto door = vok_server::serve::TlsFront::start(
      std::move(listener),
      {.config = [identity] { return identity->acceptor(); },
       .admit = [slots](const std::string& peer, std::function<void()> close)
           -> std::shared_ptr<vok_server::serve::DoorPlace> {
         // The slots keep `close` and call it if this connection later has to give way to a
         // newcomer. The Place owns the slot, so destroying it frees the place.
         auto slot = slots->take(peer, std::move(close));
         if (!slot) return nullptr;
         return std::make_shared<Place>(std::move(*slot));
       },
       .target_port = target_port,
       .relayed = options.relayed,
       .handshake_limit = options.handshake_limit,
       .failed = [](const std::string& why) { detail::report("iPhone connection", why); },
       .accept_failed = [](const std::string& why) { detail::report("iPhone access", why); }});
  if (!door) return std::unexpected(detail::from_server(door.error()));
  return Front(std::make_unique<State>(State{.door = std::move(*door),
                                             .identity = std::move(identity),
                                             .options = std::move(options),
                                             .port = port}));
}

Front::Front(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, as unique_ptr needs to destroy it. A moved-from Front
// has no state, so its other methods must not be called.
Front::Front(Front&&) noexcept = default;
Front& Front::operator=(Front&&) noexcept = default;
Front::~Front() = default;

std::uint16_t Front::port() const {
  return state_->port;
}

const std::shared_ptr<Identity>& Front::identity() const {
  return state_->identity;
}

// Addresses are read anew at each call, and the certificate is brought up to date before the URLs
// are returned, so that it names every address in them.
MobileResult<Reach> Front::reach() const {
  std::vector<Ipv4> addresses = VOK_TRY(state_->options.addresses());
  const auto now = std::chrono::system_clock::now();
  // Checked before the refresh, so losing the network does not replace the certificate with one
  // naming no address, and urls.front() below has an element.
  if (addresses.empty())
    return std::unexpected(MobileError("This computer is not on Wi-Fi or Tailscale."));
  VOK_TRY(state_->identity->refresh(addresses, now));
  std::vector<std::string> urls = reach_at(addresses, state_->port);
  std::string first = urls.front();
  // The pin is the hash of the key, not of the certificate, so it still holds after a refresh.
  return Reach{
      .first = std::move(first),
      .pinned = Pinned{.urls = std::move(urls), .tls_key_sha256 = state_->identity->key_sha256()}};
}

}  // namespace vok_mobile::lan
