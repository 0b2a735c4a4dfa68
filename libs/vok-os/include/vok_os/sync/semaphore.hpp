// A counting semaphore whose waiters are served strictly first come, first served, with
// cancellable acquire and owned permits.
//
//   Semaphore slots(4);
//   auto permit = slots.acquire(token);   // Permit, or WaitError::cancelled / timed_out
//   ...                                   // the permit goes back when `permit` is destroyed
//
// Invariants: the waiter at the head of the queue is served first, even when a later
// waiter asks for fewer permits that are available (no barging, so large requests cannot
// starve); try_acquire never jumps the queue either. A waiter that is cancelled or times
// out leaves the queue without taking anything, and the waiters behind it are reconsidered.
// A permit keeps the semaphore's state alive, so it may outlive the Semaphore object and
// move freely between threads. Copies of a Semaphore share the same permits.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "vok_core/result.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/wait_error.hpp"

namespace vok_os::sync {

class Semaphore {
  struct State;

 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    std::size_t count() const { return count_; }
    // Gives the permits back now (also done by the destructor).
    void release();

   private:
    friend class Semaphore;
    Permit(std::shared_ptr<State> s, std::size_t n) : state_(std::move(s)), count_(n) {}
    std::shared_ptr<State> state_;
    std::size_t count_ = 0;
  };

  explicit Semaphore(std::size_t permits);

  // Waits in line for `n` permits. Asking for more than the semaphore will ever hold waits
  // until cancelled.
  vok_core::Expected<Permit, WaitError> acquire(const CancelToken& token, std::size_t n = 1);
  vok_core::Expected<Permit, WaitError> acquire_until(const CancelToken& token, Deadline deadline,
                                                      std::size_t n = 1);
  // Takes `n` permits only when nobody is waiting and enough are free; else `empty`.
  vok_core::Expected<Permit, WaitError> try_acquire(std::size_t n = 1);

  std::size_t available() const;
  // How many acquirers wait in the queue now.
  std::size_t waiting() const;

 private:
  vok_core::Expected<Permit, WaitError> acquire_impl(const CancelToken& token,
                                                     std::optional<Deadline> deadline,
                                                     std::size_t n);
  std::shared_ptr<State> state_;
};

}  // namespace vok_os::sync
