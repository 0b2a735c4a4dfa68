// RunDrivers (`Inner::run_drivers`): the threads that drive the core's automation runs, one per
// run, and the stop they all watch. A driver thread holds a strong handle on the core while it
// runs; the count it keeps lives apart from the core, so a driver that lets go of the last
// handle still says it ended. `stop` cancels the token every driver waits with and waits until
// every driver has ended (the orchestrator calls it before it goes).
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "vok_os/sync/cancel.hpp"

namespace vok_orchestrate::core {

class RunDrivers {
 public:
  RunDrivers();

  // Runs `drive` on a thread of its own (detached; counted until it returns). After `stop`
  // nothing starts and `drive` is dropped unrun; answers whether it started.
  bool spawn(std::function<void()> drive) const;
  // The token every driver waits with; cancelled by `stop`.
  const vok_os::sync::CancelToken& stopping() const { return state_->stop; }
  // Cancels the token and waits until no driver runs.
  void stop() const;
  // Waits until no driver runs (the token stays as it is).
  void wait_idle() const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t count = 0;
    bool stopped = false;
    vok_os::sync::CancelToken stop;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vok_orchestrate::core
