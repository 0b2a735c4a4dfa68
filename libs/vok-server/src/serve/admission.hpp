// How the server shares its connections among callers. Internal to the component.
//
// A connection is admitted in two steps, because who it is shows only in its head:
//   1. Head readers (`HeadReaders`): every accepted connection holds one place while its head
//      arrives (no slot of any class yet). A place whose head has been awaited for its grace
//      (`Limits::slow_after`) and whose connection has had everything it sent read, and
//      still owes its head, is a slow head; slow heads are bounded apart (`Limits::slow`, an
//      address at most `Limits::share` of them) and the longest awaited slow head of the
//      address over its share (or of the address holding the most, when all of them are
//      held) gives its place up: its socket's reading side is shut, and its task answers 408.
//      A read that finds nothing within the grace judges nothing: a connection is accepted
//      before the bytes its client sends with it have all come (the more so on a busy
//      machine), so a head sent whole at once (the owner's request, the page's files) is read
//      before it could be counted slow, and heads that never end or trickle in, from any
//      address and however many, never cost it its place. Every place, slow or not, is one
//      of `Limits::room`; with all of them held a new connection takes the place of the
//      longest awaited slow head of the address holding the most (held at least
//      `Limits::keep_slow`) or of the longest awaited connection (held at least
//      `Limits::stale`), and finds none only when there is neither; the serving loop then reads
//      its head itself and serves it only when it carries a credential (server.cpp), so
//      connections without one never keep the owner out, whatever they send and however many
//      of them hold the places.
//   2. Serving slots (`Pool`): once the head is read, the caller's class takes a slot of its
//      own pool, and of its address's share of that pool where the pool has shares: the
//      owner's credential or the page's cookie, a device's token, a webhook, or nothing
//      (anonymous). A class never takes another's slots, so connections without a credential
//      cannot keep the owner's page or a paired device from being served. A connection gives
//      its head reader's place up once its head is in, before it waits for its slot, so
//      requests waiting for a slot never hold the places the owner's next connection needs;
//      the pools of callers without a credential bound their waiting requests instead.
//
// Thread safety: every member may be used from any thread at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/semaphore.hpp"

namespace vok_server::serve {

class HeadReaders {
 public:
  struct Limits {
    std::size_t room = 0;   // connections whose heads are awaited, slow or not
    std::size_t slow = 0;   // slow heads
    std::size_t share = 0;  // slow heads of one address ("unix" and "unknown" have no share)
    // How long a head is awaited before nothing more to read makes it a slow head.
    std::chrono::milliseconds slow_after{};
    // How long a slow head, and any connection, has been awaited before a new connection
    // finding no room takes its place.
    std::chrono::milliseconds keep_slow{};
    std::chrono::milliseconds stale{};
  };

 private:
  struct Entry {
    int fd = -1;
    std::string peer;
    std::chrono::steady_clock::time_point since{};
    bool slow = false;
    bool evicted = false;
  };
  struct State {
    std::mutex mutex;
    std::list<Entry> entries;                                 // in the order the connections came
    std::size_t placed = 0;                                   // entries not evicted
    std::size_t slow = 0;                                     // of them, slow heads
    std::map<std::string, std::size_t, std::less<>> of_peer;  // slow heads, by address
    Limits limits;
    // Gives up the place of `e` (the mutex held).
    void evict(Entry& e);
    void unplace(const Entry& e);
    // The longest awaited slow head of `peer`, or of the address holding the most slow heads
    // when `peer` is none, held at least `at_least` at `now`.
    Entry* slow_victim(std::optional<std::string_view> peer, std::chrono::milliseconds at_least,
                       std::chrono::steady_clock::time_point now);
  };

 public:
  // A connection's place while its head arrives; given back by `release` or when it goes.
  // The connection must keep its descriptor open while it holds the place.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }
    void release();
    // Everything the connection sent by `now` has been read and its head is not whole. Once
    // its head has been awaited `Limits::slow_after`, it is a slow head from then on, which
    // may cost the longest awaited slow head its place (this one's too); before, nothing.
    void nothing_to_read(
        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // When its grace ends: from then on nothing to read makes it a slow head. None once it is
    // one, or its place is gone.
    std::optional<std::chrono::steady_clock::time_point> slow_from() const;
    // Another connection took this place: its reading side was shut.
    bool evicted() const;
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class HeadReaders;
    Place(std::shared_ptr<State> state, std::list<Entry>::iterator at)
        : state_(std::move(state)), at_(at) {}
    std::shared_ptr<State> state_;
    std::list<Entry>::iterator at_{};
  };

  explicit HeadReaders(Limits limits);

  // A place for the connection on `fd` from `peer`, accepted at `now`: a free one, else the
  // place of a slow head or a stale connection (`Limits`); none when every place is younger.
  std::optional<Place> enter(
      int fd, std::string_view peer,
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::shared_ptr<State> state_;
};

// The serving slots of one class of callers: `slots` in all, and at most `share` of them for
// one address when `share` is set ("unix" and "unknown" are no address and have no share).
// A pool of callers without a credential also bounds who may wait for a slot (`Waiting`): a
// request beyond is refused at once, so a flood of whole requests that carry nothing costs
// the server a few waiting connections, however fast it comes.
class Pool {
 public:
  struct Held {
    vok_os::sync::Semaphore::Permit slot;
    vok_os::sync::Semaphore::Permit share;
    void release() {
      slot.release();
      share.release();
    }
  };
  // How many requests may wait for a slot at once, in all and from one address.
  struct Waiting {
    std::size_t all = 0;
    std::size_t of_address = 0;
  };

  Pool(std::size_t slots, std::optional<std::size_t> share,
       std::optional<Waiting> waiting = std::nullopt);

  // A slot (and the address's share) within `deadline`; none when either stays taken, when
  // the request would wait beyond `Waiting`, or when the server stops.
  std::optional<Held> take(std::string_view peer, const vok_os::sync::CancelToken& cancel,
                           vok_os::sync::Deadline deadline);

 private:
  // A request's turn to wait, given back when it goes.
  class Waiter {
   public:
    Waiter(Pool* pool, std::string peer) : pool_(pool), peer_(std::move(peer)) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter();

   private:
    Pool* pool_;
    std::string peer_;
  };
  // A turn to wait for `peer`; none when `Waiting` is full for it.
  std::unique_ptr<Waiter> wait_turn(std::string_view peer);

  vok_os::sync::Semaphore slots_;
  std::optional<std::size_t> share_;
  std::optional<Waiting> waiting_;
  std::mutex mutex_;
  // The shares of addresses; an address nobody holds or waits for is forgotten.
  std::map<std::string, vok_os::sync::Semaphore, std::less<>> shares_;
  // The requests waiting, in all and by address (an address with none is forgotten).
  std::size_t waiters_ = 0;
  std::map<std::string, std::size_t, std::less<>> waiters_of_;
};

}  // namespace vok_server::serve
