// A one-shot channel: one value handed from one thread to another, once.
//
//   auto [tx, rx] = OneShot<int>::channel();
//   worker = std::jthread([tx = std::move(tx)]() mutable { tx.send(42); });
//   auto v = rx.recv(token);            // 42, or WaitError::closed / cancelled / timed_out
//
// Invariants: at most one value is ever sent. When the sender is destroyed without sending,
// the receiver sees WaitError::closed ("dropped" work). When the receiver is gone, send()
// hands the value back. Both ends are movable, not copyable.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "vok_core/result.hpp"
#include "vok_os/sync/detail/wait.hpp"

namespace vok_os::sync {

template <class T>
struct OneShot {
 private:
  struct State {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        finish();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { finish(); }

    // Sends the value; hands it back when the receiver is gone (or it was already sent).
    vok_core::Expected<void, T> send(T value) {
      if (!state_) return std::unexpected(std::move(value));
      auto state = std::move(state_);
      std::lock_guard lock(state->mutex);
      state->sender_gone = true;
      if (state->receiver_gone) return std::unexpected(std::move(value));
      state->value.emplace(std::move(value));
      state->cv.notify_all();
      return {};
    }

   private:
    friend struct OneShot;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void finish() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
      state_->cv.notify_all();
      // The shared_ptr is released after the lock guard is destroyed.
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

    // Waits for the value. closed: the sender went away without sending (or the value was
    // already taken).
    vok_core::Expected<T, WaitError> recv(const CancelToken& token) {
      return recv_impl(token, std::nullopt);
    }
    vok_core::Expected<T, WaitError> recv_until(const CancelToken& token, Deadline deadline) {
      return recv_impl(token, deadline);
    }
    // The value when it is there; empty while the sender may still send; closed after.
    vok_core::Expected<T, WaitError> try_recv() {
      if (!state_) return std::unexpected(WaitError::closed);
      std::lock_guard lock(state_->mutex);
      if (state_->value) return take();
      return std::unexpected(state_->sender_gone ? WaitError::closed : WaitError::empty);
    }

   private:
    friend struct OneShot;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    vok_core::Expected<T, WaitError> recv_impl(const CancelToken& token,
                                               std::optional<Deadline> deadline) {
      if (!state_) return std::unexpected(WaitError::closed);
      std::unique_lock lock(state_->mutex);
      VOK_TRY(detail::wait(lock, state_->cv, token, deadline,
                           [&] { return state_->value.has_value() || state_->sender_gone; }));
      if (!state_->value) return std::unexpected(WaitError::closed);
      return take();
    }
    T take() {
      T v = std::move(*state_->value);
      state_->value.reset();
      return v;
    }
    void finish() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> channel() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace vok_os::sync
