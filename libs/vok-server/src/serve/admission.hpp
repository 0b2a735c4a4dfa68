// How the server shares its connections among callers. Internal to the component.
//
// A connection is admitted in two steps, because who it is shows only in its head:
//   1. Head readers (`HeadReaders`): every accepted connection holds one place while its head
//      arrives (no slot of any class yet), an address at most `share` of them. When every
//      place is held (or every one of the address's share), the connection whose head has been
//      awaited longest (of that address), for at least `stale` (1 s), loses its place: its
//      socket's reading side is shut, and its task answers 408. Idle or dribbling connections
//      therefore cost their sender a new connection every second to keep, a few addresses
//      cannot take every place, and nobody is locked out; only when the places are all fresh
//      is a new connection refused.
//   2. Serving slots (`Pool`): once the head is read, the caller's class takes a slot of its
//      own pool, and of its address's share of that pool where the pool has shares: the
//      owner's credential or the page's cookie, a device's token, a webhook, or nothing
//      (anonymous). A class never takes another's slots, so connections without a credential
//      cannot keep the owner's page or a paired device from being served.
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
  struct Entry {
    int fd = -1;
    std::string peer;
    std::chrono::steady_clock::time_point since{};
    bool evicted = false;
  };
  struct State {
    std::mutex mutex;
    std::list<Entry> entries;                                 // in the order the connections came
    std::size_t placed = 0;                                   // entries not evicted
    std::map<std::string, std::size_t, std::less<>> of_peer;  // placed, by address
    std::size_t capacity = 0;
    std::size_t share = 0;
    std::chrono::milliseconds stale{};
    // Gives up the place of `e` (the mutex held).
    void evict(Entry& e);
    void unplace(const Entry& e);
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

  HeadReaders(std::size_t capacity, std::size_t share, std::chrono::milliseconds stale);

  // A place for the connection on `fd` from `peer` ("unix" and "unknown" have no share): a
  // free one, else the place of the connection whose head has been awaited longest (of that
  // address, when the address holds its share) when that is at least `stale`; none when every
  // such place is younger.
  std::optional<Place> enter(int fd, std::string_view peer);

 private:
  std::shared_ptr<State> state_;
};

// The serving slots of one class of callers: `slots` in all, and at most `share` of them for
// one address when `share` is set ("unix" and "unknown" are no address and have no share).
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

  Pool(std::size_t slots, std::optional<std::size_t> share);

  // A slot (and the address's share) within `deadline`; none when either stays taken or the
  // server stops.
  std::optional<Held> take(std::string_view peer, const vok_os::sync::CancelToken& cancel,
                           vok_os::sync::Deadline deadline);

 private:
  vok_os::sync::Semaphore slots_;
  std::optional<std::size_t> share_;
  std::mutex mutex_;
  // The shares of addresses; an address nobody holds or waits for is forgotten.
  std::map<std::string, vok_os::sync::Semaphore, std::less<>> shares_;
};

}  // namespace vok_server::serve
