// Slots: the front door's places for open connections, 32 in all and 8 from one peer address.
// `take` gives a held place or none (then the connection is closed at once, unanswered); the
// place comes back when its `Slot` is released.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vok_mobile::lan {

class Slots;

class Slot {
 public:
  Slot(std::shared_ptr<Slots> slots, std::string peer)
      : slots_(std::move(slots)), peer_(std::move(peer)) {}
  Slot(Slot&& other) noexcept = default;
  Slot& operator=(Slot&& other) noexcept;
  Slot(const Slot&) = delete;
  ~Slot();

 private:
  std::shared_ptr<Slots> slots_;
  std::string peer_;
};

class Slots : public std::enable_shared_from_this<Slots> {
 public:
  static std::shared_ptr<Slots> make(std::size_t total_limit, std::size_t address_limit);
  Slots(std::size_t total_limit, std::size_t address_limit)
      : total_limit_(total_limit), address_limit_(address_limit) {}

  // `peer` is the peer's IP address as text (IPv4 or IPv6).
  std::optional<Slot> take(const std::string& peer);
  std::size_t open() const;

 private:
  friend class Slot;
  void give_back(const std::string& peer);

  const std::size_t total_limit_;
  const std::size_t address_limit_;
  mutable std::mutex lock_;
  std::size_t total_ = 0;
  std::map<std::string, std::size_t> per_address_;
};

}  // namespace vok_mobile::lan
