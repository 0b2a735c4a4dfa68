// Head readers and serving pools (admission.hpp).
//
// Evicting a head reader shuts the reading side of its socket while the registry's mutex is
// held, and a connection gives its place back (under the same mutex) before it closes its
// descriptor, so an evicted number can never be one the system has handed to a newer socket.
#include "admission.hpp"

#include <sys/socket.h>

namespace vok_server::serve {

using vok_os::sync::Semaphore;

namespace {

// Addresses whose shares are kept before idle ones are forgotten at the next take.
constexpr std::size_t kSharesKept = 64;

// Every Unix-socket client is the one peer "unix"; neither it nor "unknown" is an address.
bool has_share(std::string_view peer) {
  return peer != "unix" && peer != "unknown";
}

}  // namespace

HeadReaders::HeadReaders(Limits limits) : state_(std::make_shared<State>()) {
  state_->limits = limits;
}

void HeadReaders::State::unplace(const Entry& e) {
  --placed;
  if (!e.slow) return;
  --slow;
  if (const auto it = of_peer.find(e.peer); it != of_peer.end() && --it->second == 0)
    of_peer.erase(it);
}

void HeadReaders::State::evict(Entry& e) {
  unplace(e);
  e.evicted = true;
  ::shutdown(e.fd, SHUT_RD);
}

HeadReaders::Entry* HeadReaders::State::slow_victim(std::optional<std::string_view> peer,
                                                    std::chrono::milliseconds at_least,
                                                    std::chrono::steady_clock::time_point now) {
  Entry* victim = nullptr;
  std::size_t most = 0;
  for (Entry& e : entries) {
    if (e.evicted || !e.slow || now - e.since < at_least) continue;
    if (peer) {
      if (e.peer == *peer) return &e;
      continue;
    }
    // The first (longest awaited) of the address holding the most slow heads.
    const auto held = of_peer.find(e.peer)->second;
    if (held > most) {
      most = held;
      victim = &e;
    }
  }
  return victim;
}

std::optional<HeadReaders::Place> HeadReaders::enter(int fd, std::string_view peer,
                                                     std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(state_->mutex);
  State& st = *state_;
  if (st.placed >= st.limits.room) {
    Entry* victim = st.slow_victim(std::nullopt, st.limits.keep_slow, now);
    if (!victim)
      for (Entry& e : st.entries)
        if (!e.evicted) {
          if (now - e.since >= st.limits.stale) victim = &e;
          break;
        }
    if (!victim) return std::nullopt;
    st.evict(*victim);
  }
  st.entries.push_back(
      Entry{.fd = fd, .peer = std::string(peer), .since = now, .slow = false, .evicted = false});
  ++st.placed;
  return Place(state_, std::prev(st.entries.end()));
}

void HeadReaders::Place::nothing_to_read(std::chrono::steady_clock::time_point now) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  State& st = *state_;
  if (at_->evicted || at_->slow) return;
  // Within its grace the rest of a head sent whole may still be on its way.
  if (now - at_->since < st.limits.slow_after) return;
  at_->slow = true;
  ++st.slow;
  const std::size_t of_peer = ++st.of_peer[at_->peer];
  Entry* victim = nullptr;
  if (has_share(at_->peer) && of_peer > st.limits.share)
    victim = st.slow_victim(at_->peer, {}, now);
  else if (st.slow > st.limits.slow)
    victim = st.slow_victim(std::nullopt, {}, now);
  if (victim) st.evict(*victim);
}

std::optional<std::chrono::steady_clock::time_point> HeadReaders::Place::slow_from() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (at_->evicted || at_->slow) return std::nullopt;
  return at_->since + state_->limits.slow_after;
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

Pool::Pool(std::size_t slots, std::optional<std::size_t> share, std::optional<Waiting> waiting)
    : slots_(slots), share_(share), waiting_(waiting) {}

Pool::Waiter::~Waiter() {
  if (!pool_) return;
  std::lock_guard lock(pool_->mutex_);
  --pool_->waiters_;
  if (const auto it = pool_->waiters_of_.find(peer_);
      it != pool_->waiters_of_.end() && --it->second == 0)
    pool_->waiters_of_.erase(it);
}

std::unique_ptr<Pool::Waiter> Pool::wait_turn(std::string_view peer) {
  if (!waiting_) return std::make_unique<Waiter>(nullptr, std::string());
  std::lock_guard lock(mutex_);
  if (waiters_ >= waiting_->all) return nullptr;
  const auto it = waiters_of_.find(peer);
  if (has_share(peer) && it != waiters_of_.end() && it->second >= waiting_->of_address)
    return nullptr;
  ++waiters_;
  ++waiters_of_[std::string(peer)];
  return std::make_unique<Waiter>(this, std::string(peer));
}

std::optional<Pool::Held> Pool::take(std::string_view peer, const vok_os::sync::CancelToken& cancel,
                                     vok_os::sync::Deadline deadline) {
  Held held;
  // Taken by the first wait, and held until the slot is in.
  std::unique_ptr<Waiter> waiter;
  const auto take_from = [&](vok_os::sync::Semaphore& from) -> std::optional<Semaphore::Permit> {
    if (auto now = from.try_acquire()) return std::move(*now);
    if (!waiter && !(waiter = wait_turn(peer))) return std::nullopt;
    auto later = from.acquire_until(cancel, deadline);
    if (!later) return std::nullopt;
    return std::move(*later);
  };
  if (share_ && has_share(peer)) {
    vok_os::sync::Semaphore of_peer(*share_);
    {
      std::lock_guard lock(mutex_);
      if (shares_.size() >= kSharesKept)
        std::erase_if(shares_, [&](const auto& item) {
          return item.second.available() == *share_ && item.second.waiting() == 0;
        });
      of_peer = shares_.try_emplace(std::string(peer), *share_).first->second;
    }
    auto share = take_from(of_peer);
    if (!share) return std::nullopt;
    held.share = std::move(*share);
  }
  auto slot = take_from(slots_);
  if (!slot) return std::nullopt;
  held.slot = std::move(*slot);
  return held;
}

}  // namespace vok_server::serve
