// The addresses a front door notes for its connections (relayed_peers.hpp).
#include "vok_server/serve/relayed_peers.hpp"

namespace vok_server::serve {

// Keeps at most one peer address per port behind a mutex: a later note replaces the earlier one,
// and take hands an address out once.
void RelayedPeers::note(std::uint16_t port, std::string peer) {
  std::lock_guard lock(mutex_);
  noted_.insert_or_assign(port, std::move(peer));
}

void RelayedPeers::forget(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  noted_.erase(port);
}

std::optional<std::string> RelayedPeers::take(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  const auto it = noted_.find(port);
  if (it == noted_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the stored string.
  std::string peer = std::move(it->second);
  noted_.erase(it);
  return peer;
}

}  // namespace vok_server::serve
