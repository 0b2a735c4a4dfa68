// The host's own threads that hold it while they work, internal to the component
// (host_threads.cpp): a finished held turn's follow-up, a placement's question to its place
// that its caller stops waiting for. Each is owned here, never detached: the program's stop
// closes the door first (a thread asked for then is not started, as a killed process would not
// have run it) and waits until each has ended and is joined, so none still holds the host
// when `main` returns and the host is never torn down on one of them while the program ends.
//
// A job holds the host through what it captured; it is destroyed on its thread, after its
// `hold` seam and before the thread tells its end, so once `wait_ended` answered true no thread
// of this set holds anything. When the last hold of the host goes with a job, the set is
// destroyed on that job's thread: that thread is let go (it only tells its end, to a state
// that outlives the set), every other is joined.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "vok_os/sync/cancel.hpp"

namespace vok_host {

class HostThreads {
  struct State;

 public:
  using Job = std::move_only_function<void()>;

  HostThreads();
  // Closes the set and joins every thread (but the one running this, which is let go).
  ~HostThreads();
  HostThreads(const HostThreads&) = delete;
  HostThreads& operator=(const HostThreads&) = delete;

  // Runs `job` on a new thread named `name`: false, with nothing run, once the set is closed.
  // Threads that have ended are joined here.
  bool start(std::string_view name, Job job);
  // Closes the set for good: every later `start` is refused.
  void close();
  // Waits until every thread started has ended, and joins them: true then (at once when none
  // runs), false when `deadline` passes or `cancel` fires first (the ended ones are joined).
  bool wait_ended(std::optional<vok_os::sync::Deadline> deadline,
                  const vok_os::sync::CancelToken& cancel);

  // Test seam: `hold` runs on every thread started from now on, after its job returned and
  // before the job (with its hold on the host) is destroyed, so that a test can keep a thread
  // there. Set it before the threads it is meant for start.
  void hold_ends(std::function<void()> hold);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vok_host
