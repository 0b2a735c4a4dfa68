// A multi-producer, single-consumer queue, unbounded or bounded.
//
//   auto [tx, rx] = Mpsc<Job>::bounded(64);
//   tx.send(job, token);                 // waits while the queue is full
//   auto job = rx.recv(token);           // waits while it is empty
//
// Invariants: items come out in the order they went in (per queue, across all senders).
// Senders are copyable; when the last one is gone, or the receiver calls close(), no more
// items go in, and the receiver still drains what is queued before it sees
// WaitError::closed. When the receiver is gone, sends fail at once. A failed send hands
// the item back in SendError. A bounded queue never holds more than its capacity; its
// blocked senders wake in the order the room appears (one notify per freed slot).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "vok_core/result.hpp"
#include "vok_os/sync/detail/wait.hpp"

namespace vok_os::sync {

template <class T>
struct SendError {
  WaitError reason;  // closed, full (try_send), cancelled or timed_out
  T value;
};

template <class T>
struct Mpsc {
 private:
  struct State {
    explicit State(std::optional<std::size_t> cap) : capacity(cap) {}
    std::mutex mutex;
    std::condition_variable_any not_empty;
    std::condition_variable_any not_full;
    std::deque<T> items;
    std::optional<std::size_t> capacity;
    std::size_t senders = 1;
    bool closed = false;  // no more items go in
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
      if (state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
      }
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

    // Waits for room in a bounded queue; never waits in an unbounded one.
    vok_core::Expected<void, SendError<T>> send(T value, const CancelToken& token) {
      return send_impl(std::move(value), token, std::nullopt);
    }
    vok_core::Expected<void, SendError<T>> send_until(T value, const CancelToken& token,
                                                      Deadline deadline) {
      return send_impl(std::move(value), token, deadline);
    }
    // Fails with `full` instead of waiting.
    vok_core::Expected<void, SendError<T>> try_send(T value) {
      if (!state_) return std::unexpected(SendError<T>{WaitError::closed, std::move(value)});
      std::unique_lock lock(state_->mutex);
      if (state_->closed) return std::unexpected(SendError<T>{WaitError::closed, std::move(value)});
      if (full()) return std::unexpected(SendError<T>{WaitError::full, std::move(value)});
      push(std::move(value));
      return {};
    }

   private:
    friend struct Mpsc;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    bool full() const { return state_->capacity && state_->items.size() >= *state_->capacity; }
    void push(T value) {
      state_->items.push_back(std::move(value));
      state_->not_empty.notify_one();
    }
    vok_core::Expected<void, SendError<T>> send_impl(T value, const CancelToken& token,
                                                     std::optional<Deadline> deadline) {
      if (!state_) return std::unexpected(SendError<T>{WaitError::closed, std::move(value)});
      std::unique_lock lock(state_->mutex);
      auto room = detail::wait(lock, state_->not_full, token, deadline,
                               [&] { return state_->closed || !full(); });
      if (!room) return std::unexpected(SendError<T>{room.error(), std::move(value)});
      if (state_->closed) return std::unexpected(SendError<T>{WaitError::closed, std::move(value)});
      push(std::move(value));
      return {};
    }
    void finish() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) {
        state_->closed = true;
        state_->not_empty.notify_all();
      }
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        finish();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Receiver() { finish(); }

    // The next item; closed once the queue is closed and drained.
    vok_core::Expected<T, WaitError> recv(const CancelToken& token) {
      return recv_impl(token, std::nullopt);
    }
    vok_core::Expected<T, WaitError> recv_until(const CancelToken& token, Deadline deadline) {
      return recv_impl(token, deadline);
    }
    // The next item without waiting: empty, or closed once closed and drained.
    vok_core::Expected<T, WaitError> try_recv() {
      if (!state_) return std::unexpected(WaitError::closed);
      std::lock_guard lock(state_->mutex);
      if (!state_->items.empty()) return pop();
      return std::unexpected(state_->closed ? WaitError::closed : WaitError::empty);
    }
    // Refuses further sends; what is queued can still be received.
    void close() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      state_->not_full.notify_all();
    }
    std::size_t size() const {
      if (!state_) return 0;
      std::lock_guard lock(state_->mutex);
      return state_->items.size();
    }

   private:
    friend struct Mpsc;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    T pop() {
      T v = std::move(state_->items.front());
      state_->items.pop_front();
      state_->not_full.notify_one();
      return v;
    }
    vok_core::Expected<T, WaitError> recv_impl(const CancelToken& token,
                                               std::optional<Deadline> deadline) {
      if (!state_) return std::unexpected(WaitError::closed);
      std::unique_lock lock(state_->mutex);
      VOK_TRY(detail::wait(lock, state_->not_empty, token, deadline,
                           [&] { return !state_->items.empty() || state_->closed; }));
      if (state_->items.empty()) return std::unexpected(WaitError::closed);
      return pop();
    }
    void finish() {
      if (!state_) return;
      std::deque<T> dropped;  // destroyed outside the lock
      {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        dropped.swap(state_->items);
        state_->not_full.notify_all();
      }
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> unbounded() { return make(std::nullopt); }
  // A capacity of 0 is taken as 1.
  static std::pair<Sender, Receiver> bounded(std::size_t capacity) {
    return make(capacity == 0 ? 1 : capacity);
  }

 private:
  static std::pair<Sender, Receiver> make(std::optional<std::size_t> capacity) {
    auto state = std::make_shared<State>(capacity);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace vok_os::sync
