// A watch channel: one sender publishes the latest value; receivers read it at any time and
// can wait until it changes.
//
//   auto [tx, rx] = Watch<State>::channel(State::idle);
//   tx.send(State::busy);
//   rx.changed(token);          // returns once a value newer than the last seen is there
//   auto now = rx.borrow_and_update();
//
// Invariants: only the latest value is kept; intermediate values may be skipped by slow
// receivers. Each receiver remembers the version it saw last (a new receiver has seen the
// current value). When the sender is gone, changed() reports `closed` once nothing newer
// is left to see; the last value stays readable.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "vok_core/result.hpp"
#include "vok_os/sync/detail/wait.hpp"

namespace vok_os::sync {

template <class T>
struct Watch {
 private:
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    std::mutex mutex;
    std::condition_variable_any cv;
    T value;
    std::uint64_t version = 0;
    bool sender_gone = false;
  };

 public:
  class Receiver {
   public:
    Receiver(const Receiver&) = default;
    Receiver& operator=(const Receiver&) = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;

    // A copy of the current value; does not mark it seen.
    T borrow() const {
      std::lock_guard lock(state_->mutex);
      return state_->value;
    }
    // A copy of the current value, marked seen.
    T borrow_and_update() {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
      return state_->value;
    }
    // Waits until a value newer than the last seen one is there and marks it seen.
    vok_core::Expected<void, WaitError> changed(const CancelToken& token) {
      return changed_impl(token, std::nullopt);
    }
    vok_core::Expected<void, WaitError> changed_until(const CancelToken& token, Deadline deadline) {
      return changed_impl(token, deadline);
    }

   private:
    friend struct Watch;
    Receiver(std::shared_ptr<State> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}
    vok_core::Expected<void, WaitError> changed_impl(const CancelToken& token,
                                                     std::optional<Deadline> deadline) {
      std::unique_lock lock(state_->mutex);
      VOK_TRY(detail::wait(lock, state_->cv, token, deadline,
                           [&] { return state_->version != seen_ || state_->sender_gone; }));
      if (state_->version == seen_) return std::unexpected(WaitError::closed);
      seen_ = state_->version;
      return {};
    }
    std::shared_ptr<State> state_;
    std::uint64_t seen_;
  };

  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        finish();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { finish(); }

    // Replaces the value and wakes every waiting receiver.
    void send(T value) {
      std::lock_guard lock(state_->mutex);
      std::swap(state_->value, value);
      ++state_->version;
      state_->cv.notify_all();
      // The old value now sits in the parameter and is destroyed after the lock is released.
    }
    // Changes the value in place under the lock and wakes the receivers.
    template <class F>
    void modify(F&& f) {
      std::lock_guard lock(state_->mutex);
      std::forward<F>(f)(state_->value);
      ++state_->version;
      state_->cv.notify_all();
    }
    T borrow() const {
      std::lock_guard lock(state_->mutex);
      return state_->value;
    }
    Receiver subscribe() const {
      std::lock_guard lock(state_->mutex);
      return Receiver(state_, state_->version);
    }

   private:
    friend struct Watch;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void finish() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
      state_->cv.notify_all();
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> channel(T initial) {
    auto state = std::make_shared<State>(std::move(initial));
    return {Sender(state), Receiver(state, 0)};
  }
};

}  // namespace vok_os::sync
