// Head readers and serving pools (admission.hpp).
//
// Evicting a head reader shuts the reading side of its socket while the registry's mutex is
// held, and a connection gives its place back (under the same mutex) before it closes its
// descriptor, so an evicted number can never be one the system has handed to a newer socket.
#include "admission.hpp"

#include <sys/socket.h>

namespace vok_server::serve {

namespace {

// Addresses whose shares are kept before idle ones are forgotten at the next take.
constexpr std::size_t kSharesKept = 64;

}  // namespace

HeadReaders::HeadReaders(std::size_t capacity, std::size_t share, std::chrono::milliseconds stale)
    : state_(std::make_shared<State>()) {
  state_->capacity = capacity;
  state_->share = share;
  state_->stale = stale;
}

void HeadReaders::State::unplace(const Entry& e) {
  --placed;
  if (const auto it = of_peer.find(e.peer); it != of_peer.end() && --it->second == 0)
    of_peer.erase(it);
}

void HeadReaders::State::evict(Entry& e) {
  e.evicted = true;
  unplace(e);
  ::shutdown(e.fd, SHUT_RD);
}

std::optional<HeadReaders::Place> HeadReaders::enter(int fd, std::string_view peer) {
  const auto now = std::chrono::steady_clock::now();
  const bool shared = peer != "unix" && peer != "unknown";
  std::lock_guard lock(state_->mutex);
  State& st = *state_;
  const auto held = st.of_peer.find(peer);
  const bool at_share = shared && held != st.of_peer.end() && held->second >= st.share;
  if (at_share || st.placed >= st.capacity) {
    // The oldest place (of this address, when it holds its share) goes, once it is stale.
    Entry* oldest = nullptr;
    for (Entry& e : st.entries)
      if (!e.evicted && (!at_share || e.peer == peer)) {
        oldest = &e;
        break;
      }
    if (!oldest || now - oldest->since < st.stale) return std::nullopt;
    st.evict(*oldest);
  }
  st.entries.push_back(Entry{.fd = fd, .peer = std::string(peer), .since = now, .evicted = false});
  ++st.placed;
  ++st.of_peer[std::string(peer)];
  return Place(state_, std::prev(st.entries.end()));
}

HeadReaders::Place::Place(Place&& other) noexcept
    : state_(std::move(other.state_)), at_(other.at_) {}

HeadReaders::Place& HeadReaders::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    at_ = other.at_;
  }
  return *this;
}

void HeadReaders::Place::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!at_->evicted) state_->unplace(*at_);
    state_->entries.erase(at_);
  }
  state_.reset();
}

bool HeadReaders::Place::evicted() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return at_->evicted;
}

Pool::Pool(std::size_t slots, std::optional<std::size_t> share) : slots_(slots), share_(share) {}

std::optional<Pool::Held> Pool::take(std::string_view peer, const vok_os::sync::CancelToken& cancel,
                                     vok_os::sync::Deadline deadline) {
  Held held;
  if (share_ && peer != "unix" && peer != "unknown") {
    vok_os::sync::Semaphore of_peer(*share_);
    {
      std::lock_guard lock(mutex_);
      if (shares_.size() >= kSharesKept)
        std::erase_if(shares_, [&](const auto& item) {
          return item.second.available() == *share_ && item.second.waiting() == 0;
        });
      of_peer = shares_.try_emplace(std::string(peer), *share_).first->second;
    }
    auto share = of_peer.acquire_until(cancel, deadline);
    if (!share) return std::nullopt;
    held.share = std::move(*share);
  }
  auto slot = slots_.acquire_until(cancel, deadline);
  if (!slot) return std::nullopt;
  held.slot = std::move(*slot);
  return held;
}

}  // namespace vok_server::serve
