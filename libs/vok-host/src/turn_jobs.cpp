// The chat turns' jobs (turn_jobs.hpp).
#include "turn_jobs.hpp"

#include <condition_variable>
#include <mutex>

#include "vok_os/sync/detail/wait.hpp"

namespace vok_host {

// A count and a door under one mutex: admitting raises the count, a ticket's end lowers it, and
// the wait sleeps until it is zero. Every ticket shares ownership, so one may end after its
// `TurnJobs` is gone.
struct TurnJobs::State {
  std::mutex mutex;
  std::condition_variable_any ended;  // notified when the count reaches zero
  std::size_t live = 0;
  bool closed = false;
};

TurnJobs::TurnJobs() : state_(std::make_shared<State>()) {}

TurnJobs::Ticket& TurnJobs::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // Overwriting `state_` alone would leave the old job counted for good.
    end();
    state_ = std::move(other.state_);
  }
  return *this;
}

void TurnJobs::Ticket::end() {
  // Emptying the member makes a second end a no-op; the local, declared before the lock, keeps the
  // mutex alive until it is unlocked.
  const std::shared_ptr<State> state = std::move(state_);
  if (!state) return;
  std::lock_guard lock(state->mutex);
  if (--state->live == 0) state->ended.notify_all();
}

std::optional<TurnJobs::Ticket> TurnJobs::admit() const {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::nullopt;
  ++state_->live;
  return Ticket(state_);
}

void TurnJobs::close() const {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
}

bool TurnJobs::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

bool TurnJobs::wait_ended(std::optional<vok_os::sync::Deadline> deadline,
                          const vok_os::sync::CancelToken& cancel) const {
  std::unique_lock lock(state_->mutex);
  // Only the count is tested: while the door is open, a new job may follow a true result.
  return vok_os::sync::detail::wait(lock, state_->ended, cancel, deadline,
                                    [&] { return state_->live == 0; })
      .has_value();
}

std::size_t TurnJobs::live() const {
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

}  // namespace vok_host
