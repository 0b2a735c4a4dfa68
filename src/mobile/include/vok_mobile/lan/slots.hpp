// Slots: the front door's places for open connections, 32 in all and 8 from one peer address,
// of which connections still in their TLS handshake hold at most `handshaking` (24: a
// connection through its handshake always finds the other 8), so silent connections cannot
// take every place.
//
// `take` gives a held place or none (then the connection is closed at once, unanswered). A
// newcomer that finds no place (its address's 8 held, all 32 held, or the handshakes' share
// full) takes the place of the longest waiting handshake, of its own address when that
// address is full, once that one has waited `keep` (a second at the door); the loser's
// `close` is called after the count is changed, and its place is counted free from then on.
// A connection through its handshake (`Slot::through`) is never displaced. The place comes
// back when its `Slot` is released.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vok_mobile::lan {

class Slots;

class Slot {
 public:
  Slot(Slot&& other) noexcept;
  Slot& operator=(Slot&& other) noexcept;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot();

  // The connection finished its handshake: its place is no longer a handshake's.
  void through();

 private:
  friend class Slots;
  struct Entry;
  Slot(std::shared_ptr<Slots> slots, std::uint64_t number)
      : slots_(std::move(slots)), number_(number) {}
  void release();
  std::shared_ptr<Slots> slots_;
  std::uint64_t number_ = 0;  // its entry's
};

struct Slot::Entry {
  std::string peer;
  std::chrono::steady_clock::time_point since{};
  std::function<void()> close;
  bool through = false;
  bool displaced = false;
};

class Slots : public std::enable_shared_from_this<Slots> {
 public:
  static std::shared_ptr<Slots> make(std::size_t total_limit, std::size_t address_limit,
                                     std::size_t handshaking_limit, std::chrono::milliseconds keep);
  Slots(std::size_t total_limit, std::size_t address_limit, std::size_t handshaking_limit,
        std::chrono::milliseconds keep)
      : total_limit_(total_limit),
        address_limit_(address_limit),
        handshaking_limit_(handshaking_limit),
        keep_(keep) {}

  // `peer` is the peer's IP address as text (IPv4 or IPv6); `close` ends its connection
  // should a newer one take its place during its handshake.
  std::optional<Slot> take(const std::string& peer, std::function<void()> close = {});
  std::size_t open() const;
  std::size_t handshaking() const;

 private:
  friend class Slot;
  using Entry = Slot::Entry;
  // Counts `e` out (the lock held).
  void unplace(const Entry& e);
  // The longest waiting handshake (of `peer` when given) held at least `keep_` (the lock held).
  Entry* victim(const std::string* peer, std::chrono::steady_clock::time_point now);

  const std::size_t total_limit_;
  const std::size_t address_limit_;
  const std::size_t handshaking_limit_;
  const std::chrono::milliseconds keep_;
  mutable std::mutex lock_;
  std::map<std::uint64_t, Entry> entries_;  // by arrival: the first is the longest held
  std::uint64_t arrivals_ = 0;
  std::size_t total_ = 0;
  std::size_t handshaking_ = 0;
  std::map<std::string, std::size_t> per_address_;
};

}  // namespace vok_mobile::lan
