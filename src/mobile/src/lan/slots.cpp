// The front door's places (slots.hpp).
#include "vok_mobile/lan/slots.hpp"

namespace vok_mobile::lan {

Slot::~Slot() {
  if (slots_) slots_->give_back(peer_);
}

Slot& Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (slots_) slots_->give_back(peer_);
    slots_ = std::move(other.slots_);
    peer_ = std::move(other.peer_);
  }
  return *this;
}

std::shared_ptr<Slots> Slots::make(std::size_t total_limit, std::size_t address_limit) {
  return std::make_shared<Slots>(total_limit, address_limit);
}

std::optional<Slot> Slots::take(const std::string& peer) {
  std::lock_guard lock(lock_);
  const auto it = per_address_.find(peer);
  const std::size_t count = it == per_address_.end() ? 0 : it->second;
  if (total_ >= total_limit_ || count >= address_limit_) return std::nullopt;
  ++total_;
  per_address_[peer] = count + 1;
  return Slot(shared_from_this(), peer);
}

std::size_t Slots::open() const {
  std::lock_guard lock(lock_);
  return total_;
}

void Slots::give_back(const std::string& peer) {
  std::lock_guard lock(lock_);
  --total_;
  if (const auto it = per_address_.find(peer); it != per_address_.end() && --it->second == 0)
    per_address_.erase(it);
}

}  // namespace vok_mobile::lan
