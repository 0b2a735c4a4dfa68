// The automation run drivers' threads (see run_drivers.hpp).
#include "vok_orchestrate/core/run_drivers.hpp"

#include <thread>
#include <utility>
#include <vector>

#include "vok_os/sync/thread_name.hpp"

namespace vok_orchestrate::core {

RunDrivers::RunDrivers() : state_(std::make_shared<State>()) {}

bool RunDrivers::spawn(std::function<void()> drive) const {
  {
    std::lock_guard held(state_->mutex);
    if (state_->stopped) return false;
    ++state_->count;
  }
  std::thread([state = state_, drive = std::move(drive)]() mutable {
    vok_os::sync::set_current_thread_name("vok-run-driver");
    std::vector<vok_os::sync::CancelToken> until;
    {
      std::unique_lock held(state->mutex);
      state->go.wait(held, [&] { return state->held == 0 || state->stopped; });
      until = state->until;
    }
    for (const vok_os::sync::CancelToken& released : until)
      (void)vok_os::sync::wait_any({released, state->stop});
    drive();
    drive = nullptr;  // its handle on the core goes before the end is told
    std::lock_guard held(state->mutex);
    if (--state->count == 0) state->done.notify_all();
  }).detach();
  return true;
}

void RunDrivers::stop() const {
  // The token first: a driver let through by `stopped` must already see the stop when it
  // drives, or it would make a whole pass at the store while the program stops.
  state_->stop.cancel();
  {
    std::lock_guard held(state_->mutex);
    state_->stopped = true;
  }
  state_->go.notify_all();
  wait_idle();
}

void RunDrivers::wait_idle() const {
  std::unique_lock held(state_->mutex);
  state_->done.wait(held, [&] { return state_->count == 0; });
}

RunDrivers::Hold RunDrivers::hold() const {
  std::lock_guard held(state_->mutex);
  ++state_->held;
  return Hold(state_);
}

void RunDrivers::hold_until(vok_os::sync::CancelToken released) const {
  std::lock_guard held(state_->mutex);
  std::erase_if(state_->until, [](const vok_os::sync::CancelToken& t) { return t.cancelled(); });
  if (!released.cancelled()) state_->until.push_back(std::move(released));
}

RunDrivers::Hold::~Hold() {
  if (!state_) return;  // moved from
  {
    std::lock_guard held(state_->mutex);
    if (--state_->held != 0) return;
  }
  state_->go.notify_all();
}

}  // namespace vok_orchestrate::core
