// A mutual-exclusion lock around a value, with a first come, first served queue of
// waiters, cancellable lock() and owned guards.
//
//   Mutex<Session> session(Session{});
//   auto guard = session.lock(token);    // Guard, or WaitError::cancelled / timed_out
//   (*guard)->turns++;                   // the value is reached only through a guard
//
// Invariants: at most one guard exists at a time; waiters get the lock in the order they
// asked (it is a Semaphore with one permit). A guard owns a reference to the lock's state,
// so it may move between threads and outlive the Mutex object. Not re-entrant: locking
// again on the thread that holds the guard waits forever (or until cancelled).
#pragma once

#include <memory>
#include <utility>
#include <variant>

#include "vok_core/result.hpp"
#include "vok_os/sync/semaphore.hpp"

namespace vok_os::sync {

template <class T = std::monostate>
class Mutex {
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    Semaphore gate{1};
    T value;
  };

 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    T& operator*() const { return state_->value; }
    T* operator->() const { return &state_->value; }

   private:
    friend class Mutex;
    Guard(Semaphore::Permit p, std::shared_ptr<State> s)
        : permit_(std::move(p)), state_(std::move(s)) {}
    // The permit holds the lock; the shared state keeps the value alive with the guard.
    Semaphore::Permit permit_;
    std::shared_ptr<State> state_;
  };

  explicit Mutex(T value = T{}) : state_(std::make_shared<State>(std::move(value))) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  vok_core::Expected<Guard, WaitError> lock(const CancelToken& token) {
    return wrap(state_->gate.acquire(token));
  }
  vok_core::Expected<Guard, WaitError> lock_until(const CancelToken& token, Deadline deadline) {
    return wrap(state_->gate.acquire_until(token, deadline));
  }
  vok_core::Expected<Guard, WaitError> try_lock() { return wrap(state_->gate.try_acquire()); }

 private:
  vok_core::Expected<Guard, WaitError> wrap(vok_core::Expected<Semaphore::Permit, WaitError> p) {
    return Guard(VOK_TRY(std::move(p)), state_);
  }
  std::shared_ptr<State> state_;
};

}  // namespace vok_os::sync
