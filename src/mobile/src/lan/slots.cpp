// The front door's places (slots.hpp).
#include "vok_mobile/lan/slots.hpp"

namespace vok_mobile::lan {

Slot::Slot(Slot&& other) noexcept : slots_(std::move(other.slots_)), number_(other.number_) {}

Slot& Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    slots_ = std::move(other.slots_);
    number_ = other.number_;
  }
  return *this;
}

Slot::~Slot() {
  release();
}

void Slot::through() {
  if (!slots_) return;
  std::lock_guard lock(slots_->lock_);
  Entry& e = slots_->entries_.at(number_);
  if (e.displaced || e.through) return;
  e.through = true;
  --slots_->handshaking_;
}

void Slot::release() {
  if (!slots_) return;
  {
    std::lock_guard lock(slots_->lock_);
    const auto at = slots_->entries_.find(number_);
    if (!at->second.displaced) slots_->unplace(at->second);
    slots_->entries_.erase(at);
  }
  slots_.reset();
}

std::shared_ptr<Slots> Slots::make(std::size_t total_limit, std::size_t address_limit,
                                   std::size_t handshaking_limit, std::chrono::milliseconds keep) {
  return std::make_shared<Slots>(total_limit, address_limit, handshaking_limit, keep);
}

void Slots::unplace(const Entry& e) {
  --total_;
  if (!e.through) --handshaking_;
  if (const auto it = per_address_.find(e.peer); it != per_address_.end() && --it->second == 0)
    per_address_.erase(it);
}

Slots::Entry* Slots::victim(const std::string* peer, std::chrono::steady_clock::time_point now) {
  for (auto& [number, e] : entries_) {
    if (e.displaced || e.through || (peer && e.peer != *peer)) continue;
    // The first is the longest waiting: none older is left once it is too young.
    return now - e.since >= keep_ ? &e : nullptr;
  }
  return nullptr;
}

std::optional<Slot> Slots::take(const std::string& peer, std::function<void()> close) {
  const auto now = std::chrono::steady_clock::now();
  std::function<void()> displaced;
  std::optional<Slot> slot;
  {
    std::lock_guard lock(lock_);
    const auto it = per_address_.find(peer);
    const std::size_t count = it == per_address_.end() ? 0 : it->second;
    const bool address_full = count >= address_limit_;
    if (address_full || total_ >= total_limit_ || handshaking_ >= handshaking_limit_) {
      Entry* loser = victim(address_full ? &peer : nullptr, now);
      if (!loser) return std::nullopt;
      unplace(*loser);
      loser->displaced = true;
      displaced = std::move(loser->close);
    }
    ++total_;
    ++handshaking_;
    ++per_address_[peer];
    const std::uint64_t number = ++arrivals_;
    entries_.emplace(number, Entry{.peer = peer,
                                   .since = now,
                                   .close = std::move(close),
                                   .through = false,
                                   .displaced = false});
    slot.emplace(Slot(shared_from_this(), number));
  }
  if (displaced) displaced();
  return slot;
}

std::size_t Slots::open() const {
  std::lock_guard lock(lock_);
  return total_;
}

std::size_t Slots::handshaking() const {
  std::lock_guard lock(lock_);
  return handshaking_;
}

}  // namespace vok_mobile::lan
