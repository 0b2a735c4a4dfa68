// A broadcast channel: every receiver sees every value sent after it subscribed, through a
// ring of fixed capacity shared by all receivers.
//
//   auto tx = Broadcast<Event>::channel(256);
//   auto rx = tx.subscribe();
//   tx.send(event);
//   auto e = rx.recv(token);   // the value, or an error; lagged errors carry a count
//
// Invariants: the ring keeps the newest `capacity` values; sending never waits. A receiver
// that falls more than `capacity` values behind gets one error {lagged, n} telling how many
// values it missed, then continues from the oldest value still kept. A relay that copies
// one channel into another (`relay`) passes its own lag on (`pass_lag`): a receiver reaching that
// point gets {lagged, n} as if it had missed those values itself, and a receiver that falls behind
// past it counts them among the values it missed (the lag passed on takes one slot of the ring).
// After the last sender is gone, receivers drain what they have not seen and then get `closed`.
// Values are copied out to each receiver, so T must be copyable. The ring grows with the values
// sent up to its capacity: a channel that is rarely used holds only what was sent.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vok_core/result.hpp"
#include "vok_os/sync/detail/wait.hpp"

namespace vok_os::sync {

struct BroadcastError {
  WaitError reason;           // lagged, closed, empty (try_recv), cancelled or timed_out
  std::uint64_t skipped = 0;  // for lagged: how many values were missed

  // "lagged by N" for a lag, else the reason's text.
  std::string to_string() const {
    if (reason == WaitError::lagged) return "lagged by " + std::to_string(skipped);
    return std::string(sync::to_string(reason));
  }
  friend bool operator==(const BroadcastError&, const BroadcastError&) = default;
};

template <class T>
struct Broadcast {
 private:
  // A value, or a lag passed on from upstream.
  struct Slot {
    std::optional<T> value;    // none: `missed` values were lost before this point
    std::uint64_t missed = 0;  // for a lag passed on
    std::uint64_t before = 0;  // values sent or passed on as missed before this slot
  };
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::condition_variable_any cv;
    const std::size_t capacity;
    // Slot `n` is at `n % capacity`; until the ring is full it holds slots 0 to next - 1.
    std::vector<Slot> ring;
    std::uint64_t next = 0;     // sequence number of the next slot
    std::uint64_t counted = 0;  // values sent or passed on as missed before slot `next`
    std::size_t senders = 1;
    std::uint64_t oldest() const { return next > capacity ? next - capacity : 0; }
    const Slot& at(std::uint64_t n) const { return ring[n % capacity]; }
    // Stores the next slot, handing back the one it overwrites once the ring is full.
    std::optional<Slot> store(Slot item) {
      item.before = counted;
      counted += item.value ? 1 : item.missed;
      std::optional<Slot> overwritten;
      if (ring.size() < capacity) {
        // Doubling, but never past the capacity: a full ring is exactly its capacity.
        if (ring.size() == ring.capacity())
          ring.reserve(std::min(capacity, std::max<std::size_t>(16, 2 * ring.size())));
        ring.push_back(std::move(item));
      } else {
        auto& slot = ring[next % capacity];
        overwritten.emplace(std::move(slot));
        slot = std::move(item);
      }
      ++next;
      return overwritten;
    }
  };

 public:
  class Receiver;

  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    Sender& operator=(const Sender& other) {
      if (this != &other) *this = Sender(other);
      return *this;
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        finish();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { finish(); }

    // Stores the value for all receivers, overwriting the oldest when the ring is full.
    void send(T value) { put(Slot{.value = std::move(value)}); }

    // Tells every receiver, at this point of the stream, that `missed` values were lost
    // upstream (a relay's own lag): a receiver reaching it gets {lagged, missed}. 0 sends nothing.
    void pass_lag(std::uint64_t missed) {
      if (missed > 0) put(Slot{.value = std::nullopt, .missed = missed});
    }

    // A receiver that sees the values sent from now on.
    Receiver subscribe() const {
      std::lock_guard lock(state_->mutex);
      return Receiver(state_, state_->next, state_->counted);
    }

   private:
    friend struct Broadcast;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void put(Slot item) {
      std::optional<Slot> overwritten;  // destroyed outside the lock
      std::lock_guard lock(state_->mutex);
      overwritten = state_->store(std::move(item));
      state_->cv.notify_all();
    }
    void finish() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->cv.notify_all();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    // A copy continues from the same position, independently.
    Receiver(const Receiver&) = default;
    Receiver& operator=(const Receiver&) = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;

    vok_core::Expected<T, BroadcastError> recv(const CancelToken& token) {
      return recv_impl(token, std::nullopt);
    }
    vok_core::Expected<T, BroadcastError> recv_until(const CancelToken& token, Deadline deadline) {
      return recv_impl(token, deadline);
    }
    vok_core::Expected<T, BroadcastError> try_recv() {
      std::lock_guard lock(state_->mutex);
      return take_ready(WaitError::empty);
    }

   private:
    friend struct Broadcast;
    Receiver(std::shared_ptr<State> s, std::uint64_t next, std::uint64_t counted)
        : state_(std::move(s)), next_(next), counted_(counted) {}

    // Under the lock: the next value, a lag, closed, or `otherwise` when nothing is there.
    vok_core::Expected<T, BroadcastError> take_ready(WaitError otherwise) {
      auto& s = *state_;
      if (next_ < s.oldest()) {
        const std::uint64_t kept = s.at(s.oldest()).before;
        const std::uint64_t skipped = kept - counted_;
        next_ = s.oldest();
        counted_ = kept;
        return std::unexpected(BroadcastError{WaitError::lagged, skipped});
      }
      if (next_ < s.next) {
        const Slot& slot = s.at(next_++);
        if (!slot.value) {
          counted_ += slot.missed;
          return std::unexpected(BroadcastError{WaitError::lagged, slot.missed});
        }
        ++counted_;
        return T(*slot.value);
      }
      if (s.senders == 0) return std::unexpected(BroadcastError{WaitError::closed});
      return std::unexpected(BroadcastError{otherwise});
    }
    vok_core::Expected<T, BroadcastError> recv_impl(const CancelToken& token,
                                                    std::optional<Deadline> deadline) {
      std::unique_lock lock(state_->mutex);
      auto ready = detail::wait(lock, state_->cv, token, deadline,
                                [&] { return next_ < state_->next || state_->senders == 0; });
      if (!ready) return std::unexpected(BroadcastError{ready.error()});
      return take_ready(WaitError::closed);
    }
    std::shared_ptr<State> state_;
    std::uint64_t next_;     // the next slot to read
    std::uint64_t counted_;  // values sent or passed on as missed before it
  };

  // A capacity of 0 is taken as 1.
  static Sender channel(std::size_t capacity) {
    return Sender(std::make_shared<State>(capacity == 0 ? 1 : capacity));
  }
};

// Copies what `from` receives into `to` until `from` is closed or `stop` fires: each value as
// `convert` makes it (an empty answer is not sent), and a lag behind `from` passed on with its
// count, so `to`'s receivers are told of it as of their own.
template <class From, class To, class Convert>
void relay(From& from, To& to, const CancelToken& stop, Convert convert) {
  while (true) {
    auto got = from.recv(stop);
    if (got) {
      if (auto value = convert(std::move(*got))) to.send(std::move(*value));
      continue;
    }
    if (got.error().reason != WaitError::lagged) return;  // closed, or stopped
    to.pass_lag(got.error().skipped);
  }
}

}  // namespace vok_os::sync
