// RunDrivers (`Inner::run_drivers`): the threads that drive the core's automation runs, one per
// run, and the stop they all watch. A driver thread holds a strong handle on the core while it
// runs; the count it keeps lives apart from the core, so a driver that lets go of the last
// handle still says it ended. `stop` cancels the token every driver waits with and waits until
// every driver has ended (the orchestrator calls it before it goes).
//
// While a `Hold` is kept, a driver's thread starts but waits before it drives, until every hold
// is let go or `stop` is called: a start's recovery keeps one while it claims the runs an
// earlier process left, so that no driver's pass takes the store between two of its claims. A
// driver waits for it before it takes anything, and no keeper of a hold waits for a driver.
// `hold_until` holds them back until a token is cancelled: a program's opening, whose
// remaining steps would otherwise wait for every driver's pass at the store.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "vok_os/sync/cancel.hpp"

namespace vok_orchestrate::core {

class RunDrivers {
  struct State;

 public:
  // Keeps the drivers from driving while it lives (see above); moved, the hold moves with it.
  class [[nodiscard]] Hold {
   public:
    Hold(Hold&& other) noexcept = default;
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    friend class RunDrivers;
    explicit Hold(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  RunDrivers();

  // Runs `drive` on a thread of its own (detached; counted until it returns), once no hold is
  // kept or `stop` was called. After `stop` nothing starts and `drive` is dropped unrun;
  // answers whether it started.
  bool spawn(std::function<void()> drive) const;
  // The token every driver waits with; cancelled by `stop`.
  const vok_os::sync::CancelToken& stopping() const { return state_->stop; }
  // Cancels the token and waits until no driver runs.
  void stop() const;
  // Waits until no driver runs (the token stays as it is).
  void wait_idle() const;
  // Holds every driver back until the hold is let go (see above).
  Hold hold() const;
  // Holds every driver back until `released` is cancelled (or `stop`).
  void hold_until(vok_os::sync::CancelToken released) const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    std::condition_variable go;  // a hold let go, or the stop
    std::size_t count = 0;
    std::size_t held = 0;                          // the holds kept
    std::vector<vok_os::sync::CancelToken> until;  // held until each is cancelled
    bool stopped = false;
    vok_os::sync::CancelToken stop;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vok_orchestrate::core
