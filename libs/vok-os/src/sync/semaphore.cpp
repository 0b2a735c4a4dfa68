// The FIFO semaphore with owned permits and cancellable acquire.
#include "vok_os/sync/semaphore.hpp"

#include <list>
#include <mutex>

#include "vok_os/sync/detail/wait.hpp"

namespace vok_os::sync {

// An acquire takes permits straight from the count when nobody queues and enough are free;
// otherwise it queues a node and sleeps until grant() serves it from the head. The count and the
// queue change only under the mutex. Each permit shares ownership of this state, so it can be
// given back after the Semaphore is gone.
struct Semaphore::State {
  struct Waiter {
    std::size_t need;
    bool granted = false;
    std::condition_variable_any cv;
  };

  std::mutex mutex;
  std::size_t available;
  std::list<Waiter*> waiters;  // nodes live on the waiting threads' stacks

  explicit State(std::size_t n) : available(n) {}

  // Under the lock: hands permits to the waiters at the head while they fit.
  void grant() {
    // A head that does not fit holds back those behind it, so large requests are not starved. With
    // 3 available and needs 2, 2, 1, the first is served and 1 stays free, though the third would
    // fit.
    while (!waiters.empty() && waiters.front()->need <= available) {
      Waiter* w = waiters.front();
      waiters.pop_front();
      available -= w->need;
      w->granted = true;
      // Notified under the lock: the waiter cannot return and destroy its node before the lock is
      // released.
      w->cv.notify_one();
    }
  }
};

Semaphore::Permit::Permit(Permit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void Semaphore::Permit::release() {
  if (!state_) return;
  // Emptying the member makes a second release do nothing; the local outlives the lock guard, so
  // the mutex exists until it is unlocked.
  auto state = std::move(state_);
  std::lock_guard lock(state->mutex);
  state->available += std::exchange(count_, 0);
  state->grant();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

vok_core::Expected<Semaphore::Permit, WaitError> Semaphore::acquire(const CancelToken& token,
                                                                    std::size_t n) {
  return acquire_impl(token, std::nullopt, n);
}

vok_core::Expected<Semaphore::Permit, WaitError> Semaphore::acquire_until(const CancelToken& token,
                                                                          Deadline deadline,
                                                                          std::size_t n) {
  return acquire_impl(token, deadline, n);
}

vok_core::Expected<Semaphore::Permit, WaitError> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(state_->mutex);
  // Fails while others queue even if enough is free, so it never overtakes them.
  if (!state_->waiters.empty() || state_->available < n) return std::unexpected(WaitError::empty);
  state_->available -= n;
  return Permit(state_, n);
}

vok_core::Expected<Semaphore::Permit, WaitError> Semaphore::acquire_impl(
    const CancelToken& token, std::optional<Deadline> deadline, std::size_t n) {
  std::unique_lock lock(state_->mutex);
  if (state_->waiters.empty() && state_->available >= n) {
    state_->available -= n;
    return Permit(state_, n);
  }
  State::Waiter me;
  // A need above the total is never met: it blocks the queue until cancellation or the deadline.
  me.need = n;
  auto pos = state_->waiters.insert(state_->waiters.end(), &me);
  auto got = detail::wait(lock, me.cv, token, deadline, [&] { return me.granted; });
  // Permits granted at the same moment as a cancellation are kept: the caller has them.
  if (me.granted) return Permit(state_, n);
  // Not granted means still listed, so `pos` is valid; the node must go before this stack frame
  // does.
  state_->waiters.erase(pos);
  state_->grant();  // the waiter behind may fit now
  return std::unexpected(got.error());
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  // Can be above zero while waiters queue, when the head needs more.
  return state_->available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace vok_os::sync
