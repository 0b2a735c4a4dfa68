// A call made exactly once: by the first `run` of any copy, or, when no copy ran it, as the
// last copy goes. It is how a piece of work is handed to whoever knows the right moment for
// it (a server runs it once its answer is written) without the work ever being lost: a
// holder that fails, gives up or forgets still makes the call on its way out.
//
//   OnceCall start([run] { start_driver(run); });
//   reply.after = start;   // copies share the one call
//   write(reply);
//   start.run();           // here, or when the last copy is dropped, never twice
//
// Invariants: the call is made at most once, on the thread that ran it first or that dropped
// the last copy; a `run` racing another `run` or the last drop makes it once. An empty
// OnceCall (default, or given an empty function) calls nothing. The call must not throw.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace vok_os::sync {

class OnceCall {
 public:
  OnceCall() = default;
  explicit OnceCall(std::function<void()> call)
      : state_(call ? std::make_shared<State>(std::move(call)) : nullptr) {}

  // Makes the call unless some copy made it already.
  void run() const {
    if (state_) state_->run();
  }
  // Whether there is a call that has not been made yet.
  bool pending() const { return state_ && !state_->made.load(std::memory_order_acquire); }

 private:
  struct State {
    explicit State(std::function<void()> c) : call(std::move(c)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { run(); }
    void run() {
      if (!made.exchange(true, std::memory_order_acq_rel)) {
        std::function<void()> once = std::move(call);
        call = nullptr;
        once();
      }
    }
    std::function<void()> call;
    std::atomic<bool> made{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace vok_os::sync
