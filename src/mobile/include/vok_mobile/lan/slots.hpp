// Slots: the front door's places for open connections, 32 in all and 8 from one peer address,
// of which connections that have not yet sent a whole request (still in their TLS handshake,
// or through it and silent, or trickling a request's head) hold at most `unsettled_limit`
// (24: a connection whose request came always finds the other 8), so connections that say
// nothing cannot take every place.
//
// `take` gives a held place or none (then the connection is closed at once, unanswered). A
// newcomer that finds no place (its address's 8 held, all 32 held, or the unsettled share
// full) takes one from another:
//   - no address holds more than its share of the full places while another address waits:
//     when the newcomer's address holds less than its share (the full limit over the
//     addresses holding such places, the newcomer's counted), the address holding the most,
//     when that is more than its share, gives up its longest held (an unsettled one first);
//   - else, when the newcomer renews nothing (its address gave up no unsettled place within
//     `keep`) and holds less than its share, the longest waiting place that renews one gives
//     way whatever its age: addresses that drop silent connections and open them again at
//     once, all at the same moment, cannot keep out one that comes once (a phone's pairing);
//   - else the longest waiting unsettled connection gives way once it has waited `keep` (a
//     second at the door), or once it is older than the newest unsettled place by `outrun`
//     (a quarter second at the door) whatever its address's share, though for a newcomer that
//     renews only a place that renews too: of the newcomer's own address when that address is
//     full or holds its share already, else of any address.
// The loser's `close` is called after the counts are changed, and its place is counted free
// from then on. A connection whose request came (`Slot::requested`) is displaced only by an
// address's share. The place comes back when its `Slot` is released.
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

  // The connection sent its first whole request: its place is no longer an unsettled one.
  void requested();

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
  bool requested = false;
  bool displaced = false;
  // Its address gave up an unsettled place less than `keep` before it came.
  bool renews = false;
};

class Slots : public std::enable_shared_from_this<Slots> {
 public:
  static std::shared_ptr<Slots> make(std::size_t total_limit, std::size_t address_limit,
                                     std::size_t unsettled_limit, std::chrono::milliseconds keep,
                                     std::chrono::milliseconds outrun);
  Slots(std::size_t total_limit, std::size_t address_limit, std::size_t unsettled_limit,
        std::chrono::milliseconds keep, std::chrono::milliseconds outrun)
      : total_limit_(total_limit),
        address_limit_(address_limit),
        unsettled_limit_(unsettled_limit),
        keep_(keep),
        outrun_(outrun) {}

  // `peer` is the peer's IP address as text (IPv4 or IPv6); `close` ends its connection
  // should a newer one take its place.
  std::optional<Slot> take(const std::string& peer, std::function<void()> close = {});
  std::size_t open() const;
  std::size_t unsettled() const;

 private:
  friend class Slot;
  using Entry = Slot::Entry;
  using Counts = std::map<std::string, std::size_t>;
  // Counts `e` out (the lock held); an unsettled one is remembered as its address's silent end.
  void unplace(const Entry& e, std::chrono::steady_clock::time_point now);
  // Whether a newcomer from `peer` renews a place its address gave up unsettled (the lock held).
  bool renewing(const std::string& peer, std::chrono::steady_clock::time_point now) const;
  // The place the newcomer from `peer` takes when it finds none, or none (the lock held).
  Entry* loser(const std::string& peer, std::chrono::steady_clock::time_point now);
  // By an address's share of the places of `counts`, whose limit is `limit` (the lock held).
  Entry* over_share(const std::string& peer, const Counts& counts, std::size_t limit,
                    bool unsettled_only);
  // The longest waiting unsettled place, of `peer` when given, when it was held at least
  // `keep_`; else the longest waiting one (of those that renew, when `renews_only`) that is
  // older than the newest unsettled place by `outrun_`.
  Entry* longest_waiting(const std::string* peer, std::chrono::steady_clock::time_point now,
                         bool renews_only);
  // The longest waiting unsettled place that renews one, whatever its age.
  Entry* longest_renewing();

  const std::size_t total_limit_;
  const std::size_t address_limit_;
  const std::size_t unsettled_limit_;
  const std::chrono::milliseconds keep_;
  const std::chrono::milliseconds outrun_;
  mutable std::mutex lock_;
  std::map<std::uint64_t, Entry> entries_;  // by arrival: the first is the longest held
  std::uint64_t arrivals_ = 0;
  std::size_t total_ = 0;
  std::size_t unsettled_ = 0;
  Counts per_address_;            // every place
  Counts unsettled_per_address_;  // the unsettled ones
  // When each address last gave up an unsettled place (ended or displaced): kept for `keep_`,
  // and for at most kRememberedEnds addresses.
  std::map<std::string, std::chrono::steady_clock::time_point> silent_ends_;
};

}  // namespace vok_mobile::lan
